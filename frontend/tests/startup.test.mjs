// Start-up decision, version lines, the host's hold of early events and the
// end of an expired sign-in.
import assert from 'node:assert/strict';
import { useBrowser, pageTest, fail, pending, subscription } from './harness.mjs';

useBrowser();

const STARTS = [
  { name: 'signed in', handlers: { IsLinked: true }, view: 'shell', asksOnboarding: false },
  { name: 'signed out, onboarding seen', handlers: { IsLinked: false, IsOnboardingSeen: true }, view: 'screenLogin', asksOnboarding: true },
  { name: 'signed out, first start', handlers: { IsLinked: false, IsOnboardingSeen: false }, view: 'screenOnboarding', asksOnboarding: true },
];

for (const start of STARTS) {
  pageTest(`start-up: ${start.name} shows ${start.view}`, async (open) => {
    const s = await open({ handlers: start.handlers });
    await s.started();
    await s.waitForView(start.view);
    assert.equal(s.count('IsOnboardingSeen'), start.asksOnboarding ? 1 : 0);
    assert.equal(s.count('GetSubscription'), start.view === 'shell' ? 1 : 0);
    for (const name of ['GetVpnStatus', 'CheckUpdate', 'IsLoggingEnabled']) assert.equal(s.count(name), 1, name);
  });
}

const BROKEN_STARTS = [
  { name: 'IsLinked fails', handlers: { IsLinked: fail('Сервер временно недоступен. Попробуйте позже.') }, last: 'IsLinked' },
  { name: 'IsOnboardingSeen fails', handlers: { IsLinked: false, IsOnboardingSeen: fail('нет ответа') }, last: 'IsOnboardingSeen' },
];

for (const start of BROKEN_STARTS) {
  pageTest(`start-up stops on the sign-in view when ${start.name}`, async (open) => {
    const s = await open({ handlers: start.handlers });
    await s.waitForCall(start.last);
    // The question after the failed one would come first; give it the time of a few calls.
    await s.page.waitForTimeout(300);
    assert.equal(await s.view(), 'screenLogin');
    const names = s.calls.map((c) => c.name);
    assert.equal(names.at(-1), start.last, `calls after the failure: ${names.join(', ')}`);
  });
}

pageTest('the sign-in view is on screen until the start-up decides', async (open) => {
  const linked = pending();
  const s = await open({ handlers: { IsLinked: linked } });
  await s.waitForCall('IsLinked');
  assert.equal(await s.view(), 'screenLogin');
  linked.resolve(true);
  await s.waitForView('shell');
});

for (const logging of [true, false]) {
  pageTest(`the logging switch starts ${logging ? 'on' : 'off'} as the application says`, async (open) => {
    const s = await open({ handlers: { IsLinked: true, IsLoggingEnabled: logging } });
    await s.started();
    await s.until(async () => (await s.page.isChecked('#chkLogging')) === logging, `the switch ${logging ? 'on' : 'off'}`);
  });
}

pageTest('the page says it is ready once, before the start-up calls', async (open) => {
  const s = await open();
  await s.started();
  const names = s.calls.map((c) => c.name);
  assert.equal(names.filter((n) => n === 'ready').length, 1);
  assert.equal(names[0], 'ready');
});

pageTest('start-up waits for the first subscription refresh before reading the status', async (open) => {
  const refresh = pending();
  const s = await open({ handlers: { IsLinked: true, GetSubscription: refresh } });
  await s.waitForCall('GetSubscription');
  await s.waitForView('shell');
  await s.page.waitForTimeout(200);
  assert.equal(s.count('GetVpnStatus'), 0);
  refresh.resolve(subscription());
  await s.started();
  assert.equal(s.count('GetVpnStatus'), 1);
});

pageTest('the version lines read the version, or keep "TAVRO" when it is unknown', async (open) => {
  const known = await open({ handlers: { IsLinked: true, GetAppVersion: '1.2.4' } });
  await known.started();
  await known.waitForText('appVer', 'TAVRO 1.2.4');
  await known.waitForText('settingsVer', 'TAVRO для Linux 1.2.4');

  const unknown = await open({ handlers: { IsLinked: true, GetAppVersion: fail('нет') } });
  await unknown.started();
  assert.equal((await unknown.text('appVer')).trim(), 'TAVRO');
  assert.equal((await unknown.text('settingsVer')).trim(), 'TAVRO');
});

pageTest('the subscription is refreshed every 20 s, by one loop only', async (open) => {
  const s = await open({ clock: true, handlers: { IsLinked: true } });
  await s.started();
  assert.equal(s.count('GetSubscription'), 1);
  await s.page.clock.runFor(19_999);
  assert.equal(s.count('GetSubscription'), 1);
  await s.page.clock.runFor(1);
  await s.waitForCall('GetSubscription', 2);
  await s.page.clock.runFor(40_000);
  await s.waitForCall('GetSubscription', 4);
  await s.page.waitForTimeout(100);
  assert.equal(s.count('GetSubscription'), 4);
});

// The application's text, and the same words inside a longer failure.
for (const expired of ['Сессия истекла — войдите заново.', 'Не удалось обновить подписку: Сессия истекла']) {
  pageTest(`an expired session during the loop signs out and reloads to the sign-in view: "${expired}"`, async (open) => {
    const s = await open({ clock: true, handlers: { IsLinked: true } });
    s.handlers.Logout = () => { s.handlers.IsLinked = false; };
    await s.started();
    await s.waitForText('subTariff', 'Стандарт');
    s.handlers.GetSubscription = fail(expired);
    await s.page.clock.runFor(20_000);
    await s.waitForCall('Logout');
    await s.until(() => s.loads === 2, 'the page to reload');
    await s.waitForView('screenLogin');
    // The reloaded page runs the start-up again and no longer polls.
    assert.equal(s.count('IsLinked'), 2);
    const refreshes = s.count('GetSubscription');
    await s.page.clock.runFor(40_000);
    assert.equal(s.count('GetSubscription'), refreshes);
  });
}

pageTest('another refresh failure changes nothing on screen', async (open) => {
  const s = await open({ clock: true, handlers: { IsLinked: true } });
  await s.started();
  await s.waitForText('subTariff', 'Стандарт');
  s.handlers.GetSubscription = fail('Сервер временно недоступен. Попробуйте позже.');
  await s.page.clock.runFor(20_000);
  await s.waitForCall('GetSubscription', 2);
  await s.page.waitForTimeout(200);
  assert.equal(s.count('Logout'), 0);
  assert.equal(s.loads, 1);
  assert.equal(await s.view(), 'shell');
  assert.equal((await s.text('subTariff')).trim(), 'Стандарт');
  assert.equal((await s.text('subServer')).trim(), 'Нидерланды');
});

pageTest('"window:shown" runs the update check; "notify:server" and "deeplink:linked" refresh the subscription', async (open) => {
  const s = await open({ handlers: { IsLinked: true } });
  await s.started();
  await s.emit('window:shown');
  await s.waitForCall('CheckUpdate', 2);
  s.handlers.GetSubscription = subscription({ DateText: 'до 01.03.2031 (осталось 68 дн.)' });
  await s.emit('notify:server');
  await s.waitForCall('GetSubscription', 2);
  await s.waitForText('subDateText', 'до 01.03.2031 (осталось 68 дн.)');
  await s.emit('deeplink:linked');
  await s.waitForCall('GetSubscription', 3);
});
