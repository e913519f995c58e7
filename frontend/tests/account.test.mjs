// Promo code panel and the sidebar's account items: the devices dialog, the
// invitation dialog and the sign-out.
import assert from 'node:assert/strict';
import { useBrowser, pageTest, fail, pending, result } from './harness.mjs';

useBrowser();

// UTC+5 all year: a UTC time and its local form differ by whole hours.
const TIME_ZONE = 'Asia/Yekaterinburg';

async function dashboard(open, options = {}) {
  const s = await open({ timezoneId: TIME_ZONE, ...options, handlers: { IsLinked: true, ...(options.handlers ?? {}) } });
  await s.started();
  await s.waitForView('shell');
  return s;
}


const dialogText = (s) => s.page.evaluate(() => document.getElementById('dialogHost').innerText);

// A sign-out reloads the page, which then lands on the sign-in view.
function signOutReloads(s) {
  s.handlers.Logout = () => { s.handlers.IsLinked = false; };
}

// --- Promo code ----------------------------------------------------------------

pageTest('the promo field turns what is typed to upper case', async (open) => {
  const s = await dashboard(open);
  await s.navTo('Промокод');
  await s.page.locator('#promoCode').pressSequentially('spring-30x');
  assert.equal(await s.value('promoCode'), 'SPRING-30X');
});

pageTest('an empty or blank code is not sent; a code is sent trimmed in upper case, also by Enter', async (open) => {
  const s = await dashboard(open, { handlers: { ApplyPromo: 'Готово' } });
  await s.navTo('Промокод');
  for (const blank of ['', '    ']) {
    await s.fill('promoCode', blank);
    await s.click('promoSubmit');
  }
  await s.fill('promoCode', '  welcome ');
  await s.click('promoSubmit');
  await s.waitForCall('ApplyPromo');
  await s.fill('promoCode', 'bonus7');
  await s.page.press('#promoCode', 'Enter');
  await s.waitForCall('ApplyPromo', 2);
  assert.deepEqual(s.calledWith('ApplyPromo'), [['WELCOME'], ['BONUS7']]);
});

const PROMO_OUTCOMES = [
  { name: 'the server\'s message as a success', answer: 'Промокод применён: +30 дней', shows: 'ok: Промокод применён: +30 дней' },
  { name: 'the failure\'s text as an error', answer: fail('Промокод не найден или уже использован'), shows: 'err: Промокод не найден или уже использован' },
];

for (const c of PROMO_OUTCOMES) {
  pageTest(`a promo code shows ${c.name}; the field keeps the code`, async (open) => {
    const applying = pending();
    const s = await dashboard(open, { handlers: { ApplyPromo: fail('старая ошибка') } });
    await s.navTo('Промокод');
    await s.fill('promoCode', 'SPRING30');
    await s.click('promoSubmit');
    await s.until(async () => (await result(s, 'promoResult')) === 'err: старая ошибка', 'an earlier result');

    s.handlers.ApplyPromo = applying;
    await s.click('promoSubmit');
    await s.waitForCall('ApplyPromo', 2);
    assert.equal(await result(s, 'promoResult'), '', 'reset while the call runs');
    assert.equal(await s.page.isDisabled('#promoSubmit'), true);
    applying.resolve(c.answer);
    await s.until(async () => (await result(s, 'promoResult')) === c.shows, c.shows);
    assert.equal(await s.page.isDisabled('#promoSubmit'), false);
    assert.equal(await s.value('promoCode'), 'SPRING30');
  });
}

// --- Devices -------------------------------------------------------------------

const device = (id, extra = {}) => ({
  id, label: `Устройство ${id}`, platform: 'linux', device_model: '', system_version: '', app_version: '',
  created_at: '', last_used_at: '', current: false, ...extra,
});

const THIS = device(1, { label: 'Этот ноутбук', system_version: 'Debian 12', app_version: '1.2.4', last_used_at: '2030-05-14T09:41:00', current: true });
const PHONE = device(2, { label: 'Телефон', system_version: 'Android 14', app_version: '2.0.1', last_used_at: '2030-05-13T21:17:00Z', created_at: '2030-01-01T00:00:00' });
const OLD = device(3, { label: 'Старый ПК', created_at: '2029-12-31T22:30:00' });

// Each row as [name, tag or null, sub-line, button label].
const deviceRows = (s) => s.page.evaluate(() => [...document.querySelectorAll('#devList .device-row')].map((row) => [
  row.querySelector('.device-name').textContent,
  row.querySelector('.device-current')?.textContent ?? null,
  row.querySelector('.device-sub').textContent,
  row.querySelector('button').textContent,
]));
const rowButton = (s, name) => s.page.locator('#devList .device-row', { hasText: name }).locator('button');

async function devicesDialog(s) {
  const loads = s.count('GetDevices');
  await s.click('btnDevices');
  await s.waitVisible('overlay');
  await s.waitForCall('GetDevices', loads + 1);
}

pageTest('the devices dialog lists each device with its sub-line in local time', async (open) => {
  const s = await dashboard(open, { handlers: { GetDevices: [THIS, PHONE, OLD] } });
  await devicesDialog(s);
  await s.until(async () => (await deviceRows(s)).length === 3, 'the rows');
  assert.deepEqual(await deviceRows(s), [
    ['Этот ноутбук', 'это устройство', 'Debian 12 · TAVRO 1.2.4 · был в сети 14.05.2030 14:41', 'Отвязать'],
    ['Телефон', null, 'Android 14 · TAVRO 2.0.1 · был в сети 14.05.2030 02:17', 'Отвязать'],
    ['Старый ПК', null, 'добавлено 01.01.2030 03:30', 'Отвязать'],
  ]);
  const text = await dialogText(s);
  assert.ok(text.startsWith('Устройства\n'), text);
  assert.ok(text.includes('Все устройства, привязанные к аккаунту. Отвязанное устройство выйдет из аккаунта.'), text);
  assert.equal((await s.text('devRevokeOthers')).trim(), 'Отвязать все, кроме этого');
});

const SUB_LINES = [
  { name: 'fractional seconds', fields: { last_used_at: '2030-05-14T23:59:30.123456' }, shows: 'был в сети 15.05.2030 04:59' },
  { name: 'only a creation date', fields: { created_at: '2030-02-03T04:05:06Z' }, shows: 'добавлено 03.02.2030 09:05' },
  { name: 'a date that does not parse', fields: { last_used_at: 'вчера' }, shows: 'был в сети вчера' },
  { name: 'only the application version', fields: { app_version: '1.2.0' }, shows: 'TAVRO 1.2.0' },
  { name: 'nothing at all', fields: {}, shows: '' },
];

pageTest('device sub-lines: dates, missing parts', async (open) => {
  const devices = SUB_LINES.map((c, i) => device(10 + i, { label: c.name, ...c.fields }));
  const s = await dashboard(open, { handlers: { GetDevices: devices } });
  await devicesDialog(s);
  await s.until(async () => (await deviceRows(s)).length === SUB_LINES.length, 'the rows');
  assert.deepEqual((await deviceRows(s)).map((r) => [r[0], r[2]]), SUB_LINES.map((c) => [c.name, c.shows]));
});

pageTest('device labels are plain text', async (open) => {
  const label = '<img src=x onerror="document.title=\'hacked\'">Ноутбук';
  const s = await dashboard(open, { handlers: { GetDevices: [device(1, { label, current: true })] } });
  await devicesDialog(s);
  await s.until(async () => (await deviceRows(s)).length === 1, 'the row');
  assert.equal((await deviceRows(s))[0][0], label);
  assert.equal(await s.page.locator('#dialogHost img').count(), 0);
});

const LIST_STATES = [
  { name: 'a failure shows its text', answer: fail('Сессия истекла — войдите заново.'), shows: 'Сессия истекла — войдите заново.' },
  { name: 'an empty list reads "Пока пусто"', answer: [], shows: 'Пока пусто' },
];

for (const c of LIST_STATES) {
  pageTest(`devices: "Загрузка…" first, then ${c.name}`, async (open) => {
    const loading = pending();
    const s = await dashboard(open, { handlers: { GetDevices: loading } });
    await devicesDialog(s);
    assert.equal((await s.text('devList')).trim(), 'Загрузка…');
    loading.resolve(c.answer);
    await s.waitForText('devList', c.shows);
    assert.equal(await s.displayed('devRevokeOthers'), false);
  });
}

pageTest('"Отвязать все, кроме этого" is offered only when another device is listed', async (open) => {
  const s = await dashboard(open, { handlers: { GetDevices: [THIS] } });
  await devicesDialog(s);
  await s.until(async () => (await deviceRows(s)).length === 1, 'the row');
  assert.equal(await s.displayed('devRevokeOthers'), false);

  await s.clickBackdrop();
  s.handlers.GetDevices = [PHONE];
  await devicesDialog(s);
  await s.until(async () => (await deviceRows(s)).length === 1, 'the row');
  assert.equal(await s.visible('devRevokeOthers'), true, 'a list without this device still has others');
});

pageTest('unlinking the others: "…" while it runs, a failure below it (not stacked), then the other rows and the button go', async (open) => {
  const s = await dashboard(open, { handlers: { GetDevices: [PHONE, THIS, OLD], RevokeOtherDevices: fail('Сервер временно недоступен') } });
  await devicesDialog(s);
  await s.waitVisible('devRevokeOthers');
  for (let i = 1; i <= 2; i++) {
    await s.click('devRevokeOthers');
    await s.waitForCall('RevokeOtherDevices', i);
    await s.until(async () => !(await s.page.isDisabled('#devRevokeOthers')), 'the button enabled again');
    assert.equal((await s.text('devRevokeOthers')).trim(), 'Отвязать все, кроме этого');
  }
  assert.deepEqual(await s.page.locator('#devOthers .error').allTextContents(), ['Сервер временно недоступен']);

  const revoking = pending();
  s.handlers.RevokeOtherDevices = revoking;
  await s.click('devRevokeOthers');
  await s.waitForCall('RevokeOtherDevices', 3);
  assert.equal((await s.text('devRevokeOthers')).trim(), '…');
  assert.equal(await s.page.isDisabled('#devRevokeOthers'), true);
  revoking.resolve(null);
  await s.until(async () => (await deviceRows(s)).length === 1, 'one row left');
  assert.equal((await deviceRows(s))[0][0], 'Этот ноутбук');
  assert.equal(await s.page.evaluate(() => document.getElementById('devOthers').childElementCount), 0);
  await s.flush();
  assert.equal(s.count('Logout'), 0, 'this device stays signed in');
});

pageTest('unlinking other devices one by one removes their rows; the last one takes the group button with it', async (open) => {
  const s = await dashboard(open, { handlers: { GetDevices: [THIS, PHONE, OLD], RevokeDevice: null } });
  await devicesDialog(s);
  await s.waitVisible('devRevokeOthers');
  await rowButton(s, 'Телефон').click();
  assert.deepEqual(await s.waitForCall('RevokeDevice'), [2]);
  await s.until(async () => (await deviceRows(s)).length === 2, 'two rows');
  assert.equal(await s.visible('devRevokeOthers'), true);
  await rowButton(s, 'Старый ПК').click();
  assert.deepEqual(await s.waitForCall('RevokeDevice', 2), [3]);
  await s.until(async () => (await deviceRows(s)).length === 1, 'one row');
  assert.equal(await s.displayed('devRevokeOthers'), false);
  assert.deepEqual(s.dialogs, [], 'no confirmation for another device');
});

pageTest('a failed unlinking re-enables its button and replaces the earlier error line', async (open) => {
  const revoking = pending();
  const s = await dashboard(open, { handlers: { GetDevices: [THIS, PHONE, OLD], RevokeDevice: revoking } });
  await devicesDialog(s);
  await s.until(async () => (await deviceRows(s)).length === 3, 'the rows');
  await rowButton(s, 'Телефон').click();
  await s.waitForCall('RevokeDevice');
  assert.equal(await rowButton(s, 'Телефон').textContent(), '…');
  assert.equal(await rowButton(s, 'Телефон').isDisabled(), true);
  revoking.fail('Устройство не найдено');
  await s.waitForText('devErr', 'Устройство не найдено');
  assert.equal(await rowButton(s, 'Телефон').textContent(), 'Отвязать');
  assert.equal(await rowButton(s, 'Телефон').isDisabled(), false);

  s.handlers.RevokeDevice = fail('Сервер временно недоступен');
  await rowButton(s, 'Старый ПК').click();
  await s.waitForText('devErr', 'Сервер временно недоступен');
  assert.equal(await s.page.locator('#dialogHost .error').count(), 1);
  assert.equal((await deviceRows(s)).length, 3);
  // The line sits under the list, above the group button.
  assert.equal(await s.page.evaluate(() => document.getElementById('devList').nextElementSibling.id), 'devErr');
});

const REVOKE_QUESTION = 'Это устройство. После отвязки VPN перестанет работать, а чтобы вернуться, понадобится новый код из бота.\n\nОтвязать?';

pageTest('declining the confirmation for this device makes no call', async (open) => {
  const s = await dashboard(open, { handlers: { GetDevices: [THIS, PHONE], RevokeDevice: null } });
  await devicesDialog(s);
  await s.until(async () => (await deviceRows(s)).length === 2, 'the rows');
  await rowButton(s, 'Этот ноутбук').click();
  await s.until(() => s.dialogs.length === 1, 'the confirmation');
  assert.deepEqual(s.dialogs, [REVOKE_QUESTION]);
  await s.flush();
  assert.equal(s.count('RevokeDevice'), 0);
  assert.equal(await rowButton(s, 'Этот ноутбук').textContent(), 'Отвязать');
  assert.equal(await rowButton(s, 'Этот ноутбук').isDisabled(), false);
});

pageTest('unlinking this device, confirmed, signs out and reloads to the sign-in view', async (open) => {
  const s = await dashboard(open, { confirm: true, clock: true, handlers: { GetDevices: [THIS, PHONE], RevokeDevice: null } });
  signOutReloads(s);
  await devicesDialog(s);
  await s.until(async () => (await deviceRows(s)).length === 2, 'the rows');
  await rowButton(s, 'Этот ноутбук').click();
  assert.deepEqual(await s.waitForCall('RevokeDevice'), [1]);
  await s.waitForCall('Logout');
  await s.until(() => s.loads === 2, 'the page to reload');
  await s.waitForView('screenLogin');
  const order = s.calls.map((c) => c.name).filter((n) => ['RevokeDevice', 'Logout', 'IsLinked'].includes(n));
  assert.deepEqual(order, ['IsLinked', 'RevokeDevice', 'Logout', 'IsLinked']);
  assert.deepEqual(s.dialogs, [REVOKE_QUESTION]);
});

pageTest('a failed unlinking of this device stays signed in', async (open) => {
  const s = await dashboard(open, { confirm: true, handlers: { GetDevices: [THIS], RevokeDevice: fail('Сервер временно недоступен') } });
  await devicesDialog(s);
  await s.until(async () => (await deviceRows(s)).length === 1, 'the row');
  await rowButton(s, 'Этот ноутбук').click();
  await s.waitForText('devErr', 'Сервер временно недоступен');
  await s.flush();
  assert.equal(s.count('Logout'), 0);
  assert.equal(s.loads, 1);
});

pageTest('an answer for a closed devices dialog does not reach the next one', async (open) => {
  const late = pending();
  const current = pending();
  const s = await dashboard(open, { handlers: { GetDevices: late } });
  await devicesDialog(s);
  await s.clickBackdrop();
  s.handlers.GetDevices = current;
  await devicesDialog(s);
  // Answers reach the page in the order they are given.
  late.resolve([THIS, PHONE]);
  current.resolve([OLD]);
  await s.until(async () => (await deviceRows(s)).length === 1, 'the rows of the open dialog');
  assert.equal((await deviceRows(s))[0][0], 'Старый ПК');
  assert.equal(await s.page.locator('#dialogHost #devRevokeOthers').count(), 1);
});

// --- Invitation ------------------------------------------------------------------

pageTest('the invitation failure dialog shows the failure as plain text and "Понятно" closes it', async (open) => {
  const s = await dashboard(open, { handlers: { GetReferralLink: fail('<b>Не удалось</b> получить ссылку') } });
  await s.click('btnInvite');
  await s.waitVisible('invClose');
  assert.equal(await dialogText(s), 'Пригласить друга\n<b>Не удалось</b> получить ссылку\nПонятно');
  await s.click('invClose');
  await s.waitVisible('overlay', false);
});

pageTest('the invitation dialog: the link, copying it and sharing it in Telegram', async (open) => {
  const link = 'https://t.me/tavro_bot?start=ref_8F3K2QX9';
  const s = await dashboard(open, { handlers: { GetReferralLink: link, 'window.copyText': fail('нет буфера обмена'), OpenTelegramShare: null } });
  await s.click('btnInvite');
  await s.waitVisible('invLink');
  assert.ok((await dialogText(s)).startsWith('Пригласить друга\n+7 дней подписки за каждого друга, который придёт по вашей ссылке.'));
  assert.equal(await s.value('invLink'), link);
  assert.equal(await s.page.getAttribute('#invLink', 'readonly'), '');
  assert.equal(await s.visible('invCopied'), false);
  assert.equal((await s.text('invCopy')).trim(), 'Скопировать ссылку');

  await s.click('invCopy');
  assert.deepEqual(await s.waitForCall('window.copyText'), [link]);
  await s.waitVisible('invCopied');
  assert.equal((await s.text('invCopied')).trim(), 'Скопировано');

  assert.equal((await s.text('invShare')).trim(), 'Поделиться в Telegram');
  await s.click('invShare');
  assert.deepEqual(await s.waitForCall('OpenTelegramShare'), [link]);
  assert.equal(await s.visible('overlay'), true, 'the dialog stays open');
});

// --- Sign-out ----------------------------------------------------------------------

const SIGN_OUT_QUESTION = 'Выйти из аккаунта?\n\nVPN на этом компьютере перестанет работать. Чтобы вернуться, понадобится новый код из Telegram-бота.';

pageTest('declining the sign-out confirmation changes nothing', async (open) => {
  const s = await dashboard(open);
  await s.click('btnLogout');
  await s.until(() => s.dialogs.length === 1, 'the confirmation');
  assert.deepEqual(s.dialogs, [SIGN_OUT_QUESTION]);
  await s.flush();
  assert.equal(s.count('Logout'), 0);
  assert.equal(s.loads, 1);
  assert.equal(await s.view(), 'shell');
});

for (const logout of [null, fail('нет связи')]) {
  pageTest(`an accepted sign-out stops the loop, calls Logout and reloads to the sign-in view${logout ? ' even when Logout fails' : ''}`, async (open) => {
    const s = await dashboard(open, { confirm: true, clock: true });
    const loggingOut = pending();
    s.handlers.Logout = () => {
      s.handlers.IsLinked = false;
      return loggingOut;
    };
    await s.click('btnLogout');
    await s.waitForCall('Logout');
    const refreshes = s.count('GetSubscription');
    await s.page.clock.runFor(60_000);
    await s.flush();
    assert.equal(s.count('GetSubscription'), refreshes, 'no refresh while Logout runs');
    loggingOut.resolve(logout);
    await s.until(() => s.loads === 2, 'the page to reload');
    await s.waitForView('screenLogin');
  });
}
