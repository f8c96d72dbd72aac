// Joining the page's modules into its classic scripts.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildPage, joinScripts, PAGE_SCRIPTS } from '../../build_page.mjs';

const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

const TWO_SCRIPTS = [{ file: 'first.js', entry: 'first.mjs' }, { file: 'second.js', entry: 'second.mjs' }];

const join = (sources, scripts = TWO_SCRIPTS) => joinScripts(scripts, (name) => {
  if (!Object.hasOwn(sources, name)) throw new Error('no such file');
  return sources[name];
});

// Runs the scripts one after the other in one global scope, as the page
// loads them; gives what they logged.
function run(joined) {
  const context = vm.createContext({ log: [] });
  for (const text of joined.values()) vm.runInContext(text, context);
  return context.log;
}

describe('joinScripts', () => {
  it('runs each module once, after the modules it imports, and lends it to the later scripts', () => {
    const joined = join({
      'first.mjs': "import { count } from './shared.mjs';\nimport { name } from './middle.mjs';\n"
        + "count.runs += 1;\nlog.push(`first ${name} ${count.runs}`);\n",
      'middle.mjs': "import { count } from './shared.mjs';\nlog.push('middle');\nexport const name = `middle of ${count.runs}`;\n",
      'shared.mjs': "log.push('shared');\nexport const count = { runs: 0 };\n",
      'second.mjs': "import { count } from './shared.mjs';\nimport { late } from './late.mjs';\n"
        + "count.runs += 1;\nlog.push(`second ${late()} ${count.runs}`);\n",
      'late.mjs': "log.push('late');\nexport function late() {\n  return 'late';\n}\n",
    });
    assert.deepEqual(run(joined), ['shared', 'middle', 'first middle of 0 1', 'late', 'second late 2']);
    assert.equal(joined.get('second.js').includes("log.push('shared')"), false, 'a module is not repeated');
  });

  it('binds an import under another name and keeps each module\'s own names apart', () => {
    const joined = join({
      'first.mjs': "import { value as other } from './value.mjs';\nconst read = 'mine';\nlog.push(`${read} ${other()}`);\n",
      'value.mjs': "const read = 'theirs';\nexport function value() {\n  return read;\n}\n"
        + 'export async function later() {}\nexport class Value {}\n',
      'second.mjs': "import { value, Value, later } from './value.mjs';\nlog.push(`${value()} ${typeof Value} ${typeof later}`);\n",
    });
    assert.deepEqual(run(joined), ['mine theirs', 'theirs function function']);
  });

  const refusals = [
    ['an import cycle', { 'first.mjs': "import { b } from './b.mjs';\n", 'b.mjs': "import { c } from './c.mjs';\nexport const b = 1;\n",
      'c.mjs': "import { b } from './b.mjs';\nexport const c = 1;\n" }, /import cycle: b\.mjs -> c\.mjs -> b\.mjs/],
    ['a name the module does not export', { 'first.mjs': "import { nope } from './b.mjs';\n", 'b.mjs': 'export const b = 1;\n' },
      /first\.mjs: b\.mjs does not export nope/],
    ['a module that is not there', { 'first.mjs': "import { b } from './missing.mjs';\n" }, /first\.mjs: cannot read missing\.mjs/],
    ['an import of an entry', { 'first.mjs': "import { s } from './second.mjs';\n", 'second.mjs': 'export const s = 1;\n' },
      /first\.mjs: imports second\.mjs, the entry of a page script/],
    ['a name exported twice', { 'first.mjs': 'export const a = 1;\nexport function a() {}\n' }, /a is exported twice/],
    ['a default export', { 'first.mjs': 'export default 1;\n' }, /only named imports.*"export default 1;"/],
    ['an exported variable', { 'first.mjs': 'export let a = 1;\n' }, /only named imports.*"export let a = 1;"/],
    ['an export list', { 'first.mjs': 'const a = 1;\nexport { a };\n' }, /only named imports.*"export \{ a \};"/],
    ['a namespace import', { 'first.mjs': "import * as b from './b.mjs';\n" }, /only named imports/],
    ['an import for its effect', { 'first.mjs': "import './b.mjs';\n" }, /only named imports/],
    ['an import from elsewhere', { 'first.mjs': "import { b } from '../b.mjs';\n" }, /only named imports/],
    ['a dynamic import', { 'first.mjs': "const b = import('./b.mjs');\n" }, /only named imports/],
    ['import.meta', { 'first.mjs': 'const here = import.meta.url;\n' }, /only named imports/],
    ['an import that the module declares too', { 'first.mjs': "import { b } from './b.mjs';\nfunction b() {}\n",
      'b.mjs': 'export const b = 1;\n' }, /first\.js does not compile: .*'b' has already been declared/],
    ['a module that is not a script', { 'first.mjs': 'const a = ;\n' }, /first\.js does not compile/],
  ];
  for (const [what, sources, message] of refusals) {
    it(`refuses ${what}`, () => {
      assert.throws(() => join({ 'second.mjs': '', ...sources }), message);
    });
  }
});

describe('buildPage', () => {
  it('makes the four files, the scripts classic ones with every module in one of them', () => {
    const page = buildPage();
    assert.deepEqual([...page.keys()].sort(), ['account.js', 'app.js', 'index.html', 'style.css']);
    const seen = new Map();
    for (const { file } of PAGE_SCRIPTS) {
      assert.doesNotThrow(() => new vm.Script(page.get(file), { filename: file }), file);
      for (const [, module] of page.get(file).matchAll(/^qernoPageModules\["([^"]+)"\] = /gm)) {
        assert.equal(seen.get(module), undefined, `${module} is in ${seen.get(module)} and ${file}`);
        seen.set(module, file);
      }
    }
    assert.equal(seen.get('app.mjs'), 'app.js');
    assert.equal(seen.get('account.mjs'), 'account.js');
  });
});

describe('buildPage of a page whose document does not load its scripts as built', () => {
  // A copy of the page whose index.html is changed by `edit`.
  function pageWith(edit) {
    const dir = mkdtempSync(path.join(tmpdir(), 'qerno-page-'));
    cpSync(UI_DIR, dir, { recursive: true, filter: (from) => !from.includes(`${path.sep}tests`) });
    const index = path.join(dir, 'index.html');
    writeFileSync(index, edit(readFileSync(index, 'utf8')));
    return dir;
  }
  const tags = '<script src="app.js"></script>\n  <script src="account.js"></script>';
  const cases = [
    ['the scripts in the other order', '<script src="account.js"></script>\n  <script src="app.js"></script>'],
    ['a script left out', '<script src="app.js"></script>'],
    ['a script that is not built', `${tags}\n  <script src="extra.js"></script>`],
  ];
  for (const [what, replacement] of cases) {
    it(`refuses ${what}`, () => {
      const dir = pageWith((html) => {
        assert.ok(html.includes(tags));
        return html.replace(tags, replacement);
      });
      try {
        assert.throws(() => buildPage(dir), /index\.html loads .* in place of app\.js, account\.js/);
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    });
  }
});
