// Onboarding: slides that turn every 6 s, tap zones, skip and the end.
import assert from 'node:assert/strict';
import { useBrowser, pageTest, fail } from './harness.mjs';

useBrowser();

const SLIDES = [
  { title: 'Трафик виден только вам',
    text: 'TAVRO шифрует соединение до сервера. Провайдер и владелец Wi-Fi видят факт подключения, но не то, что вы открываете.',
    cta: 'Войти в аккаунт' },
  { title: 'Вход — по коду из бота',
    text: 'Мы откроем бота в Telegram, он пришлёт восьмизначный код. Вернитесь в приложение — код подставится сам. Если Telegram нет, можно завести вход по почте.',
    cta: 'Войти в аккаунт' },
  { title: 'Дальше — одна кнопка',
    text: 'Подписка, сервер и устройства живут в настройках, а на главном экране только «Подключиться». Часть трафика — российские сайты — идёт напрямую, чтобы банки и госуслуги работали как обычно.',
    cta: 'Начать' },
];

// The forward zone lies under the card: press it beside the card.
const forward = (s) => s.page.click('#onbFwd', { position: { x: 10, y: 60 } });

async function firstStart(open, extra = {}) {
  const s = await open({ clock: true, handlers: { IsLinked: false, IsOnboardingSeen: false }, ...extra });
  await s.started();
  await s.waitForView('screenOnboarding');
  return s;
}

// The slide on screen (0-based), told by its title.
async function slide(s) {
  const text = await s.page.evaluate(() => document.getElementById('screenOnboarding').innerText);
  const index = SLIDES.findIndex((sl) => text.includes(sl.title));
  assert.ok(SLIDES.filter((sl) => text.includes(sl.title)).length === 1, `one slide title on screen: ${text}`);
  return index;
}

pageTest('the slides turn every 6 s and the sign-in view follows after 18 s', async (open) => {
  const s = await firstStart(open);
  for (const [index, expected] of SLIDES.entries()) {
    assert.equal(await slide(s), index);
    const text = await s.page.evaluate(() => document.getElementById('screenOnboarding').innerText);
    assert.ok(text.includes(expected.text), `slide ${index + 1} text`);
    assert.equal((await s.text('onbCta')).trim(), expected.cta);
    await s.page.clock.runFor(5_999);
    assert.equal(await slide(s), index, `slide ${index + 1} still shown just before 6 s`);
    assert.equal(await s.view(), 'screenOnboarding');
    await s.page.clock.runFor(1);
  }
  await s.waitForView('screenLogin');
  await s.waitForCall('MarkOnboardingSeen');
  await s.page.clock.runFor(30_000);
  assert.equal(s.count('MarkOnboardingSeen'), 1);
  assert.equal(await s.view(), 'screenLogin');
});

// Share of each bar that its fill covers (getBoundingClientRect includes transforms).
const fills = (s) => s.page.evaluate(() => [...document.getElementById('onbBars').children].map((bar) => {
  const fill = bar.firstElementChild;
  return Math.round((fill.getBoundingClientRect().width / bar.getBoundingClientRect().width) * 100) / 100;
}));

// The running fill animations of the strip, as [duration, elapsed] in ms.
const fillAnimations = (s) => s.page.evaluate(() => document.getElementById('onbBars').getAnimations({ subtree: true })
  .filter((a) => a.playState === 'running')
  .map((a) => [a.effect.getTiming().duration, a.currentTime]));

pageTest('the progress strip: earlier bars full, later ones empty, the current one filling afresh over 6 s', async (open) => {
  const s = await firstStart(open);
  await s.page.clock.runFor(12_000);
  await s.page.waitForTimeout(1_000);
  await s.click('onbBack');
  const bars = await fills(s);
  assert.equal(bars.length, 3);
  assert.equal(bars[0], 1);
  assert.ok(bars[1] < 0.2, `the current bar starts from empty: ${bars[1]}`);
  assert.equal(bars[2], 0);
  const animations = await fillAnimations(s);
  assert.equal(animations.length, 1, JSON.stringify(animations));
  assert.equal(Number(animations[0][0]), 6000);
  assert.ok(animations[0][1] < 900, `restarted on the redraw: ${animations[0][1]} ms in`);
});

pageTest('back on the first slide changes nothing and the slide still turns at 6 s', async (open) => {
  const s = await firstStart(open);
  await s.page.clock.runFor(3_000);
  await s.click('onbBack');
  assert.equal(await slide(s), 0);
  await s.page.clock.runFor(2_999);
  assert.equal(await slide(s), 0);
  await s.page.clock.runFor(1);
  assert.equal(await slide(s), 1);
});

pageTest('back on the last slide returns to the second with a fresh 6 s', async (open) => {
  const s = await firstStart(open);
  await s.page.clock.runFor(12_000);
  assert.equal(await slide(s), 2);
  await s.page.clock.runFor(4_000);
  await s.click('onbBack');
  assert.equal(await slide(s), 1);
  await s.page.clock.runFor(5_999);
  assert.equal(await slide(s), 1);
  await s.page.clock.runFor(1);
  assert.equal(await slide(s), 2);
});

pageTest('forward turns at once and restarts the 6 s; on the last slide it finishes', async (open) => {
  const s = await firstStart(open);
  await s.page.clock.runFor(4_000);
  await forward(s);
  assert.equal(await slide(s), 1);
  await s.page.clock.runFor(5_999);
  assert.equal(await slide(s), 1);
  await forward(s);
  assert.equal(await slide(s), 2);
  await forward(s);
  await s.waitForView('screenLogin');
  await s.waitForCall('MarkOnboardingSeen');
});

const FINISHES = [
  { name: '"Пропустить" on the first slide', turns: 0, button: 'onbSkip' },
  { name: 'the call to action on the first slide', turns: 0, button: 'onbCta' },
  { name: 'the call to action on the second slide', turns: 1, button: 'onbCta' },
  { name: '"Пропустить" on the last slide', turns: 2, button: 'onbSkip' },
  // A press on the button must not also reach the tap zone under it (which would finish twice).
  { name: 'the call to action on the last slide', turns: 2, button: 'onbCta' },
];

for (const finish of FINISHES) {
  pageTest(`${finish.name} finishes the onboarding`, async (open) => {
    const s = await firstStart(open);
    await s.page.clock.runFor(finish.turns * 6_000);
    assert.equal(await slide(s), finish.turns);
    await s.click(finish.button);
    await s.waitForView('screenLogin');
    await s.waitForCall('MarkOnboardingSeen');
    // The slide timer is gone: nothing turns or finishes again.
    await s.page.clock.runFor(20_000);
    assert.equal(await s.view(), 'screenLogin');
    assert.equal(s.count('MarkOnboardingSeen'), 1);
  });
}

pageTest('a failed MarkOnboardingSeen is not reported and the sign-in view shows', async (open) => {
  const s = await firstStart(open, { handlers: { IsLinked: false, IsOnboardingSeen: false, MarkOnboardingSeen: fail('Служба не отвечает') } });
  await s.click('onbSkip');
  await s.waitForView('screenLogin');
  await s.waitForCall('MarkOnboardingSeen');
  await s.page.waitForTimeout(100);
  assert.ok(!(await s.page.evaluate(() => document.body.innerText)).includes('Служба не отвечает'));
});

pageTest('with reduced motion the current bar is full at once and the slides still turn', async (open) => {
  const s = await firstStart(open, { reducedMotion: 'reduce' });
  assert.deepEqual(await fills(s), [1, 0, 0]);
  await s.page.clock.runFor(6_000);
  assert.equal(await slide(s), 1);
  assert.deepEqual(await fills(s), [1, 1, 0]);
  assert.deepEqual(await fillAnimations(s), []);
});
