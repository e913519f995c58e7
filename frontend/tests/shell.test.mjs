// The dashboard's frame: title bar, panel navigation, dialog host, theme and
// the page's font and security policy.
import assert from 'node:assert/strict';
import { useBrowser, pageTest, fail } from './harness.mjs';

useBrowser();

async function dashboard(open, options = {}) {
  const s = await open({ ...options, handlers: { IsLinked: true, ...(options.handlers ?? {}) } });
  await s.started();
  await s.waitForView('shell');
  return s;
}

const PANELS = [
  { label: 'Подключение', id: 'panelHome' },
  { label: 'Сервер', id: 'panelServer', loads: 'GetServers' },
  { label: 'Настройки', id: 'panelSettings', loads: 'IsAutostartEnabled' },
  { label: 'Диагностика', id: 'panelDiagnostics' },
  { label: 'История', id: 'panelHistory', loads: 'GetEvents' },
  { label: 'Промокод', id: 'panelPromo' },
  { label: 'Поддержка', id: 'panelSupport', loads: 'SupportMessages' },
];

// Which panels are shown, and the labels of the highlighted sidebar items.
async function navigation(s) {
  return s.page.evaluate((ids) => ({
    shown: ids.filter((id) => document.getElementById(id)?.getClientRects().length > 0),
    active: [...document.querySelectorAll('#sidebar .nav-item.active')].map((el) => el.textContent.trim()),
  }), PANELS.map((p) => p.id));
}

pageTest('the dashboard starts on the home panel with its item active', async (open) => {
  const s = await dashboard(open);
  const nav = await navigation(s);
  assert.deepEqual(nav.shown, ['panelHome']);
  assert.equal(nav.active.length, 1);
  assert.ok(nav.active[0].startsWith('Подключение'));
  assert.equal(await s.page.evaluate(() => document.getElementById('shell').classList.contains('st-off')), true);
});

pageTest('each sidebar item shows its panel alone and highlights itself', async (open) => {
  const s = await dashboard(open);
  for (const panel of [...PANELS.slice(1), PANELS[0]]) {
    await s.navTo(panel.label);
    const nav = await navigation(s);
    assert.deepEqual(nav.shown, [panel.id], panel.label);
    assert.equal(nav.active.length, 1, `one active item after ${panel.label}`);
    assert.ok(nav.active[0].startsWith(panel.label), `${panel.label} is active, not ${nav.active[0]}`);
  }
});

for (const panel of PANELS.filter((p) => p.loads)) {
  pageTest(`showing "${panel.label}" calls ${panel.loads} each time`, async (open) => {
    const s = await dashboard(open);
    await s.navTo(panel.label);
    await s.waitForCall(panel.loads);
    await s.navTo('Подключение');
    await s.navTo(panel.label);
    await s.waitForCall(panel.loads, 2);
  });
}

pageTest('the support chat polls every 5 s only while its panel is shown', async (open) => {
  const s = await dashboard(open, { clock: true });
  await s.navTo('Поддержка');
  await s.waitForCall('SupportMessages');
  await s.page.clock.runFor(5_000);
  await s.waitForCall('SupportMessages', 2);
  await s.navTo('История');
  await s.page.clock.runFor(20_000);
  await s.flush();
  assert.equal(s.count('SupportMessages'), 2);
});

pageTest('"Устройства" and "Пригласить друга" keep the panel and its highlight', async (open) => {
  const s = await dashboard(open, { handlers: { GetReferralLink: fail('нет') } });
  await s.navTo('Настройки');
  const before = await navigation(s);
  await s.click('btnDevices');
  await s.waitVisible('overlay');
  assert.deepEqual(await navigation(s), before);
  await s.clickBackdrop();
  await s.click('btnInvite');
  await s.waitVisible('invClose');
  assert.deepEqual(await navigation(s), before);
});

pageTest('"Устройства" opens its dialog over the current panel, which stays after it closes', async (open) => {
  const s = await dashboard(open);
  await s.navTo('Настройки');
  const before = await navigation(s);
  await s.click('btnDevices');
  await s.waitVisible('overlay');
  assert.deepEqual(await navigation(s), before);
  assert.ok((await s.page.evaluate(() => document.getElementById('dialogHost').innerText)).includes('Устройства'));
  await s.waitForCall('GetDevices');
  await s.clickBackdrop();
  await s.waitVisible('overlay', false);
  assert.deepEqual(await navigation(s), before);
});

pageTest('the sidebar shows the subscription server and the version', async (open) => {
  const s = await dashboard(open);
  await s.waitForText('navServer', 'Нидерланды');
  await s.waitForText('appVer', 'TAVRO 1.2.4');
});

// --- Title bar -------------------------------------------------------------

pageTest('the title bar buttons minimise and close; the tunnel is left alone', async (open) => {
  const s = await dashboard(open);
  assert.equal(await s.page.getAttribute('#btnMinimize', 'title'), 'Свернуть');
  assert.equal(await s.page.getAttribute('#btnCloseWin', 'title'), 'Свернуть в трей');
  await s.click('btnMinimize');
  await s.waitForCall('window.minimise');
  await s.click('btnCloseWin');
  await s.waitForCall('window.close');
  assert.equal(s.count('Disconnect'), 0);
  assert.equal(s.count('window.drag'), 0, 'a press on a title bar button does not move the window');
});

pageTest('a primary-button press on the title bar, outside its buttons, moves the window', async (open) => {
  const s = await dashboard(open);
  const mouse = s.page.mouse;
  await mouse.move(480, 20);
  await mouse.down({ button: 'right' });
  await mouse.up({ button: 'right' });
  await mouse.move(480, 300);
  await mouse.down();
  await mouse.up();
  assert.equal(s.count('window.drag'), 0, 'neither a right press nor a press below the bar');
  await mouse.move(480, 20);
  await mouse.down();
  await mouse.up();
  await s.waitForCall('window.drag');
});

pageTest('closing the window keeps the subscription loop running', async (open) => {
  const s = await dashboard(open, { clock: true });
  await s.click('btnCloseWin');
  await s.waitForCall('window.close');
  await s.page.clock.runFor(20_000);
  await s.waitForCall('GetSubscription', 2);
});

// --- Theme -----------------------------------------------------------------

const rootTheme = (s) => s.page.evaluate(() => ({
  theme: document.documentElement.dataset.theme,
  bg: getComputedStyle(document.documentElement).getPropertyValue('--bg').trim().toUpperCase(),
}));
const BG = { dark: '#110F19', light: '#F6F4FC' };

const STORED_THEMES = [
  { stored: undefined, scheme: 'light', theme: 'dark', label: 'Тёмная' },
  { stored: 'sepia', scheme: 'light', theme: 'dark', label: 'Тёмная' },
  { stored: 'Light', scheme: 'light', theme: 'dark', label: 'Тёмная' },
  { stored: 'dark', scheme: 'light', theme: 'dark', label: 'Тёмная' },
  { stored: 'light', scheme: 'dark', theme: 'light', label: 'Светлая' },
  { stored: 'system', scheme: 'light', theme: 'light', label: 'Системная' },
  { stored: 'system', scheme: 'dark', theme: 'dark', label: 'Системная' },
];

for (const c of STORED_THEMES) {
  pageTest(`stored theme ${JSON.stringify(c.stored)} with a ${c.scheme} system gives ${c.theme}, "${c.label}"`, async (open) => {
    const s = await dashboard(open, { storage: c.stored === undefined ? {} : { theme: c.stored }, colorScheme: c.scheme });
    assert.deepEqual(await rootTheme(s), { theme: c.theme, bg: BG[c.theme] });
    assert.equal((await s.text('themeLabel')).trim(), c.label);
  });
}

const LIVE_THEMES = [
  { stored: 'system', follows: true },
  { stored: 'dark', follows: false },
  { stored: 'light', follows: false },
];

for (const c of LIVE_THEMES) {
  pageTest(`a change of the system colour scheme ${c.follows ? 're-themes' : 'does not re-theme'} the "${c.stored}" setting`, async (open) => {
    const s = await dashboard(open, { storage: { theme: c.stored }, colorScheme: 'dark' });
    const before = (await rootTheme(s)).theme;
    await s.page.emulateMedia({ colorScheme: 'light' });
    const expected = c.follows ? 'light' : before;
    await s.until(async () => (await rootTheme(s)).theme === expected, `theme ${expected}`);
    await s.page.emulateMedia({ colorScheme: 'dark' });
    await s.until(async () => (await rootTheme(s)).theme === (c.follows ? 'dark' : before), 'theme back');
  });
}

pageTest('the markup starts dark before any script runs', async (open) => {
  const s = await dashboard(open, { storage: { theme: 'light' } });
  const response = await s.page.request.get(s.page.url());
  const html = await response.text();
  assert.match(html, /<html[^>]*data-theme="dark"/);
});

const themeRows = (s) => s.page.evaluate(() => {
  const host = document.getElementById('dialogHost');
  return ['Системная', 'Тёмная', 'Светлая'].map((name) => {
    const row = [...host.querySelectorAll('*')].find((el) => el.classList.contains('srv') && el.textContent.includes(name));
    return row ? (row.classList.contains('sel') ? `${name}*` : name) : `${name}?`;
  });
});

pageTest('the theme chooser stores, applies and marks the choice, and the backdrop closes it', async (open) => {
  const s = await dashboard(open, { colorScheme: 'light' });
  await s.navTo('Настройки');
  await s.click('rowTheme');
  await s.waitVisible('overlay');
  const text = await s.page.evaluate(() => document.getElementById('dialogHost').innerText);
  assert.ok(text.includes('Тема'), text);
  assert.ok(text.includes('Системная следует за темой системы.'), text);
  assert.deepEqual(await themeRows(s), ['Системная', 'Тёмная*', 'Светлая']);

  const choose = (name) => s.page.locator('#dialogHost .srv', { hasText: name }).click();
  await choose('Светлая');
  assert.deepEqual(await rootTheme(s), { theme: 'light', bg: BG.light });
  assert.deepEqual(await themeRows(s), ['Системная', 'Тёмная', 'Светлая*']);
  assert.equal((await s.text('themeLabel')).trim(), 'Светлая');
  await choose('Системная');
  assert.equal(await s.page.evaluate(() => localStorage.getItem('theme')), 'system');
  assert.deepEqual(await rootTheme(s), { theme: 'light', bg: BG.light }, 'the light system scheme');
  assert.equal((await s.text('themeLabel')).trim(), 'Системная');
  assert.equal(await s.visible('overlay'), true, 'the chooser stays open after a choice');

  await s.clickBackdrop();
  await s.waitVisible('overlay', false);
  assert.equal(await s.page.evaluate(() => document.getElementById('dialogHost').childElementCount), 0);

  await s.page.reload();
  await s.started();
  assert.equal((await rootTheme(s)).theme, 'light');
  assert.equal((await s.text('themeLabel')).trim(), 'Системная');
});

// --- Dialog host -------------------------------------------------------------

const UPDATE = { version: '1.3.0', installerUrl: 'https://example.invalid/tavro-1.3.0.deb', changelog: 'Исправления', sizeBytes: 1000 };

for (const mandatory of [false, true]) {
  pageTest(`a click on the backdrop ${mandatory ? 'keeps a mandatory' : 'closes an optional'} update dialog`, async (open) => {
    const s = await dashboard(open, { handlers: { CheckUpdate: { ...UPDATE, mandatory } } });
    await s.waitVisible('overlay');
    await s.clickBackdrop();
    await s.page.waitForTimeout(100);
    assert.equal(await s.visible('overlay'), mandatory);
  }, { todo: 'waits for the update dialog' });
}

pageTest('no key closes a dialog', async (open) => {
  const s = await dashboard(open);
  await s.navTo('Настройки');
  await s.click('rowTheme');
  await s.waitVisible('overlay');
  await s.page.keyboard.press('Escape');
  await s.page.waitForTimeout(100);
  assert.equal(await s.visible('overlay'), true);
});

// --- Font --------------------------------------------------------------------

pageTest('Inter loads from the page for Latin and Cyrillic text', async (open) => {
  const s = await dashboard(open);
  const loaded = await s.page.evaluate(async () => {
    await document.fonts.load('16px Inter', 'TAVRO');
    await document.fonts.load('16px Inter', 'Подключение');
    return [...document.fonts].filter((f) => f.family.replace(/["']/g, '') === 'Inter' && f.status === 'loaded').length;
  });
  assert.equal(loaded, 2);
});
