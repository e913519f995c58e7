'use strict';
// The application's page. It talks to the application only through
// window.tavro (served by each host as bridge.js): tavro.call(method, ...args)
// and the events registered with tavro.on. Texts that come from the
// application or the backend are always inserted as plain text.

/* ------------------------------------------------------------------ */
/* Helpers                                                             */
/* ------------------------------------------------------------------ */

const $ = (id) => document.getElementById(id);
const call = (name, ...args) => window.tavro.call(name, ...args);

// For calls whose outcome the page does not show.
function callQuietly(name, ...args) {
  call(name, ...args).catch(() => {});
}

// A failure as the page shows it: its message, else the failure as text.
function errorText(err) {
  return err && err.message ? err.message : String(err);
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function makeButton(id, className, label, onClick) {
  const button = el('button', className, label);
  button.id = id;
  button.addEventListener('click', onClick);
  return button;
}

// A result box: hidden until it gets 'ok' or 'err'.
function setResult(box, kind, text) {
  box.classList.remove('ok', 'err');
  box.classList.add(kind);
  box.textContent = text;
}

function clearResult(box) {
  box.classList.remove('ok', 'err');
  box.textContent = '';
}

// Enter in a field presses the form's button (a disabled button ignores it).
function submitOnEnter(field, button) {
  field.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') button.click();
  });
}

// Upper case, at most `max` characters, keeping the caret where it was.
function keepUpperCase(field, max = Infinity) {
  field.addEventListener('input', () => {
    const next = field.value.toUpperCase().slice(0, max);
    if (next === field.value) return;
    const caret = field.selectionStart;
    field.value = next;
    field.setSelectionRange(caret, caret);
  });
}

function wirePasswordToggle(field, button) {
  button.addEventListener('click', () => {
    const plain = field.type === 'password';
    field.type = plain ? 'text' : 'password';
    button.setAttribute('aria-pressed', String(plain));
  });
}

const twoDigits = (n) => String(n).padStart(2, '0');

const ICONS = {
  shieldCheck: '<svg class="ic" viewBox="0 0 24 24"><path d="M12 3l7 3v5c0 4.5-3 8.3-7 10-4-1.7-7-5.5-7-10V6z"/><path d="M8.8 12.2l2.2 2.2 4.3-4.4"/></svg>',
  plane: '<svg class="ic" viewBox="0 0 24 24"><path d="M21 3.5L10.4 13.6"/><path d="M21 3.5l-6.4 17-4.2-6.9-6.9-4.2z"/></svg>',
  power: '<svg class="ic" viewBox="0 0 24 24"><path d="M12 3v8"/><path d="M6.3 6.8a8 8 0 1 0 11.4 0"/></svg>',
  arrowDown: '<svg class="ic" viewBox="0 0 24 24"><path d="M12 4.5v15M6.5 14l5.5 5.5 5.5-5.5"/></svg>',
  gift: '<svg class="ic" viewBox="0 0 24 24"><rect x="3.5" y="8" width="17" height="4" rx="1"/><path d="M5 12v7.5a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V12"/><path d="M12 8v12.5"/><path d="M12 8H8.2a2.2 2.2 0 1 1 0-4.4C10.8 3.6 12 8 12 8zm0 0h3.8a2.2 2.2 0 1 0 0-4.4C13.2 3.6 12 8 12 8z"/></svg>',
  renew: '<svg class="ic" viewBox="0 0 24 24"><path d="M4 11.5a8 8 0 0 1 13.7-5.2L20 8.5"/><path d="M20 4v4.5h-4.5"/><path d="M20 12.5a8 8 0 0 1-13.7 5.2L4 15.5"/><path d="M4 20v-4.5h4.5"/></svg>',
  globe: '<svg class="ic" viewBox="0 0 24 24"><circle cx="12" cy="12" r="9"/><path d="M3 12h18"/><path d="M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9S9.5 5.6 12 3z"/></svg>',
  card: '<svg class="ic" viewBox="0 0 24 24"><rect x="3" y="5.5" width="18" height="13" rx="2"/><path d="M3 10h18"/><path d="M7 14.5h3.5"/></svg>',
  chat: '<svg class="ic" viewBox="0 0 24 24"><path d="M20.5 11.5a8 8 0 0 1-11.7 7.1L4 20l1.4-4.4a8 8 0 1 1 15.1-4.1z"/></svg>',
  clock: '<svg class="ic" viewBox="0 0 24 24"><circle cx="12" cy="12" r="9"/><path d="M12 7v5l3.2 2"/></svg>',
};

/* ------------------------------------------------------------------ */
/* Page-wide state                                                     */
/* ------------------------------------------------------------------ */

let sub = null;                 // last SubscriptionView, null before the first success
// Ad blocking starts as on: that is the service's default, and the switch
// must not show off until the service first answers.
let vpnStatus = { state: 'disconnected', serverName: '', message: '', exitIp: '', internetOk: null, adBlockEnabled: true };
let appVersion = '';
let pollTimer = null;

const SUBSCRIPTION_REFRESH_MS = 20000;
const UPDATE_CHECK_INTERVAL_MS = 30 * 60 * 1000;

/* ------------------------------------------------------------------ */
/* Theme                                                               */
/* ------------------------------------------------------------------ */

const THEME_ORDER = ['system', 'dark', 'light'];
const THEME_NAMES = { system: 'Системная', dark: 'Тёмная', light: 'Светлая' };
const systemPrefersDark = window.matchMedia('(prefers-color-scheme: dark)');

function themeSetting() {
  let stored = null;
  try {
    stored = localStorage.getItem('theme');
  } catch { /* storage unavailable: the default applies */ }
  return THEME_ORDER.includes(stored) ? stored : 'dark';
}

function storeTheme(setting) {
  try {
    localStorage.setItem('theme', setting);
  } catch { /* the choice then lasts until the page reloads */ }
}

function applyTheme() {
  const setting = themeSetting();
  const resolved = setting === 'system' ? (systemPrefersDark.matches ? 'dark' : 'light') : setting;
  document.documentElement.dataset.theme = resolved;
  $('themeLabel').textContent = THEME_NAMES[setting];
  fxKick();
}

function openThemeDialog() {
  openDialog(
    `<div class="dlg-title">Тема</div>
     <div class="sub">Системная следует за темой системы.</div>
     <div id="themeList" class="srv-list"></div>`,
    () => {
      $('themeList').append(...THEME_ORDER.map((setting) => {
        const row = el('button', 'srv');
        row.dataset.theme = setting;
        row.append(el('span', 'srv-name', THEME_NAMES[setting]), el('span', 'radio'));
        row.addEventListener('click', () => {
          storeTheme(setting);
          applyTheme();
          markThemeRows();
        });
        return row;
      }));
      markThemeRows();
    });
}

function markThemeRows() {
  const current = themeSetting();
  for (const row of $('themeList').children) {
    row.classList.toggle('sel', row.dataset.theme === current);
    row.setAttribute('aria-pressed', String(row.dataset.theme === current));
  }
}

/* ------------------------------------------------------------------ */
/* Views                                                               */
/* ------------------------------------------------------------------ */

const VIEWS = ['screenOnboarding', 'screenLogin', 'shell'];

function showView(id) {
  for (const view of VIEWS) $(view).hidden = view !== id;
  if (id !== 'screenOnboarding') clearTimeout(onbTimer);
  fxKick();
}

function showOnboarding() {
  showView('screenOnboarding');
  onbIndex = 0;
  onbRender();
}

function showLogin() {
  showView('screenLogin');
}

function showShell() {
  showView('shell');
}

/* ------------------------------------------------------------------ */
/* Start-up, sign-in continuation and the subscription loop            */
/* ------------------------------------------------------------------ */

async function init() {
  try {
    appVersion = await call('GetAppVersion');
    $('appVer').textContent = 'TAVRO ' + appVersion;
    $('settingsVer').textContent = 'TAVRO для Linux ' + appVersion;
  } catch { /* both lines keep "TAVRO" */ }

  try {
    if (await call('IsLinked')) await afterLogin();
    else if (codeFromLink || await call('IsOnboardingSeen')) showLogin();
    else showOnboarding();
  } catch {
    return; // the sign-in view stays on screen
  }

  try {
    vpnStatus = await call('GetVpnStatus');
    renderVpnStatus();
  } catch { /* the status keeps its initial look until the first event */ }

  checkUpdateQuietly();
  loadLoggingState();
}

async function afterLogin() {
  showShell();
  showPanel('home');
  await refreshSubscription();
  startPolling();
}

function startPolling() {
  stopPolling();
  pollTimer = setInterval(refreshSubscription, SUBSCRIPTION_REFRESH_MS);
}

function stopPolling() {
  clearInterval(pollTimer);
  pollTimer = null;
}

// Never rejects: an expired sign-in signs out and reloads, any other
// failure keeps what is drawn.
async function refreshSubscription() {
  let view;
  try {
    view = await call('GetSubscription');
  } catch (err) {
    if (errorText(err).includes('Сессия истекла')) await leaveAccount();
    return;
  }
  sub = view;
  renderSubscription();
}

/* ------------------------------------------------------------------ */
/* Panels                                                              */
/* ------------------------------------------------------------------ */

const panels = ['home', 'server', 'settings', 'promo', 'history', 'diagnostics', 'support'];
const panelId = (name) => 'panel' + name[0].toUpperCase() + name.slice(1);

function showPanel(name) {
  for (const panel of panels) $(panelId(panel)).hidden = panel !== name;
  for (const item of document.querySelectorAll('.nav-item[data-panel]')) {
    const active = item.dataset.panel === name;
    item.classList.toggle('active', active);
    if (active) item.setAttribute('aria-current', 'page');
    else item.removeAttribute('aria-current');
  }
  if (name === 'server') loadServers();
  if (name === 'settings') refreshAutostart();
  if (name === 'history') loadEvents();
  if (name === 'support') chatStart();
  else chatStop();
  $('content').scrollTop = 0;
  fxKick();
}

/* ------------------------------------------------------------------ */
/* Dialog host                                                         */
/* ------------------------------------------------------------------ */

let dialogMandatory = false;   // set only by a mandatory update: the backdrop then does nothing
let updateDialogOpen = false;

// content: a node, or markup made only of the page's own constant texts.
function openDialog(content, mount) {
  const box = $('dialogHost');
  if (typeof content === 'string') box.innerHTML = content;
  else box.replaceChildren(content);
  $('overlay').hidden = false;
  box.scrollTop = 0;
  if (mount) mount(box);
}

function closeDialog() {
  $('overlay').hidden = true;
  $('dialogHost').replaceChildren();
  dialogMandatory = false;
  updateDialogOpen = false;
}

/* ------------------------------------------------------------------ */
/* Onboarding                                                          */
/* ------------------------------------------------------------------ */

const ONB_SLIDE_MS = 6000;
const ONB_SLIDES = [
  {
    icon: ICONS.shieldCheck,
    title: 'Трафик виден только вам',
    text: 'TAVRO шифрует соединение до сервера. Провайдер и владелец Wi-Fi видят факт подключения, но не то, что вы открываете.',
  },
  {
    icon: ICONS.plane,
    title: 'Вход — по коду из бота',
    text: 'Мы откроем бота в Telegram, он пришлёт восьмизначный код. Вернитесь в приложение — код подставится сам. Если Telegram нет, можно завести вход по почте.',
  },
  {
    icon: ICONS.power,
    title: 'Дальше — одна кнопка',
    text: 'Подписка, сервер и устройства живут в настройках, а на главном экране только «Подключиться». Часть трафика — российские сайты — идёт напрямую, чтобы банки и госуслуги работали как обычно.',
  },
];

let onbIndex = 0;
let onbTimer = null;

function onbRender() {
  const slide = ONB_SLIDES[onbIndex];
  $('onbIcon').innerHTML = slide.icon;
  $('onbTitle').textContent = slide.title;
  $('onbText').textContent = slide.text;
  $('onbCta').textContent = onbIndex === ONB_SLIDES.length - 1 ? 'Начать' : 'Войти в аккаунт';

  // Fresh bar elements restart the current bar's fill animation from empty.
  $('onbBars').replaceChildren(...ONB_SLIDES.map((_, i) => {
    const bar = el('div', 'onb-bar');
    if (i < onbIndex) bar.classList.add('done');
    if (i === onbIndex) bar.classList.add('current');
    bar.append(el('div', 'onb-fill'));
    return bar;
  }));

  // The timer, not the animation, turns the slide: it still turns with animations off.
  clearTimeout(onbTimer);
  onbTimer = setTimeout(onbNext, ONB_SLIDE_MS);
}

function onbNext() {
  if (onbIndex < ONB_SLIDES.length - 1) {
    onbIndex += 1;
    onbRender();
  } else {
    onbDone();
  }
}

function onbPrev() {
  if (onbIndex === 0) return;
  onbIndex -= 1;
  onbRender();
}

function onbDone() {
  clearTimeout(onbTimer);
  callQuietly('MarkOnboardingSeen');
  showLogin();
}

/* ------------------------------------------------------------------ */
/* Sign-in                                                             */
/* ------------------------------------------------------------------ */

let isRegister = false;
let codeFromLink = false;   // a link filled the code field: start-up shows the sign-in view

function selectLoginTab(mode) {
  for (const tab of document.querySelectorAll('#screenLogin .tab')) {
    const active = tab.dataset.mode === mode;
    tab.classList.toggle('active', active);
    tab.setAttribute('aria-selected', String(active));
  }
  $('loginTelegram').hidden = mode !== 'telegram';
  $('loginEmail').hidden = mode !== 'email';
}

function onSubmitCodeClick() {
  const code = $('inpCode').value.trim().toUpperCase();
  if (code) submitCode(code);
}

async function submitCode(code) {
  const button = $('btnSubmitCode');
  $('errTelegram').textContent = '';
  $('infoTelegram').textContent = '';
  button.disabled = true;
  let signedIn = false;
  try {
    await call('AuthByCode', code);
    signedIn = true;
  } catch {
    $('errTelegram').textContent = 'Неверный или просроченный код';
  }
  button.disabled = false;
  if (signedIn) await afterLogin();
}

// A sign-in link only fills the code in: any web page can open such a link,
// and signing in by it without the user's word could sign the user into
// someone else's account.
function onDeepLinkCode(code) {
  if (!$('shell').hidden) return;
  if (typeof code !== 'string' || !/^[A-Z0-9]{1,32}$/.test(code)) return;
  codeFromLink = true;
  if ($('screenLogin').hidden) showLogin();
  selectLoginTab('telegram');
  $('inpCode').value = code;
  $('errTelegram').textContent = '';
  $('infoTelegram').textContent = 'Код получен по ссылке — проверьте его и нажмите «Войти по коду».';
  $('btnSubmitCode').focus();
}

function toggleRegister() {
  isRegister = !isRegister;
  $('emailTitle').textContent = isRegister ? 'Регистрация' : 'Вход по email';
  $('emailSub').hidden = !isRegister;
  $('btnEmailSubmit').textContent = isRegister ? 'Зарегистрироваться' : 'Войти';
  $('btnToggleRegister').textContent = isRegister ? 'Уже есть аккаунт? Войти' : 'Нет аккаунта? Зарегистрироваться';
  $('errEmail').textContent = '';
  $('infoEmail').textContent = '';
}

async function submitEmail() {
  const email = $('inpEmail').value.trim();
  const password = $('inpPassword').value.trim();
  if (!email || !password) return;
  const button = $('btnEmailSubmit');
  const registering = isRegister;
  $('errEmail').textContent = '';
  $('infoEmail').textContent = '';
  button.disabled = true;
  let signedIn = false;
  if (registering) {
    try {
      const message = await call('Register', email, password);
      $('infoEmail').textContent = message || 'Проверьте почту для подтверждения';
    } catch {
      $('errEmail').textContent = 'Не удалось зарегистрироваться — проверьте email и пароль (от 8 символов)';
    }
  } else {
    try {
      await call('Login', email, password);
      signedIn = true;
    } catch {
      $('errEmail').textContent = 'Неверный email/пароль, либо почта не подтверждена';
    }
  }
  button.disabled = false;
  if (signedIn) await afterLogin();
}

// Forgot password: request a code, set a new password, done. Each step
// replaces the dialog's content; a step whose dialog was closed meanwhile
// goes no further.

function openForgotDialog() {
  openDialog(
    `<div class="dlg-title">Сброс пароля</div>
     <div class="sub">Пришлём код на указанный email</div>
     <input id="fpEmail" class="input" type="email" placeholder="Email" spellcheck="false" aria-label="Email">
     <div id="fpError" class="error" role="alert"></div>
     <button id="fpSubmit1" class="btn-primary">Прислать код</button>`,
    () => {
      const button = $('fpSubmit1');
      submitOnEnter($('fpEmail'), button);
      button.addEventListener('click', async () => {
        const email = $('fpEmail').value.trim();
        if (!email) return;
        button.disabled = true;
        try {
          await call('ForgotPassword', email);
        } catch { /* the reply is the same whatever the server did */ }
        if (button.isConnected) openResetStep();
      });
      $('fpEmail').focus();
    });
}

function openResetStep() {
  openDialog(
    `<div class="dlg-title">Введите код</div>
     <div class="sub">Код из письма и новый пароль</div>
     <input id="fpCode" class="input code" maxlength="8" placeholder="Код" autocomplete="off" spellcheck="false" aria-label="Код">
     <input id="fpPassword" class="input" type="password" placeholder="Новый пароль" autocomplete="new-password" aria-label="Новый пароль">
     <input id="fpConfirm" class="input" type="password" placeholder="Повторите пароль" autocomplete="new-password" aria-label="Повторите пароль">
     <div id="fpError" class="error" role="alert"></div>
     <button id="fpSubmit2" class="btn-primary">Сохранить</button>`,
    () => {
      const button = $('fpSubmit2');
      keepUpperCase($('fpCode'), 8);
      for (const id of ['fpCode', 'fpPassword', 'fpConfirm']) submitOnEnter($(id), button);
      button.addEventListener('click', async () => {
        const code = $('fpCode').value.trim().toUpperCase();
        const password = $('fpPassword').value;   // passwords exactly as typed
        if (password !== $('fpConfirm').value) {
          $('fpError').textContent = 'Пароли не совпадают';
          return;
        }
        $('fpError').textContent = '';
        button.disabled = true;
        try {
          await call('ResetPassword', code, password);
          if (button.isConnected) openResetDone();
        } catch (err) {
          $('fpError').textContent = errorText(err);
        }
        button.disabled = false;
      });
      $('fpCode').focus();
    });
}

function openResetDone() {
  openDialog(
    `<div class="dlg-title">Пароль обновлён</div>
     <div class="info">Войдите с новым паролем.</div>
     <button id="fpDone" class="btn-primary">Готово</button>`,
    () => {
      $('fpDone').addEventListener('click', closeDialog);
      $('fpDone').focus();
    });
}

/* ------------------------------------------------------------------ */
/* Home: tunnel status                                                 */
/* ------------------------------------------------------------------ */

const VPN_UI = {
  disconnected: { cls: 'st-off', chip: 'Не подключено', cta: 'Подключиться', sub: 'Трафик не зашифрован' },
  connecting: { cls: 'st-conn', chip: 'Подключение…', cta: 'Подключение', sub: 'Устанавливаем туннель' },
  connected: { cls: 'st-on', chip: 'Подключено', cta: 'Подключено', sub: 'Нажмите, чтобы отключить' },
  error: { cls: 'st-err', chip: 'Ошибка подключения', cta: 'Ошибка', sub: 'Нажмите, чтобы повторить' },
};
const STATE_CLASSES = Object.values(VPN_UI).map((ui) => ui.cls);

// A fast tunnel comes up within a fraction of a second; "connecting" stays
// on screen at least this long so that the press is visibly confirmed.
const MIN_CONNECTING_MS = 900;

let shownState = 'disconnected';
let connectingSince = 0;
let holdTimer = null;

function trueState() {
  return vpnStatus.state || 'disconnected';
}

function cancelHold() {
  clearTimeout(holdTimer);
  holdTimer = null;
}

// The state the screen shows. Only the display is held back; vpnStatus
// always keeps the true state.
function displayState() {
  const state = trueState();
  if (state === shownState) return shownState;
  if (state === 'connecting') {
    connectingSince = performance.now();
    shownState = 'connecting';
    return shownState;
  }
  if (state === 'connected' && shownState === 'connecting') {
    const remainder = MIN_CONNECTING_MS - (performance.now() - connectingSince);
    if (remainder > 0) {
      if (!holdTimer) {
        holdTimer = setTimeout(() => {
          holdTimer = null;
          shownState = trueState();
          renderVpnStatus();
        }, remainder);
      }
      return shownState;
    }
  }
  // Shown at once; a pending delayed update could bring back a state that is no longer true.
  cancelHold();
  shownState = state;
  return shownState;
}

function renderVpnStatus() {
  const state = displayState();
  const ui = Object.hasOwn(VPN_UI, state) ? VPN_UI[state] : VPN_UI.disconnected;
  const shell = $('shell');
  shell.classList.remove(...STATE_CLASSES);
  shell.classList.add(ui.cls);
  $('chipText').textContent = ui.chip;
  $('ctaText').textContent = ui.cta;
  $('subText').textContent = ui.sub;

  // A kill-switch hold asks the user to choose; it replaces the error box
  // rather than adding a second red box about the same event.
  const hold = Boolean(vpnStatus.killSwitchHold);
  $('killSwitchHold').hidden = !hold;
  if (hold) {
    $('chipText').textContent = 'Трафик заблокирован';
    setConnError('');
  } else if (state === 'error' && vpnStatus.message) {
    setConnError(vpnStatus.message);
  }

  // The service applies these settings, so its word is the only source.
  $('chkKillSwitch').checked = Boolean(vpnStatus.killSwitchEnabled);
  $('chkAdBlock').checked = Boolean(vpnStatus.adBlockEnabled);

  // The address the internet sees, once the service has probed it.
  const exitIp = state === 'connected' ? String(vpnStatus.exitIp || '') : '';
  $('exitIp').textContent = exitIp;
  $('exitAddr').hidden = !exitIp;

  $('sectConnection').hidden = state !== 'connected';
  if (state === 'connected') $('speedTestBox').hidden = false;
  else resetSpeedTest();

  fxKick();
}

function onVpnStatus(status) {
  vpnStatus = status;
  renderVpnStatus();
  if (trueState() !== 'error') setConnError('');
}

async function onConnectClick() {
  const state = trueState();
  if (state === 'connected' || state === 'connecting') {
    callQuietly('Disconnect');
    return;
  }
  setConnError('');
  // Without the service, Connect installs it behind the system's password
  // prompt; say so, or the prompt would look like it came from nowhere.
  let preparing = false;
  try {
    if (!(await call('IsServiceReady'))) {
      $('ctaText').textContent = 'Настраиваем…';
      $('subText').textContent = 'Разрешите доступ в окне системы';
      preparing = true;
    }
  } catch { /* no answer: connect anyway */ }
  await connect();
  if (preparing) renderVpnStatus();
}

async function connect() {
  try {
    await call('Connect');
  } catch (err) {
    setConnError(errorText(err));
  }
}

function setConnError(text) {
  const box = $('connError');
  box.replaceChildren();
  box.hidden = !text;
  if (!text) return;
  box.append(
    el('span', 'conn-err-text', text),
    makeButton('connErrDiag', 'btn-sec', 'Проверить соединение', () => {
      showPanel('diagnostics');
      runDiagnostics();
    }));
}

/* ------------------------------------------------------------------ */
/* Home: speed test                                                    */
/* ------------------------------------------------------------------ */

const SPEED_HINT = 'Разовый замер через текущее подключение';
let speedRun = 0;   // bumped on every start and reset; an outdated result is dropped

function resetSpeedTest() {
  speedRun += 1;
  $('speedTestBox').hidden = true;
  $('speedTestResult').hidden = true;
  $('speedTestResult').replaceChildren();
  $('speedHint').textContent = SPEED_HINT;
  $('btnSpeedTest').textContent = 'Запустить';
  $('btnSpeedTest').disabled = false;
}

async function runSpeedTest() {
  const run = ++speedRun;
  const button = $('btnSpeedTest');
  const result = $('speedTestResult');
  button.disabled = true;
  button.textContent = 'Измеряем…';
  result.hidden = true;

  let mbps = null;
  try {
    mbps = Number(await call('SpeedTest'));
  } catch { /* shown below */ }
  if (run !== speedRun) return;

  result.replaceChildren();
  result.classList.toggle('failed', mbps === null);
  if (mbps === null) {
    result.textContent = 'Не удалось измерить';
    button.textContent = 'Запустить';
  } else {
    const arrow = el('span', 'speed-arrow');
    arrow.innerHTML = ICONS.arrowDown;
    result.append(arrow, el('span', 'speed-num', mbps.toFixed(1)), el('span', 'speed-unit', 'Мбит/с'));
    const now = new Date();
    $('speedHint').textContent = 'Замер завершён · ' + twoDigits(now.getHours()) + ':' + twoDigits(now.getMinutes());
    button.textContent = 'Повторить';
  }
  result.hidden = false;
  button.disabled = false;
}

/* ------------------------------------------------------------------ */
/* Home: subscription                                                  */
/* ------------------------------------------------------------------ */

function subscriptionEnding() {
  return Boolean(sub && sub.Active && sub.DateWarn && typeof sub.DaysLeft === 'number');
}

function expiryTitle(daysLeft) {
  if (daysLeft === 0) return 'Подписка заканчивается сегодня';
  if (daysLeft === 1) return 'Подписка заканчивается завтра';
  return 'Подписка скоро закончится — осталось ' + daysLeft + ' дн.';
}

function renderSubscription() {
  const server = sub.Server || '';
  $('navServer').textContent = server;
  $('navServer').title = server;
  const values = { subServer: server, subTariff: sub.Tariff, subTrafficText: sub.TrafficText, subDateText: sub.DateText };
  for (const [id, value] of Object.entries(values)) $(id).textContent = value || '—';

  // Colours instead of progress bars.
  $('subTrafficText').classList.toggle('bad', Boolean(sub.TrafficWarn));
  $('subDateText').classList.toggle('good', Boolean(sub.Active && !sub.DateWarn));
  $('subDateText').classList.toggle('bad', Boolean(sub.DateWarn));

  const ending = subscriptionEnding();
  $('expiryBanner').hidden = !ending;
  if (ending) $('expiryTitle').textContent = expiryTitle(sub.DaysLeft);

  renderSubActions();
  renderEmailGate();
}

// The row is rebuilt only when what it offers changes, so a refresh does
// not undo a trial request under way or wipe its error line.
let subActionsKind = '';

function renderSubActions() {
  let kind = '';
  if (sub && !subscriptionEnding()) kind = sub.Active ? 'renew' : sub.CanRequestTrial ? 'buy+trial' : 'buy';
  if (kind === subActionsKind) return;
  subActionsKind = kind;

  const row = $('subActions');
  row.replaceChildren();
  row.hidden = !kind;
  if (kind === 'renew') {
    row.append(makeButton('btnRenew', 'btn-outline narrow', 'Продлить', openBotForBuy));
  } else if (kind) {
    row.append(makeButton('btnBuy', 'btn-primary narrow-btn', 'Купить подписку', openBotForBuy));
    if (kind === 'buy+trial') {
      const error = el('div', 'error trial-error');
      error.id = 'trialError';
      error.hidden = true;
      row.append(makeButton('btnTrial', 'btn-outline narrow', 'Получить доступ в Telegram', requestTrial), error);
    }
  }
}

function openBotForBuy() {
  callQuietly('OpenBotForBuyOrExtend');
}

async function requestTrial() {
  const button = $('btnTrial');
  const error = $('trialError');
  button.disabled = true;
  button.textContent = 'Подождите…';
  error.hidden = true;
  try {
    await call('RequestTrial');
    await refreshSubscription();
  } catch (err) {
    error.textContent = errorText(err);
    error.hidden = false;
  }
  button.disabled = false;
  button.textContent = 'Получить доступ в Telegram';
}

/* ------------------------------------------------------------------ */
/* Home: the connect button's canvas effect                            */
/* ------------------------------------------------------------------ */

// Radii in CSS pixels from the canvas centre, periods in milliseconds.
const R_BUTTON = 82;
const R_RING = 94;
const R_OUT = 112;
const P_ARC_CW = { connected: 4400, connecting: 370 };
const P_ARC_CCW = { connected: 7200, connecting: 600 };
const P_RADAR = { connected: 7200, connecting: 600 };
const P_BREATH = 2600;
const BURST_MS = 760;
const TAU = 2 * Math.PI;

const fxCanvas = $('connectFx');
const fxCtx = fxCanvas.getContext('2d');
const reducedMotion = window.matchMedia('(prefers-reduced-motion: reduce)');
let fxSize = 240;          // CSS pixels
let fxScale = 1;           // backing-store pixels per CSS pixel
let burstStart = null;
let fxPrevState = 'disconnected';
let fxFrame = 0;           // pending animation frame, 0 when the loop rests

function fxResize() {
  fxSize = fxCanvas.clientWidth || 240;
  const pixels = Math.round(fxSize * window.devicePixelRatio);
  fxCanvas.width = pixels;
  fxCanvas.height = pixels;
  fxScale = pixels / fxSize;
}

// "#rrggbb" or "#rgb" with an opacity; any other colour is used as it is.
function withAlpha(colour, alpha) {
  let hex = colour.replace('#', '');
  if (hex.length === 3) hex = hex.replace(/./g, '$&$&');
  if (!/^[0-9a-f]{6}$/i.test(hex)) return colour;
  const n = parseInt(hex, 16);
  return `rgba(${n >> 16},${(n >> 8) & 255},${n & 255},${alpha})`;
}

function fxCircle(radius, colour, alpha, width, from = 0, to = TAU) {
  const c = fxSize / 2;
  fxCtx.globalAlpha = alpha;
  fxCtx.strokeStyle = colour;
  fxCtx.lineWidth = width;
  fxCtx.beginPath();
  fxCtx.arc(c, c, radius, from, to);
  fxCtx.stroke();
}

// One function of time draws every layer, so their phases stay in step
// whenever the loop stops and starts again.
function drawConnectFx(t) {
  const ctx = fxCtx;
  const c = fxSize / 2;
  const state = shownState;
  ctx.setTransform(fxScale, 0, 0, fxScale, 0, 0);
  ctx.globalAlpha = 1;
  ctx.clearRect(0, 0, fxSize, fxSize);
  ctx.lineCap = 'round';

  const tokens = getComputedStyle(document.documentElement);
  const token = (name, fallback) => tokens.getPropertyValue(name).trim() || fallback;
  const accent = token('--accent', '#7C4DFF');
  const error = token('--error', '#EF4444');
  const outline = token('--outline', '#2C2739');
  const accent2 = token('--accent-2', '#9D7BFF');
  const tone = { connected: accent, error, connecting: accent2 }[state] || outline;
  const moving = state === 'connected' || state === 'connecting';

  if (reducedMotion.matches) {
    fxCircle(R_RING, tone, 1, 1);
    return;
  }

  const breath = 0.5 - 0.5 * Math.cos(TAU * (t % P_BREATH) / P_BREATH);

  if (state === 'connected') {
    const radius = R_OUT * (0.94 + 0.06 * breath);
    const glow = ctx.createRadialGradient(c, c, 0, c, c, radius);
    glow.addColorStop(0, withAlpha(accent, 0.16 + 0.10 * breath));
    glow.addColorStop(1, withAlpha(accent, 0));
    ctx.globalAlpha = 1;
    ctx.fillStyle = glow;
    ctx.beginPath();
    ctx.arc(c, c, radius, 0, TAU);
    ctx.fill();
  }

  if (moving) {
    const p = (t % P_RADAR[state]) / P_RADAR[state];
    const e = 1 - (1 - p) ** 2;
    fxCircle(R_RING + (R_OUT - R_RING) * e, tone, 0.45 * (1 - p), 9 - 5.9 * e);
  }

  if (state === 'error') fxCircle(R_RING, error, 0.18 + 0.30 * breath, 2.2);

  fxCircle(R_RING, tone, moving ? 0.35 : 1, 1);

  if (moving) {
    const cw = TAU * (t % P_ARC_CW[state]) / P_ARC_CW[state];
    fxCircle(R_RING, tone, 1, 2.6, cw, cw + TAU * 72 / 360);
    const ccw = -TAU * (t % P_ARC_CCW[state]) / P_ARC_CCW[state];
    fxCircle(R_RING - 8, tone, 0.45, 1.6, ccw, ccw + TAU * 34 / 360);
  }

  if (burstStart !== null) {
    const b = (t - burstStart) / BURST_MS;
    if (b >= 1) {
      burstStart = null;
    } else {
      const e = 1 - (1 - b) ** 3;
      fxCircle(R_BUTTON + (R_OUT - R_BUTTON) * e, accent, 0.5 * (1 - b), 3);
    }
  }
}

function fxMoves() {
  if (reducedMotion.matches) return false;
  return ['connected', 'connecting', 'error'].includes(shownState) || burstStart !== null;
}

function fxOnScreen() {
  return document.visibilityState === 'visible' && fxCanvas.getClientRects().length > 0;
}

function fxLoop(t) {
  fxFrame = 0;
  // A burst marks a real connecting-to-connected change only.
  if (shownState === 'connected' && fxPrevState === 'connecting') burstStart = t;
  fxPrevState = shownState;
  drawConnectFx(t);
  // Frames are asked for only while something moves on screen: an idle or
  // hidden window costs nothing.
  if (fxMoves() && fxOnScreen()) fxFrame = requestAnimationFrame(fxLoop);
}

// (Re)starts the loop after a change of state, theme, size or visibility;
// a resting loop draws one frame and stops again.
function fxKick() {
  if (fxFrame || !fxOnScreen()) return;
  // A change that happened while the effect was off screen gets no burst later.
  fxPrevState = shownState;
  fxFrame = requestAnimationFrame(fxLoop);
}

/* ------------------------------------------------------------------ */
/* Servers                                                             */
/* ------------------------------------------------------------------ */

let serverCooldownFull = 0;     // full pause after a change, from the last list; 0 when unknown
let serverCooldownTimer = null;
let serverChanging = false;     // a change is under way: other row clicks wait for its outcome

const serversCard = () => $('serversCard');
const serverRows = () => $('serversList').querySelectorAll('.srv');

function setServerRowsDisabled(disabled) {
  for (const row of serverRows()) {
    row.classList.toggle('disabled', disabled);
    row.disabled = disabled;
  }
}

function setServerSubLine(row, text) {
  const line = row.querySelector('.srv-city');
  line.textContent = text;
  line.hidden = !text;
}

function removeServerChangeError() {
  $('serverChangeError')?.remove();
}

async function loadServers() {
  const list = $('serversList');
  list.replaceChildren(el('div', 'loading', 'Загрузка…'));
  let view;
  try {
    view = await call('GetServers');
  } catch (err) {
    list.replaceChildren(el('div', 'diag-empty', errorText(err)));
    return;
  }
  serverCooldownFull = view.cooldown > 0 ? view.cooldown : 0;
  const servers = view.servers || [];
  if (!servers.length) {
    list.replaceChildren(el('div', 'diag-empty', 'Нет доступных серверов'));
    return;
  }
  const current = sub ? sub.Server : null;
  list.replaceChildren(...servers.map((server) => serverRow(server, server.name === current)));
  for (const server of servers) if (server.host) measureLatency(server);
  if (view.retryAfter > 0) startServerCooldown(view.retryAfter, serverCooldownFull);
}

function serverRow(server, current) {
  const row = el('button', 'srv');
  row.dataset.id = server.id;
  const text = el('span', 'srv-text');
  text.append(el('span', 'srv-name', server.name), el('span', 'srv-city'));
  const ping = el('span', 'srv-ping');
  ping.id = 'ping-' + server.id;
  row.append(text, ping, el('span', 'radio'));
  setServerSubLine(row, current ? 'Текущий' : '');
  if (current) {
    row.classList.add('sel');
    row.setAttribute('aria-pressed', 'true');
  }
  // A reloaded list stays inert while an earlier countdown still runs.
  if (serverCooldownTimer) {
    row.classList.add('disabled');
    row.disabled = true;
  }
  row.addEventListener('click', () => changeServer(row, server.id));
  return row;
}

function latencyClass(ms) {
  if (ms < 100) return 'good';
  return ms < 250 ? 'mid' : 'bad';
}

async function measureLatency(server) {
  const cell = $('ping-' + server.id);
  let ms;
  try {
    ms = Number(await call('PingServer', server.host, server.port));
  } catch {
    return; // the value stays empty
  }
  if (!cell.isConnected) return;
  cell.classList.remove('good', 'mid', 'bad');
  if (ms < 0) {
    cell.textContent = '—';
  } else {
    cell.textContent = ms + ' мс';
    cell.classList.add(latencyClass(ms));
  }
}

async function changeServer(row, id) {
  if (row.classList.contains('sel') || serverChanging) return;
  serverChanging = true;
  setServerSubLine(row, 'Меняем…');
  let outcome;
  try {
    outcome = await call('ChangeServer', id);
  } catch (err) {
    serverChanging = false;
    setServerSubLine(row, '');
    removeServerChangeError();
    const box = el('div', 'result err srv-error', errorText(err));
    box.id = 'serverChangeError';
    serversCard().after(box);
    return;
  }
  if (!outcome?.ok) {
    // Refused for the cooldown: the countdown says how long.
    serverChanging = false;
    setServerSubLine(row, '');
    startServerCooldown(Number(outcome?.retryAfter) || 0, serverCooldownFull);
    return;
  }
  await refreshSubscription();
  await loadServers();
  serverChanging = false;
  // A backend that sends no remainder after a change: the pause has just begun.
  if (serverCooldownFull > 0 && !serverCooldownTimer) startServerCooldown(serverCooldownFull, serverCooldownFull);
}

function cooldownText(seconds) {
  const left = Math.max(0, seconds);
  return Math.floor(left / 60) + ':' + twoDigits(left % 60);
}

function stopServerCooldown() {
  clearInterval(serverCooldownTimer);
  serverCooldownTimer = null;
  $('serverCooldown')?.remove();
}

// The bar is measured against the full pause when it is known, so a refusal
// late in the pause starts part-full rather than empty.
function startServerCooldown(remaining, full) {
  const total = full > 0 ? full : remaining;
  stopServerCooldown();
  removeServerChangeError();

  const note = el('div', 'cooldown-note');
  note.id = 'serverCooldownNote';
  const fill = el('div', 'cooldown-fill');
  fill.id = 'serverCooldownFill';
  const track = el('div', 'cooldown-track');
  track.append(fill);
  const box = el('div', 'cooldown');
  box.id = 'serverCooldown';
  box.append(note, track);

  let left = remaining;
  const draw = () => {
    const done = (total - left) / Math.max(1, total);
    fill.style.width = Math.min(1, Math.max(0, done)) * 100 + '%';
    note.textContent = 'Смена возможна через ' + cooldownText(left);
  };
  draw();   // before insertion: the first width is not animated
  serversCard().after(box);
  setServerRowsDisabled(true);

  serverCooldownTimer = setInterval(() => {
    left -= 1;
    if (left > 0) {
      draw();
      return;
    }
    stopServerCooldown();
    setServerRowsDisabled(false);
  }, 1000);
}

/* ------------------------------------------------------------------ */
/* Settings and updates                                                */
/* ------------------------------------------------------------------ */

// The kill switch and ad blocking are the service's settings: a change it
// did not take is undone on screen and reported in the home error box.
async function onKillSwitchChange() {
  const box = $('chkKillSwitch');
  const on = box.checked;
  try {
    await call('SetKillSwitch', on);
  } catch (err) {
    box.checked = !on;
    setConnError('Не удалось изменить настройку: ' + errorText(err));
  }
}

// Turning ad blocking off reconnects the tunnel; the switch waits for it.
async function onAdBlockChange() {
  const box = $('chkAdBlock');
  const on = box.checked;
  box.disabled = true;
  try {
    await call('SetAdBlock', on);
  } catch (err) {
    box.checked = !on;
    setConnError('Не удалось изменить настройку: ' + errorText(err));
  }
  box.disabled = false;
}

function onAutostartChange() {
  callQuietly('SetAutostart', $('chkAutostart').checked);
}

// The entry can be removed outside the program, so each visit asks again.
async function refreshAutostart() {
  let on = false;
  try {
    on = Boolean(await call('IsAutostartEnabled'));
  } catch { /* shown off */ }
  $('chkAutostart').checked = on;
}

async function onLoggingChange() {
  const box = $('chkLogging');
  const on = box.checked;
  try {
    await call('SetLoggingEnabled', on);
  } catch {
    box.checked = !on;
  }
}

async function loadLoggingState() {
  try {
    $('chkLogging').checked = Boolean(await call('IsLoggingEnabled'));
  } catch { /* stays off */ }
}

// A success shows only through the status: connecting, then connected.
async function refreshConfig() {
  const row = $('rowRefreshConfig');
  $('refreshConfigError')?.remove();
  row.disabled = true;
  try {
    await call('ForceRefreshConfig');
  } catch (err) {
    const line = el('div', 'error row-error', errorText(err));
    line.id = 'refreshConfigError';
    row.after(line);
  }
  row.disabled = false;
}

// The same check as the schedule's, asked of the version files now.
async function checkUpdateNow() {
  const row = $('rowUpdate');
  const result = $('updateResult');
  row.disabled = true;
  result.textContent = 'Проверяем…';
  try {
    const info = await call('CheckUpdateNow');
    result.textContent = info ? '' : 'Последняя версия';
    if (info) showUpdateDialog(info);
  } catch {
    result.textContent = 'Не удалось проверить';
  }
  row.disabled = false;
}

function openLogsFolder() {
  callQuietly('OpenLogsFolder');
}

// Fails when the call fails; the background callers stay silent.
async function checkUpdate() {
  if (updateDialogOpen) return;
  const info = await call('CheckUpdate');
  if (info) showUpdateDialog(info);
}

function checkUpdateQuietly() {
  checkUpdate().catch(() => {});
}

function onUpdateProgress(fraction) {
  const button = $('updGo');
  if (button) button.textContent = 'Загрузка… ' + Math.round(fraction * 100) + '%';
}

/* ------------------------------------------------------------------ */
/* Diagnostics                                                         */
/* ------------------------------------------------------------------ */

// The check returns every step at once; the screen reveals them one by one.
const DIAG_STEP_MS = 350;
let diagRunId = 0;     // bumped on every run; an older run's answer or reveal stops
let diagTimer = null;

function diagStepRow(step, index) {
  const row = el('div', 'step');
  row.append(el('span', 'st-ic', String(index + 1)), el('span', 'step-t', step.label), el('span', 'step-s', '—'));
  return row;
}

function setStepState(row, state, text) {
  row.classList.remove('run', 'done', 'fail');
  row.classList.add(state);
  row.querySelector('.step-s').textContent = text;
}

function finishDiagnostics() {
  $('diagRun').disabled = false;
  $('diagRun').textContent = 'Запустить диагностику';
}

async function runDiagnostics() {
  const run = ++diagRunId;
  clearTimeout(diagTimer);
  const card = $('diagSteps');
  $('diagRun').disabled = true;
  $('diagRun').textContent = 'Проверка…';
  card.replaceChildren(el('div', 'diag-empty', 'Проверяем…'));

  let steps;
  try {
    steps = await call('RunDiagnostics');
  } catch (err) {
    if (run !== diagRunId) return;
    card.replaceChildren(el('div', 'diag-empty', errorText(err)));
    finishDiagnostics();
    return;
  }
  if (run !== diagRunId) return;
  steps = steps || [];
  const rows = steps.map(diagStepRow);
  card.replaceChildren(...rows);
  if (!rows.length) {
    finishDiagnostics();
    return;
  }

  let current = 0;
  setStepState(rows[0], 'run', 'Проверяем…');
  const tick = () => {
    const step = steps[current];
    const ok = step.state === 'ok';
    setStepState(rows[current], ok ? 'done' : 'fail', step.detail || (ok ? 'OK' : 'Ошибка'));
    current += 1;
    if (current < rows.length) {
      setStepState(rows[current], 'run', 'Проверяем…');
      diagTimer = setTimeout(tick, DIAG_STEP_MS);
    } else {
      finishDiagnostics();
    }
  };
  diagTimer = setTimeout(tick, DIAG_STEP_MS);
}

/* ------------------------------------------------------------------ */
/* History                                                             */
/* ------------------------------------------------------------------ */

// The backend gives the page only the label: the first pattern that
// matches it picks the icon.
const EV_ICONS = [
  { pattern: /промокод/iu, icon: 'gift', accent: true },
  { pattern: /продлен/iu, icon: 'renew' },
  { pattern: /сервер|конфиг/iu, icon: 'globe' },
  { pattern: /покупк|куплен|подписк/iu, icon: 'card' },
  { pattern: /отч[её]т|поддержк/iu, icon: 'chat' },
];
const EV_ICON_OTHER = { icon: 'clock' };

function eventIcon(label) {
  return EV_ICONS.find((entry) => entry.pattern.test(label)) || EV_ICON_OTHER;
}

function eventRow(event) {
  const label = String(event.label ?? '');
  const choice = eventIcon(label);
  const icon = el('span', choice.accent ? 'ev-ic p' : 'ev-ic');
  icon.dataset.icon = choice.icon;
  icon.innerHTML = ICONS[choice.icon];
  const body = el('div', 'ev-body');
  body.append(el('div', 'ev-t', label));
  if (event.subtitle) body.append(el('div', 'ev-d', event.subtitle));
  const row = el('div', 'ev');
  row.append(icon, body, el('span', 'ev-date', event.time ?? ''));
  return row;
}

async function loadEvents() {
  const list = $('eventsList');
  list.replaceChildren(el('div', 'loading', 'Загрузка…'));
  let events;
  try {
    events = await call('GetEvents');
  } catch (err) {
    list.replaceChildren(el('div', 'diag-empty', errorText(err)));
    return;
  }
  if (!events || !events.length) {
    list.replaceChildren(el('div', 'diag-empty', 'Пока пусто'));
    return;
  }
  list.replaceChildren(...events.map(eventRow));
}

/* ------------------------------------------------------------------ */
/* Support chat                                                        */
/* ------------------------------------------------------------------ */

// Support's answers are also announced by a notification, but those can be
// switched off, so the open conversation asks for news itself.
const CHAT_POLL_MS = 5000;
let chatLastId = 0;     // greatest message id drawn; only grows until a reload
let chatTimer = null;

// The application's own wording is shown unchanged; the fallback only
// stands in for a failure without any text.
function chatErrText(err, fallback) {
  const text = typeof err?.message === 'string' ? err.message : err == null ? '' : String(err);
  return text.trim() || fallback;
}

function chatStart() {
  if (chatTimer) return;
  chatPoll();
  chatTimer = setInterval(chatPoll, CHAT_POLL_MS);
}

function chatStop() {
  clearInterval(chatTimer);
  chatTimer = null;
}

// Polls may overlap and bring the same messages: whatever is not newer than
// what is drawn when an answer arrives is skipped.
async function chatPoll() {
  let messages;
  try {
    messages = await call('SupportMessages', chatLastId);
  } catch {
    return; // a blink of the network is not worth a red box over the conversation
  }
  if (!Array.isArray(messages) || !messages.length) return;
  const drawn = chatLastId;
  const fresh = messages.filter((message) => Number(message.id) > drawn);
  if (!fresh.length) return;
  const list = $('chatList');
  list.append(...fresh.map(chatBubble));
  chatLastId = Math.max(drawn, ...fresh.map((message) => Number(message.id)));
  list.hidden = false;
  $('chatEmpty').hidden = true;
  list.scrollTop = list.scrollHeight;
}

function attachmentLabel(kind, name) {
  if (kind === 'voice') return '🎤 Голосовое сообщение';
  if (kind === 'photo') return '🖼 Фото';
  if (kind === 'video') return '🎬 Видео';
  return '📎 ' + (String(name ?? '').trim() || 'Файл');
}

function chatBubble(message) {
  const bubble = el('div', 'chat-msg ' + (message.direction === 'user' ? 'mine' : 'theirs'));
  if (message.text) bubble.append(el('div', 'chat-msg-text', String(message.text)));
  if (message.file_kind) bubble.append(attachmentButton(message));
  return bubble;
}

// The file lives at the backend: the application downloads it and opens it
// with its program.
function attachmentButton(message) {
  const label = attachmentLabel(message.file_kind, message.file_name);
  const button = el('button', 'chat-file link', label);
  button.addEventListener('click', async () => {
    if (button.disabled) return;
    button.disabled = true;
    button.textContent = 'Загрузка…';
    try {
      await call('OpenSupportFile', message.id, message.file_name || '');
    } catch (err) {
      setResult($('chatResult'), 'err', chatErrText(err, 'Не удалось открыть файл'));
    }
    button.textContent = label;
    button.disabled = false;
  });
  return button;
}

async function chatSend() {
  const field = $('chatText');
  const text = field.value.trim();
  if (!text) return;
  const button = $('chatSend');
  button.disabled = true;
  clearResult($('chatResult'));
  try {
    await call('SendSupportMessage', text);
    field.value = '';   // only after a success: a failed message stays to be sent again
    chatPoll();
  } catch (err) {
    setResult($('chatResult'), 'err', chatErrText(err, 'Сообщение не отправлено'));
  }
  button.disabled = false;
}

// The page cannot reach the file system: the application asks for the file.
async function chatAttach() {
  const button = $('chatAttach');
  button.disabled = true;
  clearResult($('chatResult'));
  try {
    const path = await call('PickSupportFile');
    if (path) {
      await call('SendSupportFile', path);
      chatPoll();
    }
  } catch (err) {
    setResult($('chatResult'), 'err', chatErrText(err, 'Файл не отправлен'));
  }
  button.disabled = false;
}

// The report carries the true tunnel state, not the one on screen.
async function sendSupportReport() {
  const button = $('supportSubmit');
  button.disabled = true;
  const statusText = 'подписка: ' + (sub && sub.Active ? 'активна' : 'нет') + ' · VPN: ' + trueState();
  const server = vpnStatus.serverName || sub?.Server || '';
  try {
    await call('SendSupportReport', appVersion || '0.0.0', statusText, server);
    setResult($('supportResult'), 'ok', 'Лог отправлен — он уже у поддержки.');
  } catch (err) {
    setResult($('supportResult'), 'err', errorText(err));
  }
  button.disabled = false;
}

/* ------------------------------------------------------------------ */
/* Promo code                                                          */
/* ------------------------------------------------------------------ */

async function applyPromo() {
  const code = $('promoCode').value.trim().toUpperCase();
  if (!code) return;
  const button = $('promoSubmit');
  const result = $('promoResult');
  button.disabled = true;
  clearResult(result);
  try {
    setResult(result, 'ok', String(await call('ApplyPromo', code) ?? ''));
  } catch (err) {
    setResult(result, 'err', errorText(err));
  }
  button.disabled = false;
}

/* ------------------------------------------------------------------ */
/* Account: devices, invitation, sign-out                              */
/* ------------------------------------------------------------------ */

const REVOKE_CURRENT_QUESTION = 'Это устройство. После отвязки VPN перестанет работать, '
  + 'а чтобы вернуться, понадобится новый код из бота.\n\nОтвязать?';
const SIGN_OUT_QUESTION = 'Выйти из аккаунта?\n\nVPN на этом компьютере перестанет '
  + 'работать. Чтобы вернуться, понадобится новый код из Telegram-бота.';

// Logout reports nothing; the reloaded page starts over on the sign-in view.
async function leaveAccount() {
  stopPolling();
  try {
    await call('Logout');
  } catch { /* the reload follows in any case */ }
  location.reload();
}

// Only a new code from the bot undoes this, and the item sits among harmless ones.
function signOut() {
  if (window.confirm(SIGN_OUT_QUESTION)) leaveAccount();
}

// The backend's times are UTC without a zone mark.
function fmtDeviceDate(text) {
  if (!text) return '';
  const raw = String(text);
  const date = new Date(raw.endsWith('Z') ? raw : raw + 'Z');
  if (Number.isNaN(date.getTime())) return raw;
  return date.toLocaleDateString('ru-RU') + ' ' + twoDigits(date.getHours()) + ':' + twoDigits(date.getMinutes());
}

// Devices linked by versions before 1.2 send neither version: only the date shows.
function deviceSubtitle(device) {
  const parts = [];
  if (device.system_version) parts.push(device.system_version);
  if (device.app_version) parts.push('TAVRO ' + device.app_version);
  const lastUsed = fmtDeviceDate(device.last_used_at);
  const created = fmtDeviceDate(device.created_at);
  if (lastUsed) parts.push('был в сети ' + lastUsed);
  else if (created) parts.push('добавлено ' + created);
  return parts.join(' · ');
}

function openDevicesDialog() {
  openDialog(
    `<div class="dlg-title">Устройства</div>
     <div class="sub">Все устройства, привязанные к аккаунту. Отвязанное устройство выйдет из аккаунта.</div>
     <div id="devList" class="dev-list"><div class="loading">Загрузка…</div></div>
     <div id="devOthers" class="dev-others"></div>`,
    loadDevices);
}

// Handlers keep the elements of their own dialog: once it is closed or
// replaced, late answers land in detached nodes and change nothing on screen.
async function loadDevices() {
  const list = $('devList');
  const others = $('devOthers');
  let devices;
  try {
    devices = await call('GetDevices');
  } catch (err) {
    list.replaceChildren(el('div', 'error dev-line', errorText(err)));
    return;
  }
  if (!devices || !devices.length) {
    list.replaceChildren(el('div', 'diag-empty', 'Пока пусто'));
    return;
  }
  const dialog = { list, others, error: null };
  list.replaceChildren(...devices.map((device) => deviceRow(device, dialog)));
  if (devices.some((device) => !device.current)) {
    others.append(makeButton('devRevokeOthers', 'btn-outline', 'Отвязать все, кроме этого',
      (e) => revokeOtherDevices(e.currentTarget, dialog)));
  }
}

function deviceRow(device, dialog) {
  const name = el('div', 'device-line');
  name.append(el('span', 'device-name', String(device.label ?? '')));
  if (device.current) name.append(el('span', 'device-current', 'это устройство'));
  const text = el('div', 'device-text');
  text.append(name, el('div', 'device-sub', deviceSubtitle(device)));
  const row = el('div', 'device-row');
  row.classList.toggle('current', Boolean(device.current));
  const button = el('button', 'btn-sec', 'Отвязать');
  button.addEventListener('click', () => revokeDevice(device, row, button, dialog));
  row.append(text, button);
  return row;
}

const otherDeviceRows = (list) => list.querySelectorAll('.device-row:not(.current)');

async function revokeDevice(device, row, button, dialog) {
  if (device.current && !window.confirm(REVOKE_CURRENT_QUESTION)) return;
  button.disabled = true;
  button.textContent = '…';
  try {
    await call('RevokeDevice', device.id);
  } catch (err) {
    button.disabled = false;
    button.textContent = 'Отвязать';
    dialog.error?.remove();
    dialog.error = el('div', 'error dev-line', errorText(err));
    dialog.error.id = 'devErr';
    dialog.list.after(dialog.error);
    return;
  }
  if (device.current) {
    await leaveAccount();
    return;
  }
  row.remove();
  if (!otherDeviceRows(dialog.list).length) dialog.others.replaceChildren();
}

// This device stays signed in, so no sign-out follows.
async function revokeOtherDevices(button, dialog) {
  button.disabled = true;
  button.textContent = '…';
  try {
    await call('RevokeOtherDevices');
  } catch (err) {
    button.disabled = false;
    button.textContent = 'Отвязать все, кроме этого';
    dialog.others.querySelector('.dev-line')?.remove();
    dialog.others.append(el('div', 'error dev-line', errorText(err)));
    return;
  }
  for (const row of otherDeviceRows(dialog.list)) row.remove();
  dialog.others.replaceChildren();
}

async function openInviteDialog() {
  let link;
  try {
    link = String(await call('GetReferralLink') ?? '');
  } catch (err) {
    openDialog(
      `<div class="dlg-title">Пригласить друга</div>
       <div class="sub"></div>
       <button id="invClose" class="btn-primary">Понятно</button>`,
      (box) => {
        box.querySelector('.sub').textContent = errorText(err);
        $('invClose').addEventListener('click', closeDialog);
      });
    return;
  }
  openDialog(
    `<div class="dlg-title">Пригласить друга</div>
     <div class="sub">+7 дней подписки за каждого друга, который придёт по вашей ссылке.</div>
     <input id="invLink" class="input inv-link" readonly spellcheck="false" aria-label="Ссылка-приглашение">
     <div id="invCopied" class="info" hidden>Скопировано</div>
     <button id="invCopy" class="btn-primary">Скопировать ссылку</button>
     <button id="invShare" class="btn-outline">Поделиться в Telegram</button>`,
    () => {
      $('invLink').value = link;
      const copied = $('invCopied');
      $('invCopy').addEventListener('click', () => {
        window.tavro.window.copyText(link).catch(() => {});
        copied.hidden = false;
      });
      $('invShare').addEventListener('click', () => callQuietly('OpenTelegramShare', link));
    });
}

/* ------------------------------------------------------------------ */
/* Screens not built yet                                               */
/* ------------------------------------------------------------------ */
// Each entry point below is already called from its place on the page;
// its body comes with its screen.

function renderEmailGate() {}           // blocking layer while the account has no verified e-mail
function showUpdateDialog(info) {}      // offer of a new version: download, then install

/* ------------------------------------------------------------------ */
/* Wiring and start                                                    */
/* ------------------------------------------------------------------ */

function wireWindow() {
  $('titlebar').addEventListener('mousedown', (e) => {
    if (e.button === 0 && !e.target.closest('button')) window.tavro.window.drag().catch(() => {});
  });
  $('btnMinimize').addEventListener('click', () => window.tavro.window.minimise().catch(() => {}));
  $('btnCloseWin').addEventListener('click', () => window.tavro.window.close().catch(() => {}));

  $('overlay').addEventListener('click', (e) => {
    if (e.target === e.currentTarget && !dialogMandatory) closeDialog();
  });

  systemPrefersDark.addEventListener('change', () => {
    if (themeSetting() === 'system') applyTheme();
  });
  reducedMotion.addEventListener('change', fxKick);
  document.addEventListener('visibilitychange', fxKick);
  window.addEventListener('resize', () => {
    fxResize();
    fxKick();
  });
}

function wireOnboarding() {
  $('onbFwd').addEventListener('click', onbNext);
  $('onbBack').addEventListener('click', onbPrev);
  $('onbSkip').addEventListener('click', onbDone);
  $('onbCta').addEventListener('click', onbDone);
}

function wireLogin() {
  for (const tab of document.querySelectorAll('#screenLogin .tab')) {
    tab.addEventListener('click', () => selectLoginTab(tab.dataset.mode));
  }
  $('btnGetCode').addEventListener('click', () => callQuietly('OpenBotForCode'));
  keepUpperCase($('inpCode'), 8);
  $('btnSubmitCode').addEventListener('click', onSubmitCodeClick);
  submitOnEnter($('inpCode'), $('btnSubmitCode'));

  wirePasswordToggle($('inpPassword'), $('btnTogglePw'));
  $('btnEmailSubmit').addEventListener('click', submitEmail);
  submitOnEnter($('inpEmail'), $('btnEmailSubmit'));
  submitOnEnter($('inpPassword'), $('btnEmailSubmit'));
  $('btnToggleRegister').addEventListener('click', toggleRegister);
  $('btnForgot').addEventListener('click', openForgotDialog);
}

function wireShell() {
  for (const item of document.querySelectorAll('.nav-item[data-panel]')) {
    item.addEventListener('click', () => showPanel(item.dataset.panel));
  }
  $('btnDevices').addEventListener('click', openDevicesDialog);
  $('btnInvite').addEventListener('click', openInviteDialog);
  $('btnLogout').addEventListener('click', signOut);

  $('btnConnect').addEventListener('click', onConnectClick);
  $('btnKshConnect').addEventListener('click', () => {
    setConnError('');
    connect();
  });
  $('btnKshOff').addEventListener('click', () => callQuietly('Disconnect'));
  $('btnSpeedTest').addEventListener('click', runSpeedTest);
  $('btnExtend').addEventListener('click', openBotForBuy);

  $('chkKillSwitch').addEventListener('change', onKillSwitchChange);
  $('chkAdBlock').addEventListener('change', onAdBlockChange);
  $('chkAutostart').addEventListener('change', onAutostartChange);
  $('chkLogging').addEventListener('change', onLoggingChange);
  $('rowTheme').addEventListener('click', openThemeDialog);
  $('rowRefreshConfig').addEventListener('click', refreshConfig);
  $('rowUpdate').addEventListener('click', checkUpdateNow);
  $('btnServersBot').addEventListener('click', () => callQuietly('OpenBotForChangeServer'));
  $('diagRun').addEventListener('click', runDiagnostics);
  $('btnOpenLogs').addEventListener('click', openLogsFolder);

  $('chatSend').addEventListener('click', chatSend);
  $('chatAttach').addEventListener('click', chatAttach);
  $('supportSubmit').addEventListener('click', sendSupportReport);
  keepUpperCase($('promoCode'));
  $('promoSubmit').addEventListener('click', applyPromo);
  submitOnEnter($('promoCode'), $('promoSubmit'));
}

applyTheme();
fxResize();
wireWindow();
wireOnboarding();
wireLogin();
wireShell();

window.tavro.on('vpn:status', onVpnStatus);
window.tavro.on('window:shown', checkUpdateQuietly);
window.tavro.on('notify:server', refreshSubscription);
window.tavro.on('deeplink:code', onDeepLinkCode);
window.tavro.on('deeplink:linked', refreshSubscription);
window.tavro.on('update:progress', onUpdateProgress);
window.tavro.ready();

setInterval(checkUpdateQuietly, UPDATE_CHECK_INTERVAL_MS);
document.addEventListener('DOMContentLoaded', init);
