// Sign-in view: code sign-in, e-mail sign-in and registration, the
// forgot-password dialog and codes that arrive by link.
import assert from 'node:assert/strict';
import { useBrowser, pageTest, fail, pending } from './harness.mjs';

useBrowser();

const DEEPLINK_INFO = 'Код получен по ссылке — проверьте его и нажмите «Войти по коду».';

async function signInView(open, options = {}) {
  const s = await open({ ...options, handlers: { IsLinked: false, IsOnboardingSeen: true, ...(options.handlers ?? {}) } });
  await s.started();
  await s.waitForView('screenLogin');
  return s;
}

const tab = (s, label) => s.page.locator('#screenLogin .tab', { hasText: label });
const loginText = (s) => s.page.evaluate(() => document.getElementById('screenLogin').innerText);

// Proves that a click made no call: a later call of the same method comes first.
async function assertNoCallBefore(s, name, makeCall) {
  const before = s.count(name);
  await makeCall();
  await s.waitForCall(name, before + 1);
  return s.calledWith(name)[before];
}

pageTest('the sign-in view starts on the "telegram" tab with its texts', async (open) => {
  const s = await signInView(open);
  await s.waitVisible('loginTelegram');
  await s.waitVisible('loginEmail', false);
  assert.equal((await s.text('btnGetCode')).trim(), 'Получить код');
  assert.equal((await s.text('btnSubmitCode')).trim(), 'Войти по коду');
  assert.equal(await s.page.getAttribute('#inpCode', 'placeholder'), 'Код из бота');
  const text = await loginText(s);
  for (const line of ['Вход в TAVRO', 'Подключите приложение к вашему аккаунту', 'Telegram-код', 'Email']) {
    assert.ok(text.includes(line), line);
  }
});

pageTest('tabs switch the panes', async (open) => {
  const s = await signInView(open);
  await tab(s, 'Email').click();
  await s.waitVisible('loginEmail');
  await s.waitVisible('loginTelegram', false);
  await tab(s, 'Telegram-код').click();
  await s.waitVisible('loginTelegram');
  await s.waitVisible('loginEmail', false);
});

pageTest('"Получить код" opens the bot and leaves the page as it is', async (open) => {
  const s = await signInView(open);
  await s.click('btnGetCode');
  await s.waitForCall('OpenBotForCode');
  assert.equal(await s.view(), 'screenLogin');
});

const CODE_INPUTS = [
  { name: 'typed key by key', type: true, text: 'abcd1234xy', expected: 'ABCD1234' },
  { name: 'pasted at once', type: false, text: 'abcd1234xy', expected: 'ABCD1234' },
  { name: 'short, mixed case', type: true, text: 'aB3', expected: 'AB3' },
];

for (const input of CODE_INPUTS) {
  pageTest(`the code field upper-cases and cuts at 8: ${input.name}`, async (open) => {
    const s = await signInView(open);
    const field = s.page.locator('#inpCode');
    if (input.type) await field.pressSequentially(input.text);
    else await field.fill(input.text);
    assert.equal(await s.value('inpCode'), input.expected);
  });
}

pageTest('"Войти по коду" with an empty or blank field makes no call', async (open) => {
  const s = await signInView(open, { handlers: { AuthByCode: fail('нет') } });
  await s.click('btnSubmitCode');
  await s.fill('inpCode', '   ');
  await s.click('btnSubmitCode');
  const args = await assertNoCallBefore(s, 'AuthByCode', async () => {
    await s.fill('inpCode', ' ab12 ');
    await s.click('btnSubmitCode');
  });
  assert.deepEqual(args, ['AB12']);
  assert.equal(s.count('AuthByCode'), 1);
});

pageTest('a code sign-in goes to the dashboard on its home panel', async (open) => {
  const s = await signInView(open, { handlers: { AuthByCode: 'token' } });
  await s.fill('inpCode', 'k7m2p9x4');
  await s.click('btnSubmitCode');
  await s.waitForView('shell');
  assert.deepEqual(s.calledWith('AuthByCode'), [['K7M2P9X4']]);
  await s.waitForCall('GetSubscription');
  await s.waitVisible('panelHome');
});

pageTest('a failed code sign-in shows the fixed line whatever the cause; the button is off during the call', async (open) => {
  const auth = pending();
  const s = await signInView(open, { handlers: { AuthByCode: auth } });
  await s.fill('inpCode', 'K7M2P9X4');
  await s.click('btnSubmitCode');
  await s.waitForCall('AuthByCode');
  assert.equal(await s.page.isDisabled('#btnSubmitCode'), true);
  auth.fail('Сервер временно недоступен. Попробуйте позже.');
  await s.waitForText('errTelegram', 'Неверный или просроченный код');
  assert.equal(await s.page.isDisabled('#btnSubmitCode'), false);
  assert.equal(await s.view(), 'screenLogin');
  assert.equal(s.count('GetSubscription'), 0);
});

pageTest('a new code attempt empties the old error line', async (open) => {
  const auth = pending();
  const s = await signInView(open, { handlers: { AuthByCode: fail('нет') } });
  await s.fill('inpCode', 'AAAA1111');
  await s.click('btnSubmitCode');
  await s.waitForText('errTelegram', 'Неверный или просроченный код');
  s.handlers.AuthByCode = auth;
  await s.click('btnSubmitCode');
  await s.waitForCall('AuthByCode', 2);
  await s.waitForText('errTelegram', '');
  auth.resolve('token');
  await s.waitForView('shell');
});

// --- E-mail pane -----------------------------------------------------------

async function emailPane(open, handlers = {}) {
  const s = await signInView(open, { handlers });
  await tab(s, 'Email').click();
  await s.waitVisible('loginEmail');
  return s;
}

pageTest('e-mail sign-in sends the trimmed e-mail and password and signs in', async (open) => {
  const s = await emailPane(open, { Login: null });
  assert.equal((await s.text('emailTitle')).trim(), 'Вход по email');
  assert.equal((await s.text('btnEmailSubmit')).trim(), 'Войти');
  await s.fill('inpEmail', '  user@example.com ');
  await s.fill('inpPassword', ' secret12 ');
  await s.click('btnEmailSubmit');
  await s.waitForView('shell');
  assert.deepEqual(s.calledWith('Login'), [['user@example.com', 'secret12']]);
});

const EMAIL_FAILURES = [
  { mode: 'sign-in', method: 'Login', line: 'Неверный email/пароль, либо почта не подтверждена' },
  { mode: 'registration', method: 'Register', line: 'Не удалось зарегистрироваться — проверьте email и пароль (от 8 символов)' },
];

for (const failure of EMAIL_FAILURES) {
  pageTest(`a failed ${failure.mode} shows its fixed line, not the application's text`, async (open) => {
    const call = pending();
    const s = await emailPane(open, { [failure.method]: call });
    if (failure.mode === 'registration') await s.click('btnToggleRegister');
    await s.fill('inpEmail', 'user@example.com');
    await s.fill('inpPassword', 'secret12');
    await s.click('btnEmailSubmit');
    await s.waitForCall(failure.method);
    assert.equal(await s.page.isDisabled('#btnEmailSubmit'), true);
    call.fail('Сервер временно недоступен. Попробуйте позже.');
    await s.waitForText('errEmail', failure.line);
    assert.equal(await s.page.isDisabled('#btnEmailSubmit'), false);
    assert.equal(await s.view(), 'screenLogin');
  });
}

pageTest('e-mail sign-in with an empty e-mail or password makes no call', async (open) => {
  const s = await emailPane(open, { Login: fail('нет') });
  await s.fill('inpEmail', 'user@example.com');
  await s.fill('inpPassword', '   ');
  await s.click('btnEmailSubmit');
  await s.fill('inpEmail', ' ');
  await s.fill('inpPassword', 'secret12');
  await s.click('btnEmailSubmit');
  const args = await assertNoCallBefore(s, 'Login', async () => {
    await s.fill('inpEmail', 'second@example.com');
    await s.click('btnEmailSubmit');
  });
  assert.deepEqual(args, ['second@example.com', 'secret12']);
});

pageTest('the registration switch changes the texts and clears the message lines', async (open) => {
  const s = await emailPane(open, { Login: fail('нет') });
  await s.fill('inpEmail', 'user@example.com');
  await s.fill('inpPassword', 'secret12');
  await s.click('btnEmailSubmit');
  await s.waitForText('errEmail', 'Неверный email/пароль, либо почта не подтверждена');
  await s.waitVisible('emailSub', false);

  await s.click('btnToggleRegister');
  assert.equal((await s.text('emailTitle')).trim(), 'Регистрация');
  assert.equal((await s.text('btnEmailSubmit')).trim(), 'Зарегистрироваться');
  assert.equal((await s.text('btnToggleRegister')).trim(), 'Уже есть аккаунт? Войти');
  await s.waitVisible('emailSub');
  assert.equal((await s.text('emailSub')).trim(), 'Вы получите пробный доступ в Telegram сразу после регистрации');
  assert.equal((await s.text('errEmail')).trim(), '');

  await s.click('btnToggleRegister');
  assert.equal((await s.text('emailTitle')).trim(), 'Вход по email');
  assert.equal((await s.text('btnEmailSubmit')).trim(), 'Войти');
  assert.equal((await s.text('btnToggleRegister')).trim(), 'Нет аккаунта? Зарегистрироваться');
  await s.waitVisible('emailSub', false);
});

const REGISTRATIONS = [
  { name: 'the server message', reply: 'Письмо отправлено на user@example.com', shown: 'Письмо отправлено на user@example.com' },
  { name: 'the fallback for an empty message', reply: '', shown: 'Проверьте почту для подтверждения' },
];

for (const registration of REGISTRATIONS) {
  pageTest(`registration success shows ${registration.name} and does not sign in`, async (open) => {
    const s = await emailPane(open, { Register: registration.reply });
    await s.click('btnToggleRegister');
    await s.fill('inpEmail', ' user@example.com ');
    await s.fill('inpPassword', 'secret12');
    await s.click('btnEmailSubmit');
    await s.waitForText('infoEmail', registration.shown);
    assert.deepEqual(s.calledWith('Register'), [['user@example.com', 'secret12']]);
    assert.equal(await s.view(), 'screenLogin');
    assert.equal(s.count('GetSubscription'), 0);
    await s.click('btnToggleRegister');
    await s.waitForText('infoEmail', '');
  });
}

pageTest('the eye button shows and hides the password', async (open) => {
  const s = await emailPane(open);
  const type = () => s.page.getAttribute('#inpPassword', 'type');
  assert.equal(await type(), 'password');
  await s.click('btnTogglePw');
  assert.equal(await type(), 'text');
  await s.click('btnTogglePw');
  assert.equal(await type(), 'password');
});

// --- Forgot password -------------------------------------------------------

const dialogText = (s) => s.page.evaluate(() => document.getElementById('dialogHost').innerText);

async function forgotDialog(open, handlers = {}) {
  const s = await emailPane(open, handlers);
  await s.click('btnForgot');
  await s.waitVisible('overlay');
  return s;
}

pageTest('forgot password: request, reset with a mismatch, reset, done', async (open) => {
  const request = pending();
  const s = await forgotDialog(open, { ForgotPassword: request, ResetPassword: null });
  let text = await dialogText(s);
  assert.ok(text.includes('Сброс пароля') && text.includes('Пришлём код на указанный email'), text);
  assert.equal((await s.text('fpSubmit1')).trim(), 'Прислать код');

  await s.click('fpSubmit1');
  await s.fill('fpEmail', '  ');
  await s.click('fpSubmit1');
  const email = await assertNoCallBefore(s, 'ForgotPassword', async () => {
    await s.fill('fpEmail', ' user@example.com ');
    await s.click('fpSubmit1');
  });
  assert.deepEqual(email, ['user@example.com']);
  assert.equal(await s.page.isDisabled('#fpSubmit1'), true);
  request.resolve(null);

  await s.waitVisible('fpCode');
  text = await dialogText(s);
  assert.ok(text.includes('Введите код') && text.includes('Код из письма и новый пароль'), text);
  assert.equal((await s.text('fpSubmit2')).trim(), 'Сохранить');
  assert.equal(await s.page.getAttribute('#fpPassword', 'type'), 'password');
  assert.equal(await s.page.getAttribute('#fpConfirm', 'type'), 'password');

  await s.fill('fpCode', ' ab12cd ');
  await s.fill('fpPassword', 'newpass12 ');
  await s.fill('fpConfirm', 'newpass12');
  await s.click('fpSubmit2');
  await s.waitForText('fpError', 'Пароли не совпадают');
  assert.equal(s.count('ResetPassword'), 0);

  await s.fill('fpConfirm', 'newpass12 ');
  await s.click('fpSubmit2');
  await s.waitForCall('ResetPassword');
  assert.deepEqual(s.calledWith('ResetPassword'), [['AB12CD', 'newpass12 ']]);

  await s.waitVisible('fpDone');
  text = await dialogText(s);
  assert.ok(text.includes('Пароль обновлён') && text.includes('Войдите с новым паролем.'), text);
  assert.equal((await s.text('fpDone')).trim(), 'Готово');
  await s.click('fpDone');
  await s.waitVisible('overlay', false);
  assert.equal(s.count('Login'), 0);
  assert.equal(await s.value('inpPassword'), '');
});

pageTest('forgot password moves on even when the request fails, and shows a reset failure', async (open) => {
  const s = await forgotDialog(open, { ForgotPassword: fail('нет связи'), ResetPassword: fail('Неверный или просроченный код') });
  await s.fill('fpEmail', 'user@example.com');
  await s.click('fpSubmit1');
  await s.waitVisible('fpCode');
  await s.fill('fpCode', 'AB12CD34');
  await s.fill('fpPassword', 'newpass12');
  await s.fill('fpConfirm', 'newpass12');
  await s.click('fpSubmit2');
  await s.waitForText('fpError', 'Неверный или просроченный код');
  assert.equal(await s.page.isDisabled('#fpSubmit2'), false);
  assert.equal(await s.visible('fpDone'), false);
});

pageTest('a reset failure with markup is shown as text', async (open) => {
  const markup = '<img src=x onerror="window.__injected=1">';
  const s = await forgotDialog(open, { ResetPassword: fail(markup) });
  await s.fill('fpEmail', 'user@example.com');
  await s.click('fpSubmit1');
  await s.waitVisible('fpCode');
  await s.fill('fpCode', 'AB12CD34');
  await s.fill('fpPassword', 'newpass12');
  await s.fill('fpConfirm', 'newpass12');
  await s.click('fpSubmit2');
  await s.waitForText('fpError', markup);
  assert.deepEqual(await s.page.evaluate(() => [document.querySelectorAll('#dialogHost img').length, window.__injected ?? null]), [0, null]);
});

pageTest('the code field of the reset step takes at most 8 characters', async (open) => {
  const s = await forgotDialog(open);
  await s.fill('fpEmail', 'user@example.com');
  await s.click('fpSubmit1');
  await s.waitVisible('fpCode');
  await s.page.locator('#fpCode').pressSequentially('AB12CD34EF');
  assert.equal(await s.value('fpCode'), 'AB12CD34');
});

for (const step of [1, 2]) {
  pageTest(`a click on the backdrop closes the forgot-password dialog at step ${step}`, async (open) => {
    const s = await forgotDialog(open);
    if (step === 2) {
      await s.fill('fpEmail', 'user@example.com');
      await s.click('fpSubmit1');
      await s.waitVisible('fpCode');
    }
    await s.page.click('#dialogHost');
    assert.equal(await s.visible('overlay'), true, 'a click inside the box keeps the dialog');
    await s.clickBackdrop();
    await s.waitVisible('overlay', false);
    assert.equal(await s.page.evaluate(() => document.getElementById('dialogHost').childElementCount), 0);
  });
}

// --- Codes that arrive by link ----------------------------------------------

pageTest('a code by link fills the field on the "telegram" tab and waits for the press', async (open) => {
  const s = await emailPane(open, { AuthByCode: 'token' });
  await s.emit('deeplink:code', 'K7M2P9X4');
  await s.waitVisible('loginTelegram');
  await s.waitVisible('loginEmail', false);
  assert.equal(await s.value('inpCode'), 'K7M2P9X4');
  await s.until(async () => (await loginText(s)).includes(DEEPLINK_INFO), 'the deep-link info line');
  await s.page.waitForTimeout(200);
  assert.equal(s.count('AuthByCode'), 0);
  await s.click('btnSubmitCode');
  await s.waitForView('shell');
  assert.deepEqual(s.calledWith('AuthByCode'), [['K7M2P9X4']]);
});

for (const seen of [true, false]) {
  pageTest(`a code by link given at cold start is held until the page is ready and shown (onboarding ${seen ? 'seen' : 'never seen'})`, async (open) => {
    const s = await open({ coldEvents: [['deeplink:code', 'Q1W2E3R4']], handlers: { IsLinked: false, IsOnboardingSeen: seen } });
    await s.started();
    await s.waitForView('screenLogin');
    await s.until(async () => (await s.value('inpCode')) === 'Q1W2E3R4', 'the code in the field');
    assert.ok((await loginText(s)).includes(DEEPLINK_INFO));
    assert.equal(s.count('AuthByCode'), 0);
  });
}

pageTest('a code by link during the onboarding brings the sign-in view with the code and stops the slides', async (open) => {
  const s = await open({ clock: true, handlers: { IsLinked: false, IsOnboardingSeen: false } });
  await s.started();
  await s.waitForView('screenOnboarding');
  await s.emit('deeplink:code', 'K7M2P9X4');
  await s.waitForView('screenLogin');
  assert.equal(await s.value('inpCode'), 'K7M2P9X4');
  await s.page.clock.runFor(20_000);
  assert.equal(await s.view(), 'screenLogin');
  assert.equal(s.count('MarkOnboardingSeen'), 0, 'only finishing the slides marks them seen');
  assert.equal(s.count('AuthByCode'), 0);
});

const BAD_CODES = [
  { name: 'empty', code: '' },
  { name: 'lower case', code: 'k7m2p9x4' },
  { name: 'with a dash', code: 'K7M2-P9X4' },
  { name: 'with a space', code: 'K7M2 P9X4' },
  { name: '33 characters', code: 'A'.repeat(33) },
  { name: 'Cyrillic letters', code: 'КОД12345' },
  { name: 'markup', code: '<img src=x>' },
  { name: 'a number', code: 12345678 },
  { name: 'missing', code: undefined },
];

pageTest('codes by link that are not 1–32 of A–Z and 0–9 are ignored', async (open) => {
  const s = await emailPane(open);
  for (const bad of BAD_CODES) {
    await s.emit('deeplink:code', bad.code);
    await s.page.waitForTimeout(50);
    assert.equal(await s.value('inpCode'), '', bad.name);
    assert.equal(await s.visible('loginEmail'), true, `${bad.name}: the email tab stays`);
  }
  assert.ok(!(await loginText(s)).includes(DEEPLINK_INFO));
  // A good code after all of them still gets through.
  await s.emit('deeplink:code', 'Z9');
  await s.until(async () => (await s.value('inpCode')) === 'Z9', 'the good code');
  assert.equal(s.count('AuthByCode'), 0);
});

pageTest('a code by link while the dashboard is shown changes nothing', async (open) => {
  const s = await open({ handlers: { IsLinked: true } });
  await s.started();
  await s.waitForView('shell');
  await s.emit('deeplink:code', 'K7M2P9X4');
  await s.page.waitForTimeout(200);
  assert.equal(await s.view(), 'shell');
  assert.equal(await s.value('inpCode'), '');
  assert.equal(s.count('AuthByCode'), 0);
});
