// Home panel: the tunnel's state, the connect button, the kill-switch hold,
// the speed test, the subscription card, banner and actions.
import assert from 'node:assert/strict';
import { useBrowser, pageTest, fail, pending, status, subscription } from './harness.mjs';

useBrowser();

async function home(open, options = {}) {
  const s = await open({ ...options, handlers: { IsLinked: true, ...(options.handlers ?? {}) } });
  await s.started();
  await s.waitForView('shell');
  await s.waitForCall('GetVpnStatus');
  return s;
}

// Everything the status drawing decides, in one object.
const screen = (s) => s.page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  // The error box as "text | button", or '' while it is hidden.
  const shown = (id) => ($(id)?.getClientRects().length ?? 0) > 0;
  const errorBox = () => {
    if (!shown('connError')) return '';
    const button = $('connErrDiag')?.textContent.trim() ?? '(no button)';
    return `${$('connError').textContent.replace(button, '').trim()} | ${button}`;
  };
  return {
    cls: ['st-off', 'st-conn', 'st-on', 'st-err'].filter((c) => $('shell').classList.contains(c)).join(' '),
    chip: $('chipText').textContent.trim(),
    cta: $('ctaText').textContent.trim(),
    sub: $('subText').textContent.trim(),
    error: errorBox(),
    hold: shown('killSwitchHold'),
    speed: shown('speedTestBox'),
  };
});

const OFF = { cls: 'st-off', chip: 'Не подключено', cta: 'Подключиться', sub: 'Трафик не зашифрован', error: '', hold: false, speed: false };
const CONNECTING = { cls: 'st-conn', chip: 'Подключение…', cta: 'Подключение', sub: 'Устанавливаем туннель', error: '', hold: false, speed: false };
const ON = { cls: 'st-on', chip: 'Подключено', cta: 'Подключено', sub: 'Нажмите, чтобы отключить', error: '', hold: false, speed: true };
const ERR = { cls: 'st-err', chip: 'Ошибка подключения', cta: 'Ошибка', sub: 'Нажмите, чтобы повторить', error: '', hold: false, speed: false };
const boxed = (text) => `${text} | Проверить соединение`;
const waitForErrorBox = (s, expected) => s.until(async () => (await screen(s)).error === expected, `the error box "${expected}"`);

const STATES = [
  { name: 'disconnected', status: status('disconnected'), shows: OFF },
  { name: 'connecting', status: status('connecting'), shows: CONNECTING },
  { name: 'connected', status: status('connected', { serverName: 'Нидерланды' }), shows: ON },
  { name: 'error with a message', status: status('error', { message: 'Не удалось запустить движок' }),
    shows: { ...ERR, error: boxed('Не удалось запустить движок') } },
  { name: 'error without a message', status: status('error'), shows: ERR },
  { name: 'kill-switch hold', status: status('error', { message: 'Туннель не восстановлен', killSwitchHold: true }),
    shows: { ...ERR, chip: 'Трафик заблокирован', hold: true } },
  { name: 'an unknown state', status: status('reconnecting'), shows: OFF },
  { name: 'an empty state', status: status(''), shows: OFF },
];

for (const c of STATES) {
  pageTest(`status at start: ${c.name}`, async (open) => {
    const s = await home(open, { handlers: { GetVpnStatus: c.status } });
    await s.until(async () => JSON.stringify(await screen(s)) === JSON.stringify(c.shows), `the ${c.name} look`)
      .catch(async (err) => { assert.deepEqual(await screen(s), c.shows); throw err; });
  });
}

for (const c of STATES) {
  pageTest(`status event: ${c.name}`, async (open) => {
    const s = await home(open);
    await s.emit('vpn:status', c.status);
    await s.until(async () => JSON.stringify(await screen(s)) === JSON.stringify(c.shows), `the ${c.name} look`)
      .catch(async (err) => { assert.deepEqual(await screen(s), c.shows); throw err; });
  });
}

// The exit address shows only while the screen says "connected" and the
// service has probed it; it is the service's text, shown as text.
const EXIT_CASES = [
  { name: 'connected with an address', status: status('connected', { exitIp: '203.0.113.7' }), shows: 'Ваш IP: 203.0.113.7' },
  { name: 'connected before the probe', status: status('connected'), shows: '' },
  { name: 'error with an old address', status: status('error', { exitIp: '203.0.113.7' }), shows: '' },
  { name: 'connected with markup for an address', status: status('connected', { exitIp: '<b>x</b>' }), shows: 'Ваш IP: <b>x</b>' },
];

for (const c of EXIT_CASES) {
  pageTest(`exit address: ${c.name}`, async (open) => {
    const s = await home(open);
    await s.emit('vpn:status', c.status);
    await s.waitForText('ctaText', c.status.state === 'connected' ? 'Подключено' : 'Ошибка');
    const shown = await s.page.evaluate(() => {
      const line = document.getElementById('exitAddr');
      return line.getClientRects().length > 0 ? line.textContent.trim() : '';
    });
    assert.equal(shown, c.shows);
    assert.equal(await s.page.locator('#exitAddr b').count(), 0, 'no markup from the service');
  });
}

pageTest('the initial chip reads "Не подключено" when the status cannot be read', async (open) => {
  const s = await home(open, { handlers: { GetVpnStatus: fail('Служба не отвечает') } });
  assert.deepEqual(await screen(s), OFF);
});

// --- The 900 ms hold of "connecting" -------------------------------------------

pageTest('connecting then connected 200 ms later: "Подключение…" until 900 ms, then "Подключено"', async (open) => {
  const s = await home(open, { clock: true });
  await s.emit('vpn:status', status('connecting'));
  await s.waitForText('chipText', 'Подключение…');
  await s.page.clock.runFor(200);
  await s.emit('vpn:status', status('connected'));
  await s.page.waitForTimeout(50);
  assert.deepEqual(await screen(s), CONNECTING);
  assert.equal(await s.displayed('sectConnection'), false, 'nothing of a connection shows before the button says so');
  await s.page.clock.runFor(699);
  assert.deepEqual(await screen(s), CONNECTING);
  await s.page.clock.runFor(1);
  assert.deepEqual(await screen(s), ON);
  assert.equal(await s.displayed('sectConnection'), true);
});

pageTest('connected arriving after 900 ms of connecting shows at once', async (open) => {
  const s = await home(open, { clock: true });
  await s.emit('vpn:status', status('connecting'));
  await s.waitForText('chipText', 'Подключение…');
  await s.page.clock.runFor(1_000);
  await s.emit('vpn:status', status('connected'));
  await s.waitForText('chipText', 'Подключено');
});

const INTERRUPTIONS = [
  { name: 'error with a message', status: status('error', { message: 'Сервер не отвечает' }), shows: { ...ERR, error: boxed('Сервер не отвечает') } },
  { name: 'disconnected', status: status('disconnected'), shows: OFF },
];

for (const c of INTERRUPTIONS) {
  pageTest(`"${c.name}" during the hold shows at once and no late jump to connected follows`, async (open) => {
    const s = await home(open, { clock: true });
    await s.emit('vpn:status', status('connecting'));
    await s.waitForText('chipText', 'Подключение…');
    await s.page.clock.runFor(100);
    await s.emit('vpn:status', status('connected'));
    await s.page.clock.runFor(200);
    await s.emit('vpn:status', c.status);
    await s.until(async () => JSON.stringify(await screen(s)) === JSON.stringify(c.shows), c.name);
    await s.page.clock.runFor(2_000);
    assert.deepEqual(await screen(s), c.shows);
  });
}

pageTest('a new attempt after an interrupted hold gets its own full 900 ms', async (open) => {
  const s = await home(open, { clock: true });
  await s.emit('vpn:status', status('connecting'));
  await s.waitForText('chipText', 'Подключение…');
  await s.emit('vpn:status', status('connected'));
  await s.page.clock.runFor(100);
  await s.emit('vpn:status', status('disconnected'));
  await s.waitForText('chipText', 'Не подключено');
  await s.page.clock.runFor(400);
  await s.emit('vpn:status', status('connecting'));
  await s.waitForText('chipText', 'Подключение…');
  await s.emit('vpn:status', status('connected'));
  // The first attempt's 900 ms end here; the second attempt's do not.
  await s.page.clock.runFor(500);
  assert.deepEqual(await screen(s), CONNECTING);
  await s.page.clock.runFor(399);
  assert.deepEqual(await screen(s), CONNECTING);
  await s.page.clock.runFor(1);
  assert.deepEqual(await screen(s), ON);
});

pageTest('"connecting" then "error" 300 ms later shows the error at once and stays', async (open) => {
  const s = await home(open, { clock: true });
  await s.emit('vpn:status', status('connecting'));
  await s.waitForText('chipText', 'Подключение…');
  await s.page.clock.runFor(300);
  await s.emit('vpn:status', status('error', { message: 'Сервер не отвечает' }));
  await s.waitForText('chipText', 'Ошибка подключения');
  await s.page.clock.runFor(2_000);
  assert.deepEqual(await screen(s), { ...ERR, error: boxed('Сервер не отвечает') });
});

pageTest('a status that is not "error" clears the connection error box', async (open) => {
  const s = await home(open);
  await s.emit('vpn:status', status('error', { message: 'Сервер не отвечает' }));
  await s.waitVisible('connError');
  await s.emit('vpn:status', status('connecting'));
  await s.waitVisible('connError', false);
  assert.equal((await s.text('connError')).trim(), '');
});

const switches = (s) => s.page.evaluate(() => ({
  killSwitch: document.getElementById('chkKillSwitch').checked,
  adBlock: document.getElementById('chkAdBlock').checked,
}));

pageTest('the settings switches follow the service: ad blocking on and the kill switch off until it answers', async (open) => {
  const s = await home(open, { handlers: { GetVpnStatus: fail('Служба не отвечает') } });
  assert.deepEqual(await switches(s), { killSwitch: false, adBlock: true });
  for (const [killSwitchEnabled, adBlockEnabled] of [[true, false], [false, true], [true, true], [false, false]]) {
    await s.emit('vpn:status', status('connected', { killSwitchEnabled, adBlockEnabled }));
    await s.until(async () => JSON.stringify(await switches(s)) === JSON.stringify({ killSwitch: killSwitchEnabled, adBlock: adBlockEnabled }),
      `switches ${killSwitchEnabled}/${adBlockEnabled}`);
  }
});

// --- Connect button -------------------------------------------------------------

pageTest('connect: the error box empties, readiness is asked, and a failure shows its text with the diagnostics button', async (open) => {
  const s = await home(open, { handlers: { Connect: fail('Не удалось разобрать конфиг сервера') } });
  await s.click('btnConnect');
  await waitForErrorBox(s, boxed('Не удалось разобрать конфиг сервера'));
  assert.deepEqual(s.calls.map((c) => c.name).filter((n) => n === 'IsServiceReady' || n === 'Connect'), ['IsServiceReady', 'Connect']);
  assert.deepEqual(await screen(s), { ...OFF, error: boxed('Не удалось разобрать конфиг сервера') });

  s.handlers.Connect = pending();
  await s.click('btnConnect');
  await s.waitForCall('Connect', 2);
  await s.waitVisible('connError', false);
});

async function pressDiagnostics(open) {
  const s = await home(open, { handlers: { Connect: fail('нет активной сессии'), RunDiagnostics: [] } });
  await s.click('btnConnect');
  await s.waitVisible('connErrDiag');
  await s.click('connErrDiag');
  return s;
}

pageTest('"Проверить соединение" shows the diagnostics panel', async (open) => {
  const s = await pressDiagnostics(open);
  await s.waitVisible('panelDiagnostics');
  assert.deepEqual(await s.page.evaluate(() => [...document.querySelectorAll('#sidebar .nav-item.active')].map((el) => el.textContent.trim())), ['Диагностика']);
});

pageTest('"Проверить соединение" starts a diagnostics run', async (open) => {
  const s = await pressDiagnostics(open);
  await s.waitForCall('RunDiagnostics');
});

pageTest('connect with the service not ready says "Настраиваем…" until Connect ends', async (open) => {
  const connect = pending();
  const s = await home(open, { handlers: { IsServiceReady: false, Connect: connect } });
  await s.click('btnConnect');
  await s.waitForCall('Connect');
  await s.waitForText('ctaText', 'Настраиваем…');
  assert.equal((await s.text('subText')).trim(), 'Разрешите доступ в окне системы');
  connect.resolve(null);
  await s.waitForText('ctaText', 'Подключиться');
  assert.equal((await s.text('subText')).trim(), 'Трафик не зашифрован');
});

pageTest('connect when readiness cannot be asked still connects and keeps the captions', async (open) => {
  const connect = pending();
  const s = await home(open, { handlers: { IsServiceReady: fail('нет'), Connect: connect } });
  await s.click('btnConnect');
  await s.waitForCall('Connect');
  assert.equal((await s.text('ctaText')).trim(), 'Подключиться');
  connect.resolve(null);
});

const CLICKS = [
  { state: 'disconnected', calls: ['IsServiceReady', 'Connect'] },
  { state: 'error', calls: ['IsServiceReady', 'Connect'] },
  { state: 'connecting', calls: ['Disconnect'] },
  { state: 'connected', calls: ['Disconnect'] },
];

for (const c of CLICKS) {
  pageTest(`a press on the connect button while ${c.state} calls ${c.calls.join(' then ')}`, async (open) => {
    const s = await home(open, { handlers: { GetVpnStatus: status(c.state), Connect: pending(), Disconnect: pending() } });
    const start = s.calls.length;
    await s.click('btnConnect');
    await s.waitForCall(c.calls.at(-1));
    await s.page.waitForTimeout(100);
    const names = s.calls.slice(start).map((call) => call.name)
      .filter((n) => ['IsServiceReady', 'Connect', 'Disconnect'].includes(n));
    assert.deepEqual(names, c.calls);
  });
}

pageTest('during a connecting hold the button disconnects (the true state counts)', async (open) => {
  const s = await home(open, { clock: true, handlers: { Disconnect: null } });
  await s.emit('vpn:status', status('connecting'));
  await s.waitForText('chipText', 'Подключение…');
  await s.emit('vpn:status', status('connected'));
  await s.click('btnConnect');
  await s.waitForCall('Disconnect');
  assert.equal(s.count('Connect'), 0);
});

// --- Kill-switch hold -----------------------------------------------------------

pageTest('the kill-switch hold: its texts, "Подключить" connects, "Отключить VPN" disconnects', async (open) => {
  const hold = status('error', { message: 'Туннель не восстановлен', killSwitchHold: true, killSwitchEnabled: true });
  const s = await home(open, { handlers: { GetVpnStatus: hold, Connect: fail('Сервер не отвечает'), Disconnect: null } });
  await s.waitVisible('killSwitchHold');
  const text = await s.page.evaluate(() => document.getElementById('killSwitchHold').innerText);
  assert.ok(text.includes('Трафик заблокирован'));
  assert.ok(text.includes('Туннель восстановить не удалось. Чтобы соединение не ушло в обход VPN, весь трафик остановлен.'));
  assert.equal((await s.text('btnKshConnect')).trim(), 'Подключить');
  assert.equal((await s.text('btnKshOff')).trim(), 'Отключить VPN');

  await s.click('btnKshConnect');
  await s.waitForCall('Connect');
  await waitForErrorBox(s, boxed('Сервер не отвечает'));
  await s.click('btnKshOff');
  await s.waitForCall('Disconnect');
});

// --- Speed test -------------------------------------------------------------------

const SPEEDS = [
  { mbps: 87.456, shown: '87.5' },
  { mbps: 100, shown: '100.0' },
  { mbps: 0.04, shown: '0.0' },
];

pageTest('a speed test shows megabits with one decimal, the time, and "Повторить"', async (open) => {
  const s = await home(open, { clock: true, handlers: { GetVpnStatus: status('connected') } });
  await s.waitVisible('speedTestBox');
  assert.equal((await s.text('speedHint')).trim(), 'Разовый замер через текущее подключение');
  assert.equal((await s.text('btnSpeedTest')).trim(), 'Запустить');
  await s.waitVisible('speedTestResult', false);
  for (const [i, c] of SPEEDS.entries()) {
    s.handlers.SpeedTest = pending();
    await s.click('btnSpeedTest');
    await s.waitForCall('SpeedTest', i + 1);
    assert.equal((await s.text('btnSpeedTest')).trim(), 'Измеряем…');
    assert.equal(await s.page.isDisabled('#btnSpeedTest'), true);
    assert.equal(await s.visible('speedTestResult'), false);
    s.handlers.SpeedTest.resolve(c.mbps);
    await s.waitForText('btnSpeedTest', 'Повторить');
    const result = (await s.text('speedTestResult')).trim();
    assert.match(result, new RegExp(`(^|[^0-9.])${c.shown.replace('.', '\\.')}\\s*Мбит/с$`), result);
    assert.equal((await s.text('speedHint')).trim(), 'Замер завершён · 14:05');
    assert.equal(await s.page.isDisabled('#btnSpeedTest'), false);
    await s.waitVisible('speedTestResult');
  }
});

pageTest('a failed speed test reads "Не удалось измерить" and "Запустить"', async (open) => {
  const s = await home(open, { handlers: { GetVpnStatus: status('connected'), SpeedTest: fail('timeout') } });
  await s.click('btnSpeedTest');
  await s.waitForText('speedTestResult', 'Не удалось измерить');
  await s.waitVisible('speedTestResult');
  assert.equal((await s.text('btnSpeedTest')).trim(), 'Запустить');
  assert.equal(await s.page.isDisabled('#btnSpeedTest'), false);
});

pageTest('leaving "connected" hides and resets the speed test card', async (open) => {
  const s = await home(open, { handlers: { GetVpnStatus: status('connected'), SpeedTest: 50 } });
  await s.click('btnSpeedTest');
  await s.waitForText('btnSpeedTest', 'Повторить');
  await s.emit('vpn:status', status('disconnected'));
  await s.waitVisible('speedTestBox', false);
  await s.emit('vpn:status', status('connected'));
  await s.waitVisible('speedTestBox');
  assert.equal((await s.text('speedHint')).trim(), 'Разовый замер через текущее подключение');
  assert.equal((await s.text('btnSpeedTest')).trim(), 'Запустить');
  assert.equal(await s.visible('speedTestResult'), false);
  assert.equal((await s.text('speedTestResult')).trim(), '');
});

// --- Subscription card, banner and actions --------------------------------------------

const card = (s) => s.page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  const shown = (id) => ($(id)?.getClientRects().length ?? 0) > 0;
  return {
    banner: shown('expiryBanner') ? $('expiryTitle').textContent.trim() : null,
    actions: shown('subActions')
      ? [...$('subActions').querySelectorAll('button')].filter((b) => b.getClientRects().length > 0).map((b) => `${b.id}:${b.textContent.trim()}`)
      : [],
  };
});

const SUBSCRIPTIONS = [
  { name: 'ending today', sub: { DateWarn: true, DaysLeft: 0 }, banner: 'Подписка заканчивается сегодня', actions: [] },
  { name: 'ending tomorrow', sub: { DateWarn: true, DaysLeft: 1 }, banner: 'Подписка заканчивается завтра', actions: [] },
  { name: 'ending in 5 days', sub: { DateWarn: true, DaysLeft: 5 }, banner: 'Подписка скоро закончится — осталось 5 дн.', actions: [] },
  { name: 'active, no warning', sub: { DateWarn: false, DaysLeft: 5 }, banner: null, actions: ['btnRenew:Продлить'] },
  { name: 'warning without a day count', sub: { DateWarn: true, DaysLeft: null }, banner: null, actions: ['btnRenew:Продлить'] },
  { name: 'inactive with a trial', sub: { Active: false, DateWarn: true, DaysLeft: 0, CanRequestTrial: true }, banner: null,
    actions: ['btnBuy:Купить подписку', 'btnTrial:Получить доступ в Telegram'] },
  { name: 'inactive without a trial', sub: { Active: false, CanRequestTrial: false }, banner: null, actions: ['btnBuy:Купить подписку'] },
];

for (const c of SUBSCRIPTIONS) {
  pageTest(`subscription ${c.name}: banner and actions`, async (open) => {
    const s = await home(open, { handlers: { GetSubscription: subscription(c.sub) } });
    await s.until(async () => JSON.stringify(await card(s)) === JSON.stringify({ banner: c.banner, actions: c.actions }), c.name)
      .catch(async (err) => { assert.deepEqual(await card(s), { banner: c.banner, actions: c.actions }); throw err; });
  });
}

pageTest('the banner text and its "Продлить", and the actions row buttons, open the bot', async (open) => {
  const s = await home(open, { handlers: { GetSubscription: subscription({ DateWarn: true, DaysLeft: 3 }) } });
  await s.waitVisible('expiryBanner');
  assert.ok((await s.text('expiryBanner')).includes('Продлите подписку, чтобы не потерять доступ.'));
  assert.equal((await s.text('btnExtend')).trim(), 'Продлить');
  await s.click('btnExtend');
  await s.waitForCall('OpenBotForBuyOrExtend');

  s.handlers.GetSubscription = subscription();
  await s.emit('notify:server');
  await s.waitVisible('btnRenew');
  await s.waitVisible('expiryBanner', false);
  await s.click('btnRenew');
  await s.waitForCall('OpenBotForBuyOrExtend', 2);

  s.handlers.GetSubscription = subscription({ Active: false });
  await s.emit('notify:server');
  await s.waitVisible('btnBuy');
  await s.click('btnBuy');
  await s.waitForCall('OpenBotForBuyOrExtend', 3);
});

pageTest('the card shows the subscription values, "—" for empty ones, and their colours', async (open) => {
  const s = await home(open, { handlers: { GetSubscription: subscription({ Tariff: '', TrafficWarn: true }) } });
  await s.waitForText('subServer', 'Нидерланды');
  const values = await s.page.evaluate(() => Object.fromEntries(['subTariff', 'subServer', 'subDateText', 'subTrafficText']
    .map((id) => [id, document.getElementById(id).textContent.trim()])));
  assert.deepEqual(values, { subTariff: '—', subServer: 'Нидерланды', subDateText: 'до 01.02.2031 (осталось 40 дн.)', subTrafficText: '12.5 ГБ / 50 ГБ' });
  const colour = (id) => s.page.evaluate((i) => getComputedStyle(document.getElementById(i)).color, id);
  assert.equal(await colour('subTrafficText'), 'rgb(239, 68, 68)', 'traffic over 90 % in the error colour');
  assert.equal(await colour('subDateText'), 'rgb(34, 197, 94)', 'an active subscription date in the success colour');

  s.handlers.GetSubscription = subscription({ DateWarn: true, DaysLeft: 2, Server: '' });
  await s.emit('notify:server');
  await s.waitVisible('expiryBanner');
  assert.equal(await colour('subDateText'), 'rgb(239, 68, 68)', 'an ending subscription date in the error colour');
  assert.equal(await colour('subTrafficText') === 'rgb(239, 68, 68)', false, 'traffic without the warning is not red');
  await s.waitForText('subServer', '—');
  assert.equal((await s.text('navServer')).trim(), '');
});

pageTest('the card starts with "—" before the first subscription', async (open) => {
  const s = await home(open, { handlers: { GetSubscription: fail('Сервер временно недоступен. Попробуйте позже.') } });
  for (const id of ['subTariff', 'subServer', 'subDateText', 'subTrafficText']) assert.equal((await s.text(id)).trim(), '—', id);
  assert.equal(await s.visible('subActions'), false);
  assert.equal(await s.visible('expiryBanner'), false);
});

pageTest('a trial request: "Подождите…", then a refresh; a failure shows its text under the button', async (open) => {
  const trial = pending();
  const s = await home(open, { handlers: { GetSubscription: subscription({ Active: false, CanRequestTrial: true }), RequestTrial: trial } });
  await s.waitVisible('btnTrial');
  await s.click('btnTrial');
  await s.waitForCall('RequestTrial');
  assert.equal((await s.text('btnTrial')).trim(), 'Подождите…');
  assert.equal(await s.page.isDisabled('#btnTrial'), true);
  trial.fail('Пробный доступ уже был получен');
  await s.waitVisible('trialError');
  await s.waitForText('trialError', 'Пробный доступ уже был получен');
  await s.waitForText('btnTrial', 'Получить доступ в Telegram');
  assert.equal(await s.page.isDisabled('#btnTrial'), false);

  s.handlers.RequestTrial = null;
  const refreshes = s.count('GetSubscription');
  s.handlers.GetSubscription = subscription({ Active: true });
  await s.click('btnTrial');
  await s.waitForCall('RequestTrial', 2);
  await s.waitForCall('GetSubscription', refreshes + 1);
  await s.waitVisible('btnRenew');
  assert.equal(await s.visible('btnTrial'), false);
});

// --- Untrusted text ---------------------------------------------------------------

const MARKUP = '<img src=x onerror="window.__injected=1">';

pageTest('server names and error texts with markup are shown as text and create no element', async (open) => {
  const s = await home(open, {
    handlers: {
      GetSubscription: subscription({ Server: MARKUP, Tariff: `<b>${MARKUP}</b>`, Active: false, CanRequestTrial: true }),
      GetVpnStatus: status('error', { message: MARKUP }),
      Connect: fail(`<svg onload="window.__injected=2">`),
      RequestTrial: fail(MARKUP),
    },
  });
  await s.click('btnTrial');
  await s.waitForText('trialError', MARKUP);
  await s.waitForText('subServer', MARKUP);
  await s.waitForText('navServer', MARKUP);
  assert.equal((await s.text('subTariff')).trim(), `<b>${MARKUP}</b>`);
  await waitForErrorBox(s, boxed(MARKUP));
  await s.click('btnConnect');
  await waitForErrorBox(s, boxed('<svg onload="window.__injected=2">'));
  const injected = await s.page.evaluate(() => ({
    elements: document.querySelectorAll('#subServer *, #navServer *, #subTariff *, #trialError *, #connError img, #connError svg').length,
    flag: window.__injected ?? null,
  }));
  assert.deepEqual(injected, { elements: 0, flag: null });
});

// --- The effect's animation frames ----------------------------------------------------

// Counts the animation frames the page asks for.
function countFrames() {
  const original = window.requestAnimationFrame.bind(window);
  window.__frames = 0;
  window.requestAnimationFrame = (fn) => { window.__frames += 1; return original(fn); };
}

async function framesDuring(s, ms) {
  const before = await s.page.evaluate(() => window.__frames);
  await s.page.waitForTimeout(ms);
  return (await s.page.evaluate(() => window.__frames)) - before;
}

async function setHidden(s, hidden) {
  await s.page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

pageTest('the effect asks for frames only while something moves and the page is visible', async (open) => {
  const s = await home(open, { initScript: countFrames });
  // A loaded machine may throttle frames; any steady request at all shows a running loop.
  const running = async (what) => assert.ok((await framesDuring(s, 600)) >= 2, what);
  await s.page.waitForTimeout(300);
  assert.equal(await framesDuring(s, 400), 0, 'disconnected: nothing moves');

  await s.emit('vpn:status', status('connecting'));
  await running('connecting moves');

  await setHidden(s, true);
  await s.page.waitForTimeout(100);
  assert.equal(await framesDuring(s, 400), 0, 'hidden document');
  await setHidden(s, false);
  await running('visible again');

  await s.emit('vpn:status', status('error', { message: 'x' }));
  await running('the error pulse moves');

  await s.emit('vpn:status', status('disconnected'));
  await s.page.waitForTimeout(300);
  assert.equal(await framesDuring(s, 400), 0, 'disconnected again');
});

for (const motion of ['no-preference', 'reduce']) {
  pageTest(`CSS animations ${motion === 'reduce' ? 'are off with' : 'run without'} reduced motion`, async (open) => {
    const s = await home(open, { reducedMotion: motion, handlers: { GetVpnStatus: status('connecting') } });
    await s.waitForText('chipText', 'Подключение…');
    const running = await s.page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running').length);
    if (motion === 'reduce') assert.equal(running, 0);
    else assert.ok(running > 0, 'the spinner turns while connecting');
  });
}

pageTest('the canvas backing store is its width times the device pixel ratio', async (open) => {
  const s = await home(open);
  const size = await s.page.evaluate(() => {
    const c = document.getElementById('connectFx');
    return { w: c.width, h: c.height, css: Math.round(c.getBoundingClientRect().width * devicePixelRatio) };
  });
  assert.equal(size.w, size.css);
  assert.equal(size.h, size.css);
});
