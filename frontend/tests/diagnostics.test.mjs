// Diagnostics panel: a run's steps are revealed one by one, 350 ms apart,
// whatever the real check took.
import assert from 'node:assert/strict';
import { useBrowser, pageTest, fail, pending } from './harness.mjs';

useBrowser();

async function diagnostics(open, options = {}) {
  const s = await open({ ...options, handlers: { IsLinked: true, ...(options.handlers ?? {}) } });
  await s.started();
  await s.waitForView('shell');
  await s.navTo('Диагностика');
  return s;
}

// The card's rows as "number label | status | state", or its single line.
const card = (s) => s.page.evaluate(() => {
  const steps = [...document.querySelectorAll('#diagSteps .step')];
  if (!steps.length) return document.getElementById('diagSteps').textContent.trim();
  return steps.map((row) => {
    const state = ['run', 'done', 'fail'].filter((c) => row.classList.contains(c)).join(' ') || '-';
    return `${row.querySelector('.st-ic').textContent} ${row.querySelector('.step-t').textContent} | ${row.querySelector('.step-s').textContent} | ${state}`;
  });
});
const button = (s) => s.page.evaluate(() => {
  const b = document.getElementById('diagRun');
  return `${b.textContent}${b.disabled ? ' (disabled)' : ''}`;
});
const screen = async (s) => ({ card: await card(s), button: await button(s) });

const THREE = [
  { label: 'Токен авторизации', state: 'ok', detail: '' },
  { label: 'VPN-туннель', state: 'fail', detail: 'VPN не подключён' },
  { label: 'Доступ в интернет', state: 'ok', detail: '' },
];
const BUSY = 'Проверка… (disabled)';
const IDLE = 'Запустить диагностику';

pageTest('three steps, the second failed: finished at 350, 700 and 1050 ms; the button only then', async (open) => {
  const s = await diagnostics(open, { clock: true, handlers: { RunDiagnostics: THREE } });
  await s.click('diagRun');
  await s.waitForCall('RunDiagnostics');
  const at = async (expected, when) => {
    await s.until(async () => JSON.stringify(await screen(s)) === JSON.stringify(expected), when)
      .catch(async (err) => { assert.deepEqual(await screen(s), expected, when); throw err; });
  };
  await at({ card: ['1 Токен авторизации | Проверяем… | run', '2 VPN-туннель | — | -', '3 Доступ в интернет | — | -'], button: BUSY }, '0 ms');
  await s.page.clock.runFor(349);
  await at({ card: ['1 Токен авторизации | Проверяем… | run', '2 VPN-туннель | — | -', '3 Доступ в интернет | — | -'], button: BUSY }, '349 ms');
  await s.page.clock.runFor(1);
  await at({ card: ['1 Токен авторизации | OK | done', '2 VPN-туннель | Проверяем… | run', '3 Доступ в интернет | — | -'], button: BUSY }, '350 ms');
  await s.page.clock.runFor(350);
  await at({ card: ['1 Токен авторизации | OK | done', '2 VPN-туннель | VPN не подключён | fail', '3 Доступ в интернет | Проверяем… | run'], button: BUSY }, '700 ms');
  await s.page.clock.runFor(349);
  assert.equal(await button(s), BUSY, '1049 ms');
  await s.page.clock.runFor(1);
  await at({ card: ['1 Токен авторизации | OK | done', '2 VPN-туннель | VPN не подключён | fail', '3 Доступ в интернет | OK | done'], button: IDLE }, '1050 ms');
});

pageTest('a step\'s status: its detail, else "OK" for "ok" and "Ошибка" for any other state', async (open) => {
  const steps = [
    { label: 'A', state: 'ok', detail: '12 мс' },
    { label: 'B', state: 'ok', detail: '' },
    { label: 'C', state: 'fail', detail: '' },
    { label: 'D', state: 'skipped', detail: '' },
    { label: 'E', state: 'OK', detail: 'не тот регистр' },
    { label: '<b>F</b>', state: 'fail', detail: '<i>нет</i>' },
  ];
  const s = await diagnostics(open, { clock: true, handlers: { RunDiagnostics: steps } });
  await s.click('diagRun');
  await s.waitForCall('RunDiagnostics');
  await s.until(async () => (await card(s)).length === steps.length, 'the rows');
  await s.page.clock.runFor(steps.length * 350);
  await s.until(async () => (await button(s)) === IDLE, 'the run to end');
  assert.deepEqual(await card(s), [
    '1 A | 12 мс | done', '2 B | OK | done', '3 C | Ошибка | fail',
    '4 D | Ошибка | fail', '5 E | не тот регистр | fail', '6 <b>F</b> | <i>нет</i> | fail',
  ]);
  assert.equal(await s.page.locator('#diagSteps b, #diagSteps i').count(), 0);
});

// Runs that end without a reveal.
const QUICK_ENDS = [
  { name: 'a failure shows its text in the card', answer: fail('Служба TAVRO не отвечает'), card: 'Служба TAVRO не отвечает' },
  { name: 'no steps leave the card empty', answer: [], card: '' },
];

for (const c of QUICK_ENDS) {
  pageTest(`a run: "Проверяем…" while it runs, then ${c.name}`, async (open) => {
    const run = pending();
    const s = await diagnostics(open, { handlers: { RunDiagnostics: run } });
    await s.click('diagRun');
    await s.waitForCall('RunDiagnostics');
    assert.deepEqual(await screen(s), { card: 'Проверяем…', button: BUSY });
    run.settle(c.answer);
    await s.until(async () => (await button(s)) === IDLE, 'the button back');
    assert.equal(await card(s), c.card);
    assert.equal(await s.page.evaluate(() => document.getElementById('diagSteps').childElementCount), c.card ? 1 : 0);
  });
}

pageTest('the card keeps the last result; a new run replaces it', async (open) => {
  const s = await diagnostics(open, { clock: true, handlers: { RunDiagnostics: THREE.slice(0, 1) } });
  await s.click('diagRun');
  await s.until(async () => (await card(s))[0] === '1 Токен авторизации | Проверяем… | run', 'the first run');
  await s.page.clock.runFor(350);
  await s.until(async () => (await button(s)) === IDLE, 'the first run to end');
  await s.navTo('История');
  await s.navTo('Диагностика');
  assert.deepEqual(await card(s), ['1 Токен авторизации | OK | done']);

  s.handlers.RunDiagnostics = [{ label: 'Служба', state: 'fail', detail: 'не запущена' }, ...THREE.slice(2)];
  await s.click('diagRun');
  await s.waitForCall('RunDiagnostics', 2);
  await s.until(async () => (await card(s))[0] === '1 Служба | Проверяем… | run', 'the second run');
  await s.page.clock.runFor(700);
  await s.until(async () => (await button(s)) === IDLE, 'the second run to end');
  assert.deepEqual(await card(s), ['1 Служба | не запущена | fail', '2 Доступ в интернет | OK | done']);
});
