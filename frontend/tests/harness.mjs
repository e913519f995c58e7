// Test harness for the page: a static server for frontend/ with the same
// content security policy as the desktop host, a scripted bridge.js that
// records every call and answers from a per-test table, and helpers that run
// each test in a fresh headless chromium context.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { test, before, after } from 'node:test';

const FRONTEND = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const FONT_DIR = path.join(FRONTEND, 'node_modules/@fontsource-variable/inter/files');
const CHROMIUM = '/usr/bin/chromium';
const CSP = "default-src 'self'";

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
};

// The bridge the page talks to. Calls go to the Node side through an exposed
// binding; events pushed by a test are held until the page says it is ready.
// Listeners run in their own task-like microtasks, as a real host's messages
// would, so an exception in one surfaces as a page error.
const BRIDGE_JS = `(() => {
  const listeners = new Map();
  const held = [];
  let ready = false;
  const deliver = (event, data) => {
    for (const fn of listeners.get(event) || []) queueMicrotask(() => fn(data));
  };
  const call = (name, args) => window.__tavroHost(name, args).then((answer) => {
    if (answer.ok) return answer.value;
    throw new Error(answer.error);
  });
  window.tavro = {
    call: (name, ...args) => call(name, args),
    on(event, fn) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(fn);
    },
    ready() {
      window.__tavroHost('ready', []);
      ready = true;
      for (const [event, data] of held.splice(0)) deliver(event, data);
    },
    window: {
      minimise: () => call('window.minimise', []),
      close: () => call('window.close', []),
      drag: () => call('window.drag', []),
      copyText: (text) => call('window.copyText', [text]),
    },
  };
  window.__tavroEmit = (event, data) => {
    if (ready) deliver(event, data); else held.push([event, data]);
  };
  for (const [event, data] of window.__tavroColdEvents || []) window.__tavroEmit(event, data);
})();
`;

function resolveFile(urlPath) {
  const fonts = { '/fonts/inter-latin.woff2': 'inter-latin-wght-normal.woff2',
                  '/fonts/inter-cyrillic.woff2': 'inter-cyrillic-wght-normal.woff2' };
  if (fonts[urlPath]) return path.join(FONT_DIR, fonts[urlPath]);
  const file = path.normalize(path.join(FRONTEND, urlPath === '/' ? '/index.html' : urlPath));
  const inside = file.startsWith(FRONTEND + path.sep);
  const hidden = /[\\/](node_modules|tests)([\\/]|$)/.test(path.relative(FRONTEND, file));
  return inside && !hidden ? file : null;
}

// Serves frontend/ on 127.0.0.1 at a random port.
async function startServer() {
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const send = (status, type, body) => {
      res.writeHead(status, { 'Content-Type': type, 'Content-Security-Policy': CSP, 'Cache-Control': 'no-store' });
      res.end(body);
    };
    if (urlPath === '/bridge.js') return send(200, CONTENT_TYPES['.js'], BRIDGE_JS);
    if (urlPath === '/favicon.ico') return send(204, 'image/x-icon', '');
    const file = resolveFile(urlPath);
    fs.readFile(file ?? '', (err, body) => {
      if (err) return send(404, 'text/plain', 'not found');
      send(200, CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream', body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// --- Answers of the scripted bridge -------------------------------------

// A handler value that makes the call fail with this text.
class Failure {
  constructor(text) { this.text = text; }
}
export const fail = (text) => new Failure(text);

// A call answer the test settles later: every call of a method whose handler
// is this object waits on the same promise.
class Pending {
  constructor() {
    this.promise = new Promise((resolve) => { this.settle = resolve; });
  }
  resolve(value = null) { this.settle(value); }
  fail(text) { this.settle(new Failure(text)); }
}
export const pending = () => new Pending();

// A result box as "ok: text" / "err: text", or '' while it is hidden.
export const result = (s, id) => s.page.evaluate((i) => {
  const box = document.getElementById(i);
  if (getComputedStyle(box).display === 'none') return '';
  const kind = ['ok', 'err'].filter((k) => box.classList.contains(k)).join('+');
  return `${kind}: ${box.textContent}`;
}, id);

export function status(state, extra = {}) {
  return { state, serverName: '', message: '', exitIp: '', internetOk: null, downSpeedKbps: 0, upSpeedKbps: 0,
           splitTunnel: false, killSwitchEnabled: false, killSwitchHold: false, adBlockEnabled: true, ...extra };
}

export function subscription(extra = {}) {
  return { TrafficText: '12.5 ГБ / 50 ГБ', TrafficProgress: 0.25, TrafficWarn: false,
           DateText: 'до 01.02.2031 (осталось 40 дн.)', DateProgress: 0.5, DateWarn: false, DaysLeft: 40,
           Tariff: 'Стандарт', Server: 'Нидерланды', Active: true, CanRequestTrial: false,
           IsTelegramLinked: true, IsEmailLinked: true, IsEmailVerified: true, ...extra };
}

// What an idle application answers; a test overrides what it is about.
const DEFAULT_HANDLERS = {
  GetAppVersion: '1.2.4',
  IsLinked: false,
  IsOnboardingSeen: true,
  GetVpnStatus: status('disconnected'),
  CheckUpdate: null,
  IsLoggingEnabled: false,
  IsAutostartEnabled: false,
  GetSubscription: subscription(),
  IsServiceReady: true,
  GetServers: { servers: [], retryAfter: 0, cooldown: 0 },
  GetEvents: [],
  SupportMessages: [],
  GetDevices: [],
};

async function answer(handler, args) {
  try {
    let value = typeof handler === 'function' ? await handler(...args) : handler;
    if (value instanceof Pending) value = await value.promise;
    if (value instanceof Failure) return { ok: false, error: value.text };
    return { ok: true, value: value === undefined ? null : value };
  } catch (err) {
    return { ok: false, error: err instanceof Failure ? err.text : String(err?.message ?? err) };
  }
}

// --- Browser and page sessions -------------------------------------------

const requireFromHere = createRequire(import.meta.url);

function missingPiece() {
  if (!fs.existsSync(CHROMIUM)) return `${CHROMIUM} is not installed (apt-get install chromium)`;
  try { requireFromHere.resolve('playwright-core'); } catch { return 'playwright-core is not installed (npm ci in frontend/)'; }
  return null;
}

const MISSING = missingPiece();
if (MISSING && process.env.TAVRO_REQUIRE_PRIVILEGED === '1') {
  throw new Error(`page tests cannot run: ${MISSING}`);
}

let browser = null;
let server = null;

// Registers the file-wide browser and server; call once at the top of a test file.
export function useBrowser() {
  before(async () => {
    if (MISSING) return;
    const { chromium } = await import('playwright-core');
    server = await startServer();
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
}

// Declares a test that gets a fresh page session; it is skipped (with the
// reason) where chromium or playwright-core is missing. options.todo marks a
// test of a screen that is not built yet: it runs, but its failure is not counted.
// A test that hangs (a call into a page that is reloading away, say) fails after
// a minute instead of stopping the whole run.
export function pageTest(name, fn, options = {}) {
  test(name, MISSING ? { skip: MISSING } : { timeout: 60_000, ...options }, async () => {
    const sessions = [];
    try {
      await fn((options) => {
        const session = new PageSession(options);
        sessions.push(session);
        return session.open();
      });
      for (const session of sessions) session.assertNoErrors();
    } finally {
      for (const session of sessions) await session.close();
    }
  });
}

export class PageSession {
  // options:
  //   handlers      answers by method name (value, fail(text), pending(), or a function of the arguments)
  //   storage       initial localStorage entries
  //   colorScheme   'dark' | 'light'  (prefers-color-scheme)
  //   reducedMotion 'reduce' | 'no-preference'
  //   clock         true to install Playwright's clock, paused at its start
  //   coldEvents    [[event, data]] sent by the host before the page is ready
  //   initScript    a function run in the page before its own scripts (each load)
  //   timezoneId    the browser's time zone, e.g. 'Asia/Yekaterinburg'
  //   confirm       the answer to the page's confirmation boxes (default: declined)
  constructor(options = {}) {
    this.options = options;
    this.handlers = { ...DEFAULT_HANDLERS, ...(options.handlers ?? {}) };
    this.calls = [];
    this.errors = [];
    this.loads = 0;
    this.confirm = options.confirm ?? false;
    this.dialogs = [];   // the texts of the confirmation and alert boxes, in order
  }

  async open() {
    const { colorScheme = 'dark', reducedMotion = 'no-preference', storage = {}, coldEvents = [], timezoneId } = this.options;
    this.context = await browser.newContext({ viewport: { width: 960, height: 680 }, colorScheme, reducedMotion, timezoneId });
    this.context.setDefaultTimeout(5000);
    const page = this.page = await this.context.newPage();
    page.on('pageerror', (err) => this.errors.push(`page error: ${err.message}`));
    page.on('console', (msg) => { if (msg.type() === 'error') this.errors.push(`console error: ${msg.text()}`); });
    page.on('domcontentloaded', () => { this.loads += 1; });
    page.on('response', (res) => { if (res.status() >= 400) this.errors.push(`HTTP ${res.status()} for ${res.url()}`); });
    page.on('dialog', (dialog) => {
      this.dialogs.push(dialog.message());
      (this.confirm ? dialog.accept() : dialog.dismiss()).catch(() => {});
    });
    await page.exposeFunction('__tavroHost', (name, args) => {
      this.calls.push({ name, args });
      return answer(this.handlers[name], args);
    });
    await page.addInitScript(({ events, entries }) => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
      });
      // The first load gets the test's stored values, and the events the host
      // held from before the page existed; a reload gets neither again.
      if (location.protocol === 'http:' && !sessionStorage.getItem('__tavroFirstLoadDone')) {
        sessionStorage.setItem('__tavroFirstLoadDone', '1');
        for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
        window.__tavroColdEvents = events;
      }
    }, { events: coldEvents, entries: storage });
    if (this.options.initScript) await page.addInitScript(this.options.initScript);
    if (this.options.clock) {
      await page.clock.install({ time: new Date('2030-05-14T14:05:00') });
      await page.clock.pauseAt(new Date('2030-05-14T14:05:01'));
    }
    await page.goto(`${server.url}/index.html`, { waitUntil: 'domcontentloaded' });
    return this;
  }

  async close() { await this.context?.close(); }

  assertNoErrors() {
    if (this.errors.length) throw new Error(`the page reported errors:\n${this.errors.join('\n')}`);
  }

  // The argument lists of every call of one method, in order.
  calledWith(name) { return this.calls.filter((c) => c.name === name).map((c) => c.args); }
  count(name) { return this.calledWith(name).length; }

  // Pushes a host event to the page.
  async emit(event, data) {
    await this.page.evaluate(([e, d]) => window.__tavroEmit(e, d), [event, data]);
  }

  // Waits until fn (run in Node, may be async) returns a truthy value; returns it.
  async until(fn, what = 'condition', timeout = 5000) {
    const deadline = Date.now() + timeout;
    let last;
    for (;;) {
      try { last = await fn(); } catch (err) { last = err; }
      if (last && !(last instanceof Error)) return last;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  // Returns once every call the page has made so far is recorded: calls reach
  // the Node side in the order the page made them, and this one comes last.
  // A page that reloads meanwhile may never answer: that fails after 5 s.
  async flush() {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('flush: no answer from the page (did it reload?)')), 5000);
    });
    try {
      await Promise.race([this.page.evaluate(() => window.__tavroHost('flush', [])), timeout]);
    } finally {
      clearTimeout(timer);
    }
  }

  async waitForCall(name, times = 1) {
    await this.until(() => this.count(name) >= times, `${times} call(s) of ${name}`);
    return this.calledWith(name)[times - 1];
  }

  // Text, value and visibility of an element by id (null, null and false when it is missing).
  async text(id) {
    return this.page.evaluate((i) => document.getElementById(i)?.textContent ?? null, id);
  }
  async value(id) {
    return this.page.evaluate((i) => document.getElementById(i)?.value ?? null, id);
  }
  async visible(id) {
    return this.page.evaluate((i) => {
      const el = document.getElementById(i);
      if (!el) return false;
      return el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    }, id);
  }

  // Whether the element itself is displayed, wherever it sits (also inside a panel not on screen).
  async displayed(id) {
    return this.page.evaluate((i) => {
      const el = document.getElementById(i);
      return Boolean(el) && getComputedStyle(el).display !== 'none';
    }, id);
  }

  async waitForText(id, expected) {
    await this.until(async () => (await this.text(id))?.trim() === expected, `#${id} to read "${expected}"`);
  }
  async waitVisible(id, shown = true) {
    await this.until(async () => (await this.visible(id)) === shown, `#${id} to be ${shown ? 'shown' : 'hidden'}`);
  }

  // The one top-level view on screen, or a description of what is wrong.
  async view() {
    return this.page.evaluate(() => {
      const shown = ['screenOnboarding', 'screenLogin', 'shell'].filter((id) => {
        const el = document.getElementById(id);
        return el && el.getClientRects().length > 0;
      });
      return shown.length === 1 ? shown[0] : `views shown: [${shown.join(', ')}]`;
    });
  }
  async waitForView(id) {
    await this.until(async () => (await this.view()) === id, `view ${id}`);
  }

  // Waits for the last step of the start-up sequence.
  async started() { await this.waitForCall('IsLoggingEnabled'); }

  click(id) { return this.page.click(`#${id}`); }
  fill(id, text) { return this.page.fill(`#${id}`, text); }

  // Clicks the sidebar item with this label.
  navTo(label) { return this.page.locator('#sidebar .nav-item', { hasText: label }).click(); }

  // Clicks the dialog backdrop beside its box.
  clickBackdrop() { return this.page.click('#overlay', { position: { x: 8, y: 300 } }); }
}
