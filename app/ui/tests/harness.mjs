// Launches Debian's Chromium once per test file and opens the page, served as
// the app serves it, with the mock shell in place of the desktop shell.
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { startServer } from './server.mjs';
import { installMockShell } from './mock-shell.mjs';

export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export const WIDE = { width: 1040, height: 680 };
export const SMALL = { width: 820, height: 540 };
export const CLOCK_START = Date.UTC(2026, 11, 17, 12, 0, 0);

export async function startBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.QERNO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
  const server = await startServer();
  return {
    browser,
    server,
    open: (options = {}) => openPage(browser, server, options),
    close: async () => {
      await browser.close();
      await server.close();
    },
  };
}

// Retries an assertion until it holds: the page answers commands and events in
// its own tasks, so a check waits for the condition instead of for time.
export async function eventually(check, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > end) throw error;
      await new Promise((resolve) => setTimeout(resolve, 15));
    }
  }
}

class PageHandle {
  constructor(page, context, errors) {
    this.page = page;
    this.context = context;
    this.errors = errors;
  }

  // Lets every task the page has queued so far run (answers, handlers).
  async settled() {
    await this.page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
    await this.page.evaluate(() => true);
  }

  calls(command) {
    return this.page.evaluate((name) => window.__mock.calls
      .filter((c) => name === undefined || c.command === name)
      .map((c) => (name === undefined ? c : c.args)), command);
  }

  commands() {
    return this.page.evaluate(() => window.__mock.calls.map((c) => c.command));
  }

  clearCalls() {
    return this.page.evaluate(() => {
      window.__mock.calls.length = 0;
    });
  }

  answer(command, rule) {
    return this.page.evaluate(([name, r]) => {
      window.__mock.answers[name] = r;
    }, [command, rule]);
  }

  async settle(command, outcome) {
    await this.page.evaluate(([name, o]) => window.__mock.settle(name, o), [command, outcome]);
    await this.settled();
  }

  async emit(name, payload) {
    await this.page.evaluate(([n, p]) => window.__mock.emit(n, p), [name, payload]);
    await this.settled();
  }

  hostEvent(payload) {
    return this.emit('host-event', payload);
  }

  viewerEvent(payload) {
    return this.emit('viewer-event', payload);
  }

  mock(expression) {
    return this.page.evaluate(expression);
  }

  text(selector) {
    return this.page.$eval(selector, (element) => element.textContent);
  }

  hidden(selector) {
    return this.page.$eval(selector, (element) => element.hidden);
  }

  visible(selector) {
    return this.page.locator(selector).isVisible();
  }

  value(selector) {
    return this.page.$eval(selector, (element) => element.value);
  }

  // Fills the connect form with an ID and a code and submits it.
  async submitConnect() {
    await this.page.fill('#remote-id', '123 456 789');
    await this.page.fill('#remote-secret', 'ABCD-2345');
    await this.page.click('#connect-button');
  }

  // Connects (the mock's `connect` answering at once) and waits for the viewer.
  async showViewer() {
    await this.submitConnect();
    await eventually(async () => assert.equal(await this.visible('#viewer'), true));
  }

  // Delivers one frame message on the newest frame channel, on the terms of
  // the shell's: the bytes are the handler's only while it runs (the shell
  // hands over memory it shares with the page, can be read only, and takes
  // back at once after); the page must have drawn them by then, and must
  // neither write into them nor carry them off.
  sendFrame(bytes, as = 'buffer') {
    return this.page.evaluate(([data, kind]) => {
      const array = new Uint8Array(data);
      const sent = array.slice();
      window.__mock.channels.at(-1).onmessage(kind === 'typed' ? array : array.buffer);
      if (array.buffer.detached) throw new Error('the page kept a frame message past its handler');
      if (array.some((byte, i) => byte !== sent[i])) throw new Error('the page wrote into a frame message');
      array.buffer.transfer(0);
    }, [bytes, as]);
  }

  dialogOpen(id) {
    return this.page.$eval(`#${id}`, (dialog) => dialog.open);
  }

  async close() {
    const violations = await this.page.evaluate(() => window.__mock.violations);
    await this.context.close();
    assert.deepEqual(this.errors, [], 'the page threw');
    assert.deepEqual(violations, [], 'the content security policy blocked something');
  }
}

export async function openPage(browser, server, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || WIDE,
    locale: 'tr-TR',
    colorScheme: options.colorScheme || 'light',
  });
  context.setDefaultTimeout(5000);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  if (options.clock) {
    // Time stands still from the start; a test moves it with clock.runFor.
    const start = options.clock === true ? CLOCK_START : options.clock;
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
  }
  const { viewport, colorScheme, clock, ...mockOptions } = options;
  await page.addInitScript(installMockShell, mockOptions);
  await page.goto(server.url);
  return new PageHandle(page, context, errors);
}
