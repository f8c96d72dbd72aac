// Builds the page as the shell serves it: index.html and style.css as they
// are, and the two classic scripts app.js and account.js, each joined from
// an entry module in src/ and the modules that it imports.
//
//   node build_page.mjs <out-dir>    writes the four files into <out-dir>
//
// The modules are ES modules, so node's tests import them as they are, in
// a restricted form that can be joined without a parser:
//   import { a, b as c } from './name.mjs';     named imports from a sibling
//   export function f / export async function f / export class C /
//   export const X = ...                        exported declarations
// Any other import or export is refused, and so is an import cycle, an
// import of a name that the module does not export and an import of an
// entry.
//
// The page's policy and its four files leave no room for module loading,
// so the scripts are classic ones that run once, in order. Each module
// becomes a function run once, after the modules it imports; its exports
// land in one registry that the page's scripts share, where account.js
// finds the modules that app.js already holds. Every module exists once in
// the page, whichever scripts import it.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath, pathToFileURL } from 'node:url';

const UI_DIR = path.dirname(fileURLToPath(import.meta.url));

// The page's scripts in the order in which index.html loads them.
export const PAGE_SCRIPTS = [
  { file: 'app.js', entry: 'app.mjs' },
  { file: 'account.js', entry: 'account.mjs' },
];

const STATIC_FILES = ['index.html', 'style.css'];

// The one global name of the page's scripts: declared by the first script,
// read by the later ones.
const REGISTRY = 'qernoPageModules';

const NAME = '[A-Za-z_$][\\w$]*';
const IMPORT = /^import\s*\{([^}]*)\}\s*from\s*'\.\/([a-z0-9_]+\.mjs)';[ \t]*(?:\n|$)/gm;
const IMPORTED = new RegExp(`^(${NAME})(?:\\s+as\\s+(${NAME}))?$`);
const EXPORT = new RegExp(`^export\\s+((?:async\\s+)?function\\*?\\s*|class\\s+|const\\s+)(${NAME})`, 'gm');
const LEFT_OVER = /^[ \t]*(?:import|export)\b|\bimport\s*\(|\bimport\.meta\b/m;

function parseModule(name, source) {
  const imports = [];
  let body = source.replace(IMPORT, (statement, list, from) => {
    const names = list.split(',').map((item) => item.trim()).filter((item) => item !== '').map((item) => {
      const match = IMPORTED.exec(item);
      if (!match) throw new Error(`${name}: cannot read the import "${item}"`);
      return { name: match[1], as: match[2] ?? match[1] };
    });
    imports.push({ from, names });
    return '';
  });
  const exports = [];
  body = body.replace(EXPORT, (statement, kind, exported) => {
    if (exports.includes(exported)) throw new Error(`${name}: ${exported} is exported twice`);
    exports.push(exported);
    return kind + exported;
  });
  const leftOver = LEFT_OVER.exec(body);
  if (leftOver) {
    const line = body.slice(leftOver.index).split('\n', 1)[0].trim();
    throw new Error(`${name}: only named imports from a sibling module and exported declarations can be joined: "${line}"`);
  }
  return { imports, exports, body: body.trim() };
}

function renderModule(name, module) {
  const key = JSON.stringify(name);
  const lines = [`${REGISTRY}[${key}] = (() => {`];
  for (const { from, names } of module.imports) {
    const bindings = names.map((n) => (n.as === n.name ? n.name : `${n.name}: ${n.as}`)).join(', ');
    lines.push(`const { ${bindings} } = ${REGISTRY}[${JSON.stringify(from)}];`);
  }
  lines.push(module.body, `return { ${module.exports.join(', ')} };`, '})();');
  return lines.join('\n');
}

// Joins each script's entry and the modules that it imports, in the order of
// `scripts`; a module that an earlier script holds is not repeated. Returns
// the scripts' texts by file name. `readModule(name)` gives a module's source.
export function joinScripts(scripts, readModule) {
  const modules = new Map();
  const load = (name, importer) => {
    if (!modules.has(name)) {
      let source;
      try {
        source = readModule(name);
      } catch (error) {
        throw new Error(`${importer ?? 'the page'}: cannot read ${name}: ${error.message}`);
      }
      modules.set(name, parseModule(name, source));
    }
    return modules.get(name);
  };
  const entries = new Set(scripts.map((script) => script.entry));
  const placed = new Set();
  const joined = new Map();
  for (const [index, script] of scripts.entries()) {
    const order = [];
    const chain = [];
    const visit = (name) => {
      if (placed.has(name)) return;
      if (chain.includes(name)) throw new Error(`import cycle: ${[...chain.slice(chain.indexOf(name)), name].join(' -> ')}`);
      const module = load(name, chain.at(-1));
      chain.push(name);
      for (const { from, names } of module.imports) {
        if (entries.has(from)) throw new Error(`${name}: imports ${from}, the entry of a page script`);
        const imported = load(from, name);
        const missing = names.find((n) => !imported.exports.includes(n.name));
        if (missing) throw new Error(`${name}: ${from} does not export ${missing.name}`);
        visit(from);
      }
      chain.pop();
      placed.add(name);
      order.push(name);
    };
    visit(script.entry);
    const head = [
      "'use strict';",
      `// qerno Remote's page script ${script.file}, joined when the program is built`,
      `// from ${script.entry} and the modules it imports (app/ui/src).`,
    ];
    if (index === 0) head.push(`const ${REGISTRY} = {};`);
    const text = [...head, ...order.map((name) => renderModule(name, modules.get(name)))].join('\n') + '\n';
    // Compiled, not run: a script that the browser would refuse as a whole
    // (a name declared twice where an import meets a declaration) stops the
    // build here.
    try {
      new vm.Script(text, { filename: script.file });
    } catch (error) {
      throw new Error(`${script.file} does not compile: ${error.message}`);
    }
    joined.set(script.file, text);
  }
  return joined;
}

// The later scripts find the modules in what the earlier ones left, so a
// document that loads them in another order, or not all of them, would fail
// only when the page runs.
function checkScriptsLoaded(html) {
  const loaded = [...html.matchAll(/<script\b[^>]*?\bsrc="([^"]*)"/g)].map((match) => match[1]);
  const built = PAGE_SCRIPTS.map((script) => script.file);
  if (loaded.join() !== built.join()) {
    throw new Error(`index.html loads ${loaded.join(', ') || 'no script'} in place of ${built.join(', ')}`);
  }
}

// The four files of the page by name, as the shell serves them.
export function buildPage(uiDir = UI_DIR) {
  const sources = path.join(uiDir, 'src');
  const scripts = joinScripts(PAGE_SCRIPTS, (name) => readFileSync(path.join(sources, name), 'utf8'));
  const files = new Map(scripts);
  for (const file of STATIC_FILES) files.set(file, readFileSync(path.join(uiDir, file), 'utf8'));
  checkScriptsLoaded(files.get('index.html'));
  return files;
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const outDir = process.argv[2];
  if (!outDir) {
    console.error('usage: node build_page.mjs <out-dir>');
    process.exit(2);
  }
  try {
    const files = buildPage();
    mkdirSync(outDir, { recursive: true });
    for (const [file, text] of files) writeFileSync(path.join(outDir, file), text);
  } catch (error) {
    console.error(`build_page: ${error.message}`);
    process.exit(1);
  }
}
