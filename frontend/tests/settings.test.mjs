// Settings panel and the logging switch of the diagnostics panel: each switch
// and row with its call, its failure and what the screen shows.
import assert from 'node:assert/strict';
import { useBrowser, pageTest, fail, pending, status } from './harness.mjs';

useBrowser();

async function settings(open, options = {}) {
  const s = await open({ ...options, handlers: { IsLinked: true, ...(options.handlers ?? {}) } });
  await s.started();
  await s.waitForView('shell');
  await s.waitForCall('GetVpnStatus');
  await s.navTo('Настройки');
  return s;
}

const checked = (s, id) => s.page.evaluate((i) => document.getElementById(i).checked, id);
const disabled = (s, id) => s.page.evaluate((i) => document.getElementById(i).disabled, id);
const waitChecked = (s, id, on) => s.until(async () => (await checked(s, id)) === on, `#${id} ${on ? 'on' : 'off'}`);

// The home screen's error box text without its button, or '' while it is hidden.
const connError = (s) => s.page.evaluate(() => {
  const box = document.getElementById('connError');
  if (getComputedStyle(box).display === 'none') return '';
  return box.querySelector('.conn-err-text')?.textContent ?? '(no text)';
});

// Each switch, where it sits, what it starts as and the call it makes.
const SWITCHES = [
  { id: 'chkKillSwitch', method: 'SetKillSwitch', panel: 'Настройки', handlers: { GetVpnStatus: status('disconnected', { killSwitchEnabled: false }) }, from: false },
  { id: 'chkKillSwitch', method: 'SetKillSwitch', panel: 'Настройки', handlers: { GetVpnStatus: status('disconnected', { killSwitchEnabled: true }) }, from: true },
  { id: 'chkAdBlock', method: 'SetAdBlock', panel: 'Настройки', handlers: { GetVpnStatus: status('disconnected', { adBlockEnabled: true }) }, from: true },
  { id: 'chkAdBlock', method: 'SetAdBlock', panel: 'Настройки', handlers: { GetVpnStatus: status('disconnected', { adBlockEnabled: false }) }, from: false },
  { id: 'chkAutostart', method: 'SetAutostart', panel: 'Настройки', handlers: { IsAutostartEnabled: false }, from: false },
  { id: 'chkAutostart', method: 'SetAutostart', panel: 'Настройки', handlers: { IsAutostartEnabled: true }, from: true },
  { id: 'chkLogging', method: 'SetLoggingEnabled', panel: 'Диагностика', handlers: { IsLoggingEnabled: false }, from: false },
  { id: 'chkLogging', method: 'SetLoggingEnabled', panel: 'Диагностика', handlers: { IsLoggingEnabled: true }, from: true },
];

for (const c of SWITCHES) {
  pageTest(`${c.id} from ${c.from ? 'on' : 'off'} calls ${c.method}(${!c.from}) and keeps the new position`, async (open) => {
    const s = await settings(open, { handlers: { ...c.handlers, [c.method]: null } });
    await s.navTo(c.panel);
    await waitChecked(s, c.id, c.from);
    await s.click(c.id);
    await s.waitForCall(c.method);
    assert.deepEqual(s.calledWith(c.method), [[!c.from]]);
    await s.page.waitForTimeout(50);
    assert.equal(await checked(s, c.id), !c.from);
    assert.equal(await connError(s), '');
  });
}

// Kill switch and ad blocking are the service's: a change it did not take is
// undone and reported in the home screen's error box.
const SERVICE_SWITCHES = [
  { id: 'chkKillSwitch', method: 'SetKillSwitch', status: { killSwitchEnabled: false }, from: false },
  { id: 'chkAdBlock', method: 'SetAdBlock', status: { adBlockEnabled: true }, from: true },
];

for (const c of SERVICE_SWITCHES) {
  pageTest(`${c.id}: a failure flips it back and the home error box says why`, async (open) => {
    const s = await settings(open, {
      handlers: { GetVpnStatus: status('disconnected', c.status), [c.method]: fail('служба TAVRO не установлена') },
    });
    await waitChecked(s, c.id, c.from);
    await s.click(c.id);
    await s.waitForCall(c.method);
    await waitChecked(s, c.id, c.from);
    await s.until(async () => (await connError(s)) === 'Не удалось изменить настройку: служба TAVRO не установлена', 'the error box');
    assert.equal(await disabled(s, c.id), false);
    await s.navTo('Подключение');
    await s.waitVisible('connErrDiag');
  });
}

pageTest('the ad-block switch is disabled while its call runs; the kill switch is not', async (open) => {
  const adBlock = pending();
  const killSwitch = pending();
  const s = await settings(open, { handlers: { SetAdBlock: adBlock, SetKillSwitch: killSwitch } });
  await s.click('chkAdBlock');
  await s.waitForCall('SetAdBlock');
  assert.equal(await disabled(s, 'chkAdBlock'), true);
  assert.equal(await checked(s, 'chkAdBlock'), false, 'the new position shows during the call');
  await s.click('chkKillSwitch');
  await s.waitForCall('SetKillSwitch');
  assert.equal(await disabled(s, 'chkKillSwitch'), false);
  adBlock.resolve(null);
  await s.until(async () => !(await disabled(s, 'chkAdBlock')), 'the ad-block switch enabled');
  assert.equal(await checked(s, 'chkAdBlock'), false);
  killSwitch.resolve(null);
});

pageTest('a status drawn after a change sets the switches to what the service reports', async (open) => {
  const s = await settings(open, { handlers: { SetKillSwitch: null } });
  await s.click('chkKillSwitch');
  await s.waitForCall('SetKillSwitch');
  await waitChecked(s, 'chkKillSwitch', true);
  await s.emit('vpn:status', status('disconnected', { killSwitchEnabled: false, adBlockEnabled: false }));
  await waitChecked(s, 'chkKillSwitch', false);
  await waitChecked(s, 'chkAdBlock', false);
});

pageTest('the logging switch puts itself back on failure, silently', async (open) => {
  const s = await settings(open, { handlers: { IsLoggingEnabled: true, SetLoggingEnabled: fail('не удалось открыть файл лога') } });
  await s.navTo('Диагностика');
  await waitChecked(s, 'chkLogging', true);
  await s.click('chkLogging');
  await s.waitForCall('SetLoggingEnabled');
  assert.deepEqual(s.calledWith('SetLoggingEnabled'), [[false]]);
  await waitChecked(s, 'chkLogging', true);
  assert.equal(await connError(s), '');
  assert.equal(await s.page.evaluate(() => document.getElementById('panelDiagnostics').innerText.includes('не удалось')), false);
});

pageTest('the logging switch is read once per page load and stays off when the question fails', async (open) => {
  const s = await settings(open, { handlers: { IsLoggingEnabled: fail('Служба не отвечает') } });
  await s.navTo('Диагностика');
  assert.equal(await checked(s, 'chkLogging'), false);
  await s.navTo('Настройки');
  await s.navTo('Диагностика');
  assert.equal(s.count('IsLoggingEnabled'), 1);
});

pageTest('auto-start is re-read on every visit, and shown off when it cannot be read', async (open) => {
  const s = await settings(open, { handlers: { IsAutostartEnabled: true, SetAutostart: fail('неизвестный метод SetAutostart') } });
  await waitChecked(s, 'chkAutostart', true);

  // Removed outside the program while the page was elsewhere.
  s.handlers.IsAutostartEnabled = false;
  await s.navTo('Подключение');
  await s.navTo('Настройки');
  await s.waitForCall('IsAutostartEnabled', 2);
  await waitChecked(s, 'chkAutostart', false);

  // Switching it shows no failure; the next visit shows what can be read.
  await s.click('chkAutostart');
  await s.waitForCall('SetAutostart');
  await s.page.waitForTimeout(50);
  assert.equal(await connError(s), '');
  s.handlers.IsAutostartEnabled = fail('неизвестный метод IsAutostartEnabled');
  await s.navTo('Диагностика');
  await s.navTo('Настройки');
  await s.waitForCall('IsAutostartEnabled', 3);
  await waitChecked(s, 'chkAutostart', false);
});

pageTest('the "Соединение" section shows only while the screen says connected', async (open) => {
  const s = await settings(open);
  const section = () => s.visible('sectConnection');
  assert.equal(await section(), false);
  for (const [state, shown] of [['connected', true], ['error', false], ['connected', true], ['disconnected', false], ['connecting', false]]) {
    await s.emit('vpn:status', status(state));
    await s.until(async () => (await section()) === shown, `the section ${shown ? 'shown' : 'hidden'} for ${state}`);
    assert.equal(await s.visible('rowRefreshConfig'), shown);
  }
});

pageTest('"Обновить конфиг": a failure puts an error line under the row; the next press removes it first', async (open) => {
  const s = await settings(open, {
    handlers: { GetVpnStatus: status('connected'), ForceRefreshConfig: fail('Не удалось получить конфиг') },
  });
  await s.waitVisible('rowRefreshConfig');
  await s.click('rowRefreshConfig');
  await s.waitVisible('refreshConfigError');
  assert.equal((await s.text('refreshConfigError')).trim(), 'Не удалось получить конфиг');
  assert.equal(await s.page.evaluate(() => document.getElementById('rowRefreshConfig').nextElementSibling?.id), 'refreshConfigError');
  assert.equal(await s.page.evaluate(() => document.getElementById('refreshConfigError').classList.contains('error')), true);

  const again = pending();
  s.handlers.ForceRefreshConfig = again;
  await s.click('rowRefreshConfig');
  await s.waitForCall('ForceRefreshConfig', 2);
  assert.equal(await s.page.evaluate(() => document.getElementById('refreshConfigError')), null);
  assert.equal(await disabled(s, 'rowRefreshConfig'), true, 'the row waits for its call');
  again.resolve(null);
  await s.until(async () => !(await disabled(s, 'rowRefreshConfig')), 'the row enabled');
  assert.equal(await s.page.evaluate(() => document.querySelectorAll('#refreshConfigError').length), 0);
});

const UPDATE = { version: '1.3.0', installerUrl: 'https://example.invalid/tavro-1.3.0.deb', changelog: 'Исправления', mandatory: false, sizeBytes: 1000 };

// What the manual check's answer shows in the row, and whether the update dialog is asked for.
const UPDATE_CHECKS = [
  { name: 'no update', answer: null, shows: 'Последняя версия', dialog: false },
  { name: 'a rejected check', answer: fail('Служба не отвечает'), shows: 'Не удалось проверить', dialog: false },
  { name: 'an update', answer: UPDATE, shows: '', dialog: true },
];

for (const c of UPDATE_CHECKS) {
  pageTest(`"Проверить обновления" with ${c.name}: "Проверяем…", then "${c.shows}"`, async (open) => {
    const check = pending();
    const s = await settings(open, { handlers: { CheckUpdateNow: check } });
    // Records what the update dialog is given.
    await s.page.evaluate(() => {
      window.__updateDialogs = [];
      const show = window.showUpdateDialog;
      window.showUpdateDialog = (info) => { window.__updateDialogs.push(info); show(info); };
    });
    const scheduled = s.count('CheckUpdate');
    await s.click('rowUpdate');
    await s.waitForCall('CheckUpdateNow');
    await s.waitForText('updateResult', 'Проверяем…');
    check.settle(c.answer);
    await s.until(async () => !(await disabled(s, 'rowUpdate')), 'the check to end');
    assert.equal((await s.text('updateResult')).trim(), c.shows);
    assert.deepEqual(await s.page.evaluate(() => window.__updateDialogs), c.dialog ? [UPDATE] : []);
    assert.equal(s.count('CheckUpdate'), scheduled, 'the manual check asks now, not the scheduled answer');
  });
}

pageTest('"Открыть лог" asks for the folder; a failure is ignored', async (open) => {
  const s = await settings(open, { handlers: { OpenLogsFolder: fail('неизвестный метод OpenLogsFolder') } });
  await s.navTo('Диагностика');
  await s.click('btnOpenLogs');
  await s.waitForCall('OpenLogsFolder');
  await s.page.waitForTimeout(100);
  assert.equal(await connError(s), '');
  assert.equal((await s.text('diagSteps')).trim(), 'Нажмите «Запустить диагностику» — проверим подключение шаг за шагом.');
});

pageTest('the settings read as this build says: Linux auto-start and version line', async (open) => {
  const s = await settings(open);
  const text = await s.page.evaluate(() => document.getElementById('panelSettings').innerText);
  for (const line of ['Запускать при входе в систему', 'Открывать TAVRO свёрнутым в трей', 'TAVRO для Linux 1.2.4']) {
    assert.ok(text.includes(line), `"${line}" in:\n${text}`);
  }
});
