// History panel: the account's activity, reloaded on every visit, with an
// icon chosen from the label.
import assert from 'node:assert/strict';
import { useBrowser, pageTest, fail, pending } from './harness.mjs';

useBrowser();

async function history(open, options = {}) {
  const s = await open({ ...options, handlers: { IsLinked: true, ...(options.handlers ?? {}) } });
  await s.started();
  await s.waitForView('shell');
  await s.navTo('История');
  return s;
}

// Each row as [icon (with "+" when accented), label, subtitle or null, time], or the card's single line.
const list = (s) => s.page.evaluate(() => {
  const rows = [...document.querySelectorAll('#eventsList .ev')];
  if (!rows.length) return document.getElementById('eventsList').textContent.trim();
  return rows.map((row) => {
    const icon = row.querySelector('.ev-ic');
    return [
      icon.dataset.icon + (icon.classList.contains('p') ? '+' : ''),
      row.querySelector('.ev-t').textContent,
      row.querySelector('.ev-d')?.textContent ?? null,
      row.querySelector('.ev-date').textContent,
    ];
  });
});

pageTest('"Загрузка…" on every visit until the list arrives; each visit shows the new list', async (open) => {
  const first = pending();
  const s = await history(open, { handlers: { GetEvents: first } });
  await s.waitForCall('GetEvents');
  assert.equal(await list(s), 'Загрузка…');
  first.resolve([{ label: 'Подключение', subtitle: '', time: '14.02 09:05' }]);
  await s.until(async () => Array.isArray(await list(s)), 'the rows');

  const second = pending();
  s.handlers.GetEvents = second;
  await s.navTo('Настройки');
  await s.navTo('История');
  await s.waitForCall('GetEvents', 2);
  assert.equal(await list(s), 'Загрузка…');
  second.resolve([{ label: 'Отключение', subtitle: '', time: '14.02 10:00' }]);
  await s.until(async () => JSON.stringify(await list(s)) === JSON.stringify([['clock', 'Отключение', null, '14.02 10:00']]), 'the new list');
});

const OUTCOMES = [
  { name: 'a failure shows its text', answer: fail('Сервер временно недоступен. Попробуйте позже.'), shows: 'Сервер временно недоступен. Попробуйте позже.' },
  { name: 'an empty list reads "Пока пусто"', answer: [], shows: 'Пока пусто' },
];

for (const c of OUTCOMES) {
  pageTest(`history: ${c.name}`, async (open) => {
    const s = await history(open, { handlers: { GetEvents: c.answer } });
    await s.until(async () => (await list(s)) === c.shows, `"${c.shows}"`);
  });
}

pageTest('rows in the order received; an empty subtitle is left out; texts stay text', async (open) => {
  const events = [
    { label: 'Подключение', subtitle: 'Нидерланды', time: '14.02 09:05' },
    { label: 'Отключение', subtitle: '', time: '14.02 08:00' },
    { label: '<b>Ошибка</b>', subtitle: '<img src=x>', time: '2030-01-01T00:00:00Z' },
  ];
  const s = await history(open, { handlers: { GetEvents: events } });
  await s.until(async () => Array.isArray(await list(s)), 'the rows');
  assert.deepEqual(await list(s), [
    ['clock', 'Подключение', 'Нидерланды', '14.02 09:05'],
    ['clock', 'Отключение', null, '14.02 08:00'],
    ['clock', '<b>Ошибка</b>', '<img src=x>', '2030-01-01T00:00:00Z'],
  ]);
  assert.equal(await s.page.locator('#eventsList b, #eventsList img').count(), 0);
});

// The first pattern that matches the label, ignoring case, picks the icon.
const ICON_CASES = [
  ['Промокод активирован', 'gift+'],
  ['Подписка продлена', 'renew'],
  ['Обновление конфига', 'globe'],
  ['Сервер изменён', 'globe'],
  ['Открыт бот для смены сервера', 'globe'],
  ['Подписка активирована', 'card'],
  ['Покупка тарифа', 'card'],
  ['Тариф куплен', 'card'],
  ['Отчёт в поддержку', 'chat'],
  ['Отчет отправлен', 'chat'],
  ['Обращение в поддержку получено', 'chat'],
  ['Подключение', 'clock'],
  ['Stars возвращены', 'clock'],
  ['ПРОМОКОД', 'gift+'],
  ['подписка ПРОДЛЕНА', 'renew'],
  ['Промокод: подписка продлена', 'gift+'],
];

pageTest('the icon per label', async (open) => {
  const s = await history(open, { handlers: { GetEvents: ICON_CASES.map(([label]) => ({ label, subtitle: '', time: '' })) } });
  await s.until(async () => Array.isArray(await list(s)), 'the rows');
  const shown = (await list(s)).map(([icon, label]) => [label, icon]);
  assert.deepEqual(shown, ICON_CASES);
  const drawn = await s.page.evaluate(() => [...document.querySelectorAll('#eventsList .ev-ic')].every((ic) => ic.querySelector('svg path, svg circle, svg rect')));
  assert.ok(drawn, 'every icon is drawn');
});
