// Servers panel: the list with the current server and the latencies, a change
// with its outcomes, and the countdown of the pause between changes.
import assert from 'node:assert/strict';
import { useBrowser, pageTest, fail, pending, subscription } from './harness.mjs';

useBrowser();

const server = (id, name, host = `s${id}.example`, port = 443) => ({ id, name, host, port });
const LIST = [server(1, 'Германия'), server(2, 'Нидерланды'), server(3, 'Финляндия')];
const view = (extra = {}) => ({ servers: LIST, retryAfter: 0, cooldown: 0, ...extra });

// Signed in with "Нидерланды" as the subscription's server, on the servers panel.
async function serversPanel(open, options = {}) {
  const s = await open({ ...options, handlers: { IsLinked: true, PingServer: -1, GetServers: view(), ...(options.handlers ?? {}) } });
  await s.started();
  await s.waitForView('shell');
  await s.navTo('Сервер');
  return s;
}

// Each row as the user sees it.
const rows = (s) => s.page.evaluate(() => [...document.querySelectorAll('#serversList .srv')].map((row) => {
  const line = row.querySelector('.srv-city');
  const ping = row.querySelector('.srv-ping');
  return {
    name: row.querySelector('.srv-name').textContent,
    sub: line.getClientRects().length > 0 ? line.textContent : '',
    ping: ping.textContent,
    range: ['good', 'mid', 'bad'].filter((c) => ping.classList.contains(c)).join(' '),
    sel: row.classList.contains('sel'),
    disabled: row.classList.contains('disabled') && getComputedStyle(row).pointerEvents === 'none'
      && getComputedStyle(row).opacity === '0.45',
  };
}));

const listText = (s) => s.page.evaluate(() => document.getElementById('serversList').textContent.trim());
const waitForRows = (s, n = LIST.length) => s.until(async () => (await rows(s)).length === n, `${n} server rows`);
const clickRow = (s, name) => s.page.locator('#serversList .srv', { hasText: name }).click({ force: true });

// The countdown box as "note | fill width in %", or '' while there is none.
const countdown = (s) => s.page.evaluate(() => {
  const box = document.getElementById('serverCooldown');
  if (!box) return '';
  const width = parseFloat(document.getElementById('serverCooldownFill').style.width);
  return `${document.getElementById('serverCooldownNote').textContent} | ${Math.round(width * 100) / 100}`;
});
const waitForCountdown = (s, expected) => s.until(async () => (await countdown(s)) === expected, `countdown "${expected}"`);

// The boxes under the card, in order: the countdown and the change error come
// right after it, the bot button last.
const belowCard = (s) => s.page.evaluate(() => {
  const out = [];
  for (let node = document.getElementById('serversCard').nextElementSibling; node; node = node.nextElementSibling) out.push(node.id);
  return out;
});

// --- The list ------------------------------------------------------------------

pageTest('the list reads "Загрузка…" on every visit until the servers arrive', async (open) => {
  const first = pending();
  const s = await serversPanel(open, { handlers: { GetServers: first } });
  await s.waitForCall('GetServers');
  assert.equal(await listText(s), 'Загрузка…');
  first.resolve(view());
  await waitForRows(s);

  s.handlers.GetServers = pending();
  await s.navTo('Подключение');
  await s.navTo('Сервер');
  await s.waitForCall('GetServers', 2);
  assert.equal(await listText(s), 'Загрузка…');
  assert.deepEqual(await rows(s), []);
});

const LIST_OUTCOMES = [
  { name: 'a failure shows its text', answer: fail('Сессия истекла — войдите заново.'), text: 'Сессия истекла — войдите заново.' },
  { name: 'an empty list', answer: view({ servers: [] }), text: 'Нет доступных серверов' },
  { name: 'a list without "servers"', answer: { retryAfter: 0, cooldown: 0 }, text: 'Нет доступных серверов' },
];

for (const c of LIST_OUTCOMES) {
  pageTest(`the list: ${c.name}`, async (open) => {
    const s = await serversPanel(open, { handlers: { GetServers: c.answer } });
    await s.until(async () => (await listText(s)) === c.text, `"${c.text}"`);
    assert.deepEqual(await rows(s), []);
    assert.equal(s.count('PingServer'), 0);
    assert.equal(await countdown(s), '');
  });
}

pageTest('rows in the order received; the subscription\'s server is marked "Текущий"; names stay text', async (open) => {
  const servers = [server(7, 'США'), server(2, 'Нидерланды'), server(5, '<b>Германия</b>')];
  const s = await serversPanel(open, { handlers: { GetServers: view({ servers }) } });
  await waitForRows(s, 3);
  assert.deepEqual((await rows(s)).map((r) => [r.name, r.sub, r.sel]),
    [['США', '', false], ['Нидерланды', 'Текущий', true], ['<b>Германия</b>', '', false]]);
  assert.equal(await s.page.locator('#serversList b').count(), 0);
  assert.deepEqual(await s.page.evaluate(() => [...document.querySelectorAll('#serversList .srv-ping')].map((p) => p.id)),
    ['ping-7', 'ping-2', 'ping-5']);
});

pageTest('no row is current before the subscription is known', async (open) => {
  const s = await serversPanel(open, { handlers: { GetSubscription: fail('Сервер временно недоступен. Попробуйте позже.') } });
  await waitForRows(s);
  assert.deepEqual((await rows(s)).map((r) => r.sel), [false, false, false]);
});

// Latency per host: the text shown and its colour range.
const LATENCIES = [
  { host: 'a.example', ms: 99, ping: '99 мс', range: 'good' },
  { host: 'b.example', ms: 100, ping: '100 мс', range: 'mid' },
  { host: 'c.example', ms: 249, ping: '249 мс', range: 'mid' },
  { host: 'd.example', ms: 250, ping: '250 мс', range: 'bad' },
  { host: 'e.example', ms: 0, ping: '0 мс', range: 'good' },
  { host: 'f.example', ms: -1, ping: '—', range: '' },
  { host: 'g.example', ms: fail('нет ответа'), ping: '', range: '' },
  { host: '', ms: null, ping: '', range: '' },
];

pageTest('latencies: each host is measured once, shown in its colour range; no host, no call', async (open) => {
  const servers = LATENCIES.map((c, i) => server(i + 1, `Сервер ${i + 1}`, c.host, 8443 + i));
  const byHost = Object.fromEntries(LATENCIES.map((c) => [c.host, c.ms]));
  const s = await serversPanel(open, { handlers: { GetServers: view({ servers }), PingServer: (host) => byHost[host] } });
  await waitForRows(s, servers.length);
  const measured = LATENCIES.filter((c) => c.host);
  await s.waitForCall('PingServer', measured.length);
  const drawn = async () => (await rows(s)).map((r) => ({ ping: r.ping, range: r.range }));
  const expected = LATENCIES.map((c) => ({ ping: c.ping, range: c.range }));
  await s.until(async () => JSON.stringify(await drawn()) === JSON.stringify(expected), 'the answers drawn')
    .catch(async (err) => { assert.deepEqual(await drawn(), expected); throw err; });
  assert.deepEqual(s.calledWith('PingServer').sort(), measured.map((c) => [c.host, servers.find((x) => x.host === c.host).port]).sort());
});

pageTest('the measurements run in parallel: one slow host does not hold the others back', async (open) => {
  const slow = pending();
  const servers = [server(1, 'Медленный', 'slow.example'), server(2, 'Быстрый', 'fast.example')];
  const s = await serversPanel(open, { handlers: { GetServers: view({ servers }), PingServer: (host) => (host === 'slow.example' ? slow : 31) } });
  await s.waitForCall('PingServer', 2);
  await s.until(async () => (await rows(s))[1]?.ping === '31 мс', 'the fast answer');
  assert.equal((await rows(s))[0].ping, '');
  slow.resolve(270);
  await s.until(async () => (await rows(s))[0].ping === '270 мс', 'the slow answer');
});

// --- Changing the server ----------------------------------------------------------

pageTest('a click on the current row makes no call', async (open) => {
  const s = await serversPanel(open);
  await waitForRows(s);
  await clickRow(s, 'Нидерланды');
  await s.page.waitForTimeout(150);
  assert.equal(s.count('ChangeServer'), 0);
  assert.equal((await rows(s))[1].sub, 'Текущий');
});

pageTest('"Через Telegram-бота" opens the bot and leaves the panel as it is', async (open) => {
  const s = await serversPanel(open);
  await waitForRows(s);
  const before = await rows(s);
  await s.click('btnServersBot');
  await s.waitForCall('OpenBotForChangeServer');
  assert.deepEqual(s.calledWith('OpenBotForChangeServer'), [[]]);
  assert.deepEqual(await rows(s), before);
  assert.equal(s.count('GetServers'), 1);
});

pageTest('an accepted change says "Меняем…", refreshes the subscription, then reloads the list on the new server', async (open) => {
  const change = pending();
  const s = await serversPanel(open, { handlers: { ChangeServer: change } });
  await waitForRows(s);
  await clickRow(s, 'Германия');
  await s.waitForCall('ChangeServer');
  assert.deepEqual(s.calledWith('ChangeServer'), [[1]]);
  assert.equal((await rows(s))[0].sub, 'Меняем…');

  const subscriptions = s.count('GetSubscription');
  s.handlers.GetSubscription = subscription({ Server: 'Германия' });
  change.resolve({ ok: true, message: '', retryAfter: 0 });
  await s.waitForCall('GetServers', 2);
  await s.until(async () => (await rows(s))[0]?.sel === true, 'Германия current');
  const after = s.calls.map((c) => c.name).slice(s.calls.findIndex((c) => c.name === 'ChangeServer'))
    .filter((n) => n === 'GetSubscription' || n === 'GetServers');
  assert.deepEqual(after, ['GetSubscription', 'GetServers'], 'the subscription first, so the reload knows the new server');
  assert.equal(s.count('GetSubscription'), subscriptions + 1);
  assert.deepEqual((await rows(s)).map((r) => [r.name, r.sub]), [['Германия', 'Текущий'], ['Нидерланды', ''], ['Финляндия', '']]);
  assert.equal(await s.text('navServer'), 'Германия');
  assert.equal(await countdown(s), '', 'no pause known, no countdown');
});

// What the list says after an accepted change decides the countdown.
const AFTER_CHANGE = [
  { name: 'a full pause but no remainder: the full pause starts', reload: { cooldown: 600, retryAfter: 0 }, shows: 'Смена возможна через 10:00 | 0' },
  { name: 'the server\'s own remainder wins', reload: { cooldown: 600, retryAfter: 590 }, shows: 'Смена возможна через 9:50 | 1.67' },
  { name: 'neither: no countdown', reload: { cooldown: 0, retryAfter: 0 }, shows: '' },
];

for (const c of AFTER_CHANGE) {
  pageTest(`after an accepted change, ${c.name}`, async (open) => {
    const s = await serversPanel(open, { handlers: { ChangeServer: { ok: true, message: '', retryAfter: 0 } } });
    await waitForRows(s);
    s.handlers.GetServers = view(c.reload);
    await clickRow(s, 'Финляндия');
    await s.waitForCall('GetServers', 2);
    await s.until(async () => (await rows(s))[2]?.sub === '', 'the reloaded rows');
    assert.equal(await countdown(s), c.shows);
    assert.equal((await rows(s)).every((r) => r.disabled), Boolean(c.shows));
  });
}

pageTest('a refusal with 240 s of a 600 s pause: 60 %, 4:00, 3:59 a second later, rows inert until the box goes', async (open) => {
  const s = await serversPanel(open, {
    clock: true,
    handlers: { GetServers: view({ cooldown: 600 }), ChangeServer: { ok: false, message: 'Сменить сервер можно через 4 мин.', retryAfter: 240 } },
  });
  await waitForRows(s);
  await clickRow(s, 'Германия');
  await waitForCountdown(s, 'Смена возможна через 4:00 | 60');
  assert.deepEqual(await belowCard(s), ['serverCooldown', 'btnServersBot']);
  assert.equal((await rows(s))[0].sub, '', 'the sub-line is emptied');
  assert.ok((await rows(s)).every((r) => r.disabled), 'every row dimmed and inert');
  assert.equal(await s.page.evaluate(() => getComputedStyle(document.getElementById('serverCooldownFill')).transitionDuration), '1s');

  await s.page.clock.runFor(1_000);
  await waitForCountdown(s, 'Смена возможна через 3:59 | 60.17');

  // Leaving the panel does not stop it; the reloaded rows stay inert.
  await s.navTo('Подключение');
  await s.page.clock.runFor(9_000);
  await s.navTo('Сервер');
  await s.waitForCall('GetServers', 2);
  await waitForRows(s);
  await waitForCountdown(s, 'Смена возможна через 3:50 | 61.67');
  assert.ok((await rows(s)).every((r) => r.disabled));
  await clickRow(s, 'Финляндия');
  await s.page.waitForTimeout(100);
  assert.equal(s.count('ChangeServer'), 1, 'an inert row takes no click');

  await s.page.clock.runFor(229_000);
  await waitForCountdown(s, 'Смена возможна через 0:01 | 99.83');
  assert.ok((await rows(s)).every((r) => r.disabled));
  await s.page.clock.runFor(1_000);
  await waitForCountdown(s, '');
  assert.ok((await rows(s)).every((r) => !r.disabled), 'the rows take clicks again');
  s.handlers.ChangeServer = pending();
  await clickRow(s, 'Финляндия');
  await s.waitForCall('ChangeServer', 2);
});

// How a countdown starts: its first note and bar, and a minute later.
const COUNTDOWNS = [
  { name: 'a list with retryAfter 75 and no full pause', list: { retryAfter: 75 }, first: '1:15 | 0', minute: '0:15 | 80' },
  { name: 'a list with retryAfter 75 of 300', list: { retryAfter: 75, cooldown: 300 }, first: '1:15 | 75', minute: '0:15 | 95' },
  { name: 'a refusal of 120 s without a full pause', refusal: 120, first: '2:00 | 0', minute: '1:00 | 50' },
  { name: 'a refusal longer than the full pause', list: { cooldown: 60 }, refusal: 90, first: '1:30 | 0', minute: '0:30 | 50' },
];

for (const c of COUNTDOWNS) {
  pageTest(`countdown from ${c.name}`, async (open) => {
    const s = await serversPanel(open, {
      clock: true,
      handlers: { GetServers: view(c.list), ChangeServer: { ok: false, message: '', retryAfter: c.refusal } },
    });
    await waitForRows(s);
    if (c.refusal) await clickRow(s, 'Германия');
    await waitForCountdown(s, `Смена возможна через ${c.first}`);
    await s.page.clock.runFor(60_000);
    await waitForCountdown(s, `Смена возможна через ${c.minute}`);
  });
}

pageTest('a change that fails otherwise shows its text under the list, and the row takes clicks again', async (open) => {
  const s = await serversPanel(open, { handlers: { ChangeServer: fail('Сервер временно недоступен. Попробуйте позже.') } });
  await waitForRows(s);
  await clickRow(s, 'Германия');
  await s.waitVisible('serverChangeError');
  assert.equal((await s.text('serverChangeError')).trim(), 'Сервер временно недоступен. Попробуйте позже.');
  assert.deepEqual(await belowCard(s), ['serverChangeError', 'btnServersBot']);
  assert.equal(await s.page.evaluate(() => document.getElementById('serverChangeError').className), 'result err srv-error');
  assert.equal((await rows(s))[0].sub, '');

  // A second failure replaces the box; a refusal then replaces it with the countdown.
  s.handlers.ChangeServer = fail('Нет связи с сервером');
  await clickRow(s, 'Германия');
  await s.waitForText('serverChangeError', 'Нет связи с сервером');
  assert.deepEqual(await belowCard(s), ['serverChangeError', 'btnServersBot']);
  s.handlers.ChangeServer = { ok: false, message: '', retryAfter: 30 };
  await clickRow(s, 'Финляндия');
  await waitForCountdown(s, 'Смена возможна через 0:30 | 0');
  assert.deepEqual(await belowCard(s), ['serverCooldown', 'btnServersBot']);
  assert.equal(s.count('ChangeServer'), 3);
});

pageTest('while a change is under way, other rows wait for its outcome', async (open) => {
  const change = pending();
  const s = await serversPanel(open, { handlers: { ChangeServer: change } });
  await waitForRows(s);
  await clickRow(s, 'Германия');
  await s.waitForCall('ChangeServer');
  await clickRow(s, 'Финляндия');
  await s.page.waitForTimeout(100);
  assert.equal(s.count('ChangeServer'), 1);
  change.fail('Нет связи с сервером');
  await s.waitVisible('serverChangeError');
  s.handlers.ChangeServer = pending();
  await clickRow(s, 'Финляндия');
  await s.waitForCall('ChangeServer', 2);
  assert.deepEqual(s.calledWith('ChangeServer'), [[1], [3]]);
});
