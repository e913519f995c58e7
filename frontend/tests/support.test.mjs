// Support panel: the chat's polling, its bubbles and attachments, sending a
// message or a file, and the one-press problem report.
import assert from 'node:assert/strict';
import { useBrowser, pageTest, fail, pending, status, subscription, result } from './harness.mjs';

useBrowser();

async function support(open, options = {}) {
  const s = await open({ ...options, handlers: { IsLinked: true, ...(options.handlers ?? {}) } });
  await s.started();
  await s.waitForView('shell');
  await s.navTo('Поддержка');
  await s.waitForCall('SupportMessages');
  return s;
}

const message = (id, extra = {}) => ({
  id, direction: 'support', text: `сообщение ${id}`, file_kind: '', file_name: '', created_at: '2030-05-14T10:00:00', ...extra,
});

// A backend conversation: each poll gets the messages after its id.
const conversation = (messages) => (afterId) => messages.filter((m) => m.id > afterId);

// Each bubble as [side, text, attachment label or null].
const bubbles = (s) => s.page.evaluate(() => [...document.querySelectorAll('#chatList .chat-msg')].map((b) => [
  ['mine', 'theirs'].filter((side) => b.classList.contains(side)).join('+'),
  b.querySelector('.chat-msg-text')?.textContent ?? '',
  b.querySelector('.chat-file')?.textContent ?? null,
]));
const waitBubbles = (s, n) => s.until(async () => (await bubbles(s)).length === n, `${n} bubble(s)`);

const waitResult = (s, id, expected) => s.until(async () => (await result(s, id)) === expected, `#${id} "${expected}"`);

const disabled = (s, selector) => s.page.evaluate((sel) => document.querySelector(sel).disabled, selector);

// --- Polling -----------------------------------------------------------------

pageTest('the chat polls at once and every 5 s from the last id, only while its panel is shown', async (open) => {
  const messages = [message(1), message(2, { direction: 'user' })];
  const s = await support(open, { clock: true, handlers: { SupportMessages: conversation(messages) } });
  assert.deepEqual(s.calledWith('SupportMessages')[0], [0]);
  await waitBubbles(s, 2);
  assert.equal(await s.visible('chatEmpty'), false);

  messages.push(message(7));
  await s.page.clock.runFor(4_999);
  await s.flush();
  assert.equal(s.count('SupportMessages'), 1, 'nothing before 5 s');
  await s.page.clock.runFor(1);
  assert.deepEqual(await s.waitForCall('SupportMessages', 2), [2]);
  await waitBubbles(s, 3);

  await s.navTo('История');
  await s.page.clock.runFor(30_000);
  await s.flush();
  assert.equal(s.count('SupportMessages'), 2, 'no poll while another panel is shown');

  // Back on the panel: the poll goes on from the last id; nothing is drawn twice.
  await s.navTo('Поддержка');
  assert.deepEqual(await s.waitForCall('SupportMessages', 3), [7]);
  await s.page.clock.runFor(5_000);
  await s.waitForCall('SupportMessages', 4);
  await s.flush();
  assert.deepEqual((await bubbles(s)).map((b) => b[1]), ['сообщение 1', 'сообщение 2', 'сообщение 7']);
});

pageTest('showing the panel again while it is shown keeps one poll, and leaving stops it', async (open) => {
  const s = await support(open, { clock: true });
  await s.navTo('Поддержка');
  await s.page.clock.runFor(5_000);
  await s.waitForCall('SupportMessages', 2);
  await s.navTo('Настройки');
  await s.page.clock.runFor(20_000);
  await s.flush();
  assert.equal(s.count('SupportMessages'), 2);
});

pageTest('two polls that overlap draw each message once, whichever answer comes first', async (open) => {
  const answers = [pending(), pending()];
  let polls = 0;
  const s = await support(open, { clock: true, handlers: { SupportMessages: () => answers[polls++] ?? [] } });
  await s.page.clock.runFor(5_000);
  assert.deepEqual(await s.waitForCall('SupportMessages', 2), [0], 'the second poll asks from the same id');

  answers[1].resolve([message(1), message(2)]);
  await waitBubbles(s, 2);
  answers[0].resolve([message(1), message(2), message(3)]);
  await waitBubbles(s, 3);
  await s.page.clock.runFor(5_000);
  assert.deepEqual(await s.waitForCall('SupportMessages', 3), [3]);
  assert.deepEqual((await bubbles(s)).map((b) => b[1]), ['сообщение 1', 'сообщение 2', 'сообщение 3']);
});

pageTest('an empty conversation keeps the hint and hides the list; a failed poll shows nothing', async (open) => {
  const s = await support(open, { clock: true, handlers: { SupportMessages: [] } });
  assert.equal(await s.visible('chatEmpty'), true);
  assert.equal((await s.text('chatEmpty')).trim(), 'Напишите нам — ответ придёт сюда.');
  assert.equal(await s.visible('chatList'), false);

  s.handlers.SupportMessages = fail('не отправлено, проверьте связь');
  await s.page.clock.runFor(5_000);
  await s.waitForCall('SupportMessages', 2);
  await s.flush();
  assert.equal(await result(s, 'chatResult'), '');
  assert.equal(await s.visible('chatEmpty'), true);
});

// --- Bubbles -------------------------------------------------------------------

pageTest('own messages sit on the right, every other side on the left; texts stay plain text', async (open) => {
  const markup = '<img src=x onerror="document.title=\'hacked\'">';
  const s = await support(open, {
    handlers: {
      SupportMessages: [
        message(1, { direction: 'user', text: 'Привет' }),
        message(2, { direction: 'support', text: markup }),
        message(3, { direction: 'admin', text: 'строка 1\nстрока 2' }),
      ],
    },
  });
  await waitBubbles(s, 3);
  assert.deepEqual(await bubbles(s), [
    ['mine', 'Привет', null],
    ['theirs', markup, null],
    ['theirs', 'строка 1\nстрока 2', null],
  ]);
  assert.equal(await s.page.locator('#chatList img').count(), 0);
  const sides = await s.page.evaluate(() => [...document.querySelectorAll('#chatList .chat-msg')].map((b) => {
    const list = document.getElementById('chatList').getBoundingClientRect();
    const box = b.getBoundingClientRect();
    return box.right - list.right > -30 ? 'right' : box.left - list.left < 30 ? 'left' : 'middle';
  }));
  assert.deepEqual(sides, ['right', 'left', 'left']);
});

pageTest('the conversation scrolls to its newest message', async (open) => {
  const many = Array.from({ length: 20 }, (_, i) => message(i + 1));
  const s = await support(open, { handlers: { SupportMessages: conversation(many) } });
  await waitBubbles(s, 20);
  const gap = await s.page.evaluate(() => {
    const list = document.getElementById('chatList');
    return list.scrollHeight - list.clientHeight - list.scrollTop;
  });
  assert.ok(gap < 2, `the list is scrolled to its bottom (${gap} px left)`);
});

const ATTACHMENTS = [
  { kind: 'voice', name: 'voice.ogg', label: '🎤 Голосовое сообщение' },
  { kind: 'photo', name: 'photo.jpg', label: '🖼 Фото' },
  { kind: 'video', name: '', label: '🎬 Видео' },
  { kind: 'document', name: '  отчёт <1>.pdf ', label: '📎 отчёт <1>.pdf' },
  { kind: 'audio', name: '   ', label: '📎 Файл' },
  { kind: '', name: 'ignored.txt', label: null },
];

pageTest('attachments are labelled by their kind', async (open) => {
  const s = await support(open, {
    handlers: { SupportMessages: ATTACHMENTS.map((a, i) => message(i + 1, { text: '', file_kind: a.kind, file_name: a.name })) },
  });
  await waitBubbles(s, ATTACHMENTS.length);
  assert.deepEqual((await bubbles(s)).map((b) => b[2]), ATTACHMENTS.map((a) => a.label));
});

const OPEN_OUTCOMES = [
  { name: 'a success shows nothing', answer: null, shows: '' },
  { name: 'a failure shows its text', answer: fail('Файл слишком большой'), shows: 'err: Файл слишком большой' },
  { name: 'a failure without text shows the fallback', answer: fail('  '), shows: 'err: Не удалось открыть файл' },
];

for (const c of OPEN_OUTCOMES) {
  pageTest(`opening an attachment: "Загрузка…" while it runs; ${c.name}`, async (open) => {
    const opening = pending();
    const s = await support(open, {
      handlers: {
        SupportMessages: [message(41, { file_kind: 'document', file_name: 'лог.txt' }), message(42, { file_kind: 'photo', file_name: '' })],
        OpenSupportFile: opening,
      },
    });
    await waitBubbles(s, 2);
    const link = s.page.locator('#chatList .chat-file').first();
    await link.click();
    assert.deepEqual(await s.waitForCall('OpenSupportFile'), [41, 'лог.txt']);
    assert.equal(await link.textContent(), 'Загрузка…');
    assert.equal(await link.isDisabled(), true);
    await link.dispatchEvent('click');
    await s.flush();
    assert.equal(s.count('OpenSupportFile'), 1, 'a click on a disabled attachment makes no call');

    opening.resolve(c.answer);
    await s.until(async () => (await link.textContent()) === '📎 лог.txt', 'the label back');
    assert.equal(await link.isDisabled(), false);
    assert.equal(await result(s, 'chatResult'), c.shows);
  });
}

pageTest('an attachment without a name is opened with an empty name', async (open) => {
  const s = await support(open, {
    handlers: { SupportMessages: [message(9, { file_kind: 'photo', file_name: '' })], OpenSupportFile: null },
  });
  await waitBubbles(s, 1);
  await s.page.locator('#chatList .chat-file').click();
  assert.deepEqual(await s.waitForCall('OpenSupportFile'), [9, '']);
});

// --- Sending -------------------------------------------------------------------

pageTest('an empty or blank message is not sent; a message is sent trimmed', async (open) => {
  const s = await support(open, { handlers: { SendSupportMessage: null } });
  for (const blank of ['', '   ', ' \n\t ']) {
    await s.fill('chatText', blank);
    await s.click('chatSend');
  }
  await s.fill('chatText', '  Не подключается  \n');
  await s.click('chatSend');
  await s.waitForCall('SendSupportMessage');
  assert.deepEqual(s.calledWith('SendSupportMessage'), [['Не подключается']]);
});

pageTest('a sent message empties the field, clears an earlier failure and polls at once', async (open) => {
  const sending = pending();
  const messages = [];
  const s = await support(open, {
    clock: true,
    handlers: { SupportMessages: conversation(messages), SendSupportMessage: fail('Сообщение слишком длинное') },
  });
  await s.fill('chatText', 'Первое');
  await s.click('chatSend');
  await waitResult(s, 'chatResult', 'err: Сообщение слишком длинное');

  s.handlers.SendSupportMessage = () => {
    messages.push(message(5, { direction: 'user', text: 'Первое' }));
    return sending;
  };
  await s.click('chatSend');
  await s.waitForCall('SendSupportMessage', 2);
  assert.equal(await disabled(s, '#chatSend'), true);
  assert.equal(await result(s, 'chatResult'), '', 'cleared when the send starts');
  sending.resolve(null);
  assert.deepEqual(await s.waitForCall('SupportMessages', 2), [0], 'a poll without waiting for the timer');
  await waitBubbles(s, 1);
  assert.deepEqual(await bubbles(s), [['mine', 'Первое', null]]);
  assert.equal(await s.value('chatText'), '');
  assert.equal(await disabled(s, '#chatSend'), false);
});

const SEND_FAILURES = [
  { answer: fail('не отправлено, проверьте связь'), shows: 'err: не отправлено, проверьте связь' },
  { answer: fail(''), shows: 'err: Сообщение не отправлено' },
];

for (const c of SEND_FAILURES) {
  pageTest(`a failed send keeps the typed text and shows "${c.shows}"`, async (open) => {
    const s = await support(open, { handlers: { SendSupportMessage: c.answer } });
    await s.fill('chatText', 'Текст, который жалко потерять');
    await s.click('chatSend');
    await waitResult(s, 'chatResult', c.shows);
    assert.equal(await s.value('chatText'), 'Текст, который жалко потерять');
    assert.equal(await disabled(s, '#chatSend'), false);
    await s.flush();
    assert.equal(s.count('SupportMessages'), 1, 'no poll after a failure');
  });
}

// --- Attaching -----------------------------------------------------------------

pageTest('closing the file dialog without a choice shows nothing and sends nothing', async (open) => {
  const picking = pending();
  const s = await support(open, { handlers: { PickSupportFile: picking, SendSupportFile: null } });
  await s.click('chatAttach');
  await s.waitForCall('PickSupportFile');
  assert.equal(await disabled(s, '#chatAttach'), true);
  picking.resolve('');
  await s.until(async () => !(await disabled(s, '#chatAttach')), 'the button enabled again');
  await s.flush();
  assert.equal(s.count('SendSupportFile'), 0);
  assert.equal(s.count('SupportMessages'), 1);
  assert.equal(await result(s, 'chatResult'), '');
});

pageTest('a chosen file is sent and the chat polls at once', async (open) => {
  const messages = [];
  const s = await support(open, {
    clock: true,
    handlers: {
      SupportMessages: conversation(messages),
      PickSupportFile: '/home/user/Снимок экрана.png',
      SendSupportFile: () => { messages.push(message(3, { direction: 'user', text: '', file_kind: 'photo' })); },
    },
  });
  await s.click('chatAttach');
  assert.deepEqual(await s.waitForCall('SendSupportFile'), ['/home/user/Снимок экрана.png']);
  await waitBubbles(s, 1);
  assert.deepEqual(await bubbles(s), [['mine', '', '🖼 Фото']]);
  assert.equal(await result(s, 'chatResult'), '');
});

const ATTACH_FAILURES = [
  { name: 'the file dialog fails', pick: fail('Не удалось открыть окно выбора файла'), send: null, shows: 'err: Не удалось открыть окно выбора файла' },
  { name: 'the file is too large', pick: '/tmp/big.iso', send: fail('Файл больше 20 МБ'), shows: 'err: Файл больше 20 МБ' },
  { name: 'a failure without text', pick: '/tmp/a.txt', send: fail(''), shows: 'err: Файл не отправлен' },
];

for (const c of ATTACH_FAILURES) {
  pageTest(`attaching: ${c.name} shows "${c.shows}"`, async (open) => {
    const s = await support(open, { handlers: { PickSupportFile: c.pick, SendSupportFile: c.send } });
    await s.click('chatAttach');
    await waitResult(s, 'chatResult', c.shows);
    assert.equal(await disabled(s, '#chatAttach'), false);
    await s.flush();
    assert.equal(s.count('SupportMessages'), 1, 'no poll after a failure');
  });
}

// --- Problem report --------------------------------------------------------------

const REPORTS = [
  {
    name: 'no version, no subscription, tunnel down',
    handlers: { GetAppVersion: fail('нет'), GetSubscription: fail('Сервер временно недоступен. Попробуйте позже.') },
    sends: ['0.0.0', 'подписка: нет · VPN: disconnected', ''],
  },
  {
    name: 'an active subscription and a tunnel to its server',
    handlers: { GetVpnStatus: status('connected', { serverName: 'Германия' }) },
    sends: ['1.2.4', 'подписка: активна · VPN: connected', 'Германия'],
  },
  {
    name: 'an ended subscription: its server stands in for the tunnel\'s',
    handlers: { GetSubscription: subscription({ Active: false, Server: 'Финляндия' }), GetVpnStatus: status('error', { message: 'нет связи' }) },
    sends: ['1.2.4', 'подписка: нет · VPN: error', 'Финляндия'],
  },
];

for (const c of REPORTS) {
  pageTest(`the report with ${c.name}`, async (open) => {
    const s = await support(open, { handlers: { ...c.handlers, SendSupportReport: 'принято' } });
    await s.waitForCall('GetVpnStatus');
    await s.click('supportSubmit');
    assert.deepEqual(await s.waitForCall('SendSupportReport'), c.sends);
  });
}

pageTest('the report sends the true tunnel state while the screen still shows "connecting"', async (open) => {
  const s = await support(open, { clock: true, handlers: { GetVpnStatus: status('connecting'), SendSupportReport: null } });
  await s.waitForCall('GetVpnStatus');
  await s.emit('vpn:status', status('connected', { serverName: 'Польша' }));
  await s.waitForText('chipText', 'Подключение…');
  await s.click('supportSubmit');
  assert.deepEqual(await s.waitForCall('SendSupportReport'), ['1.2.4', 'подписка: активна · VPN: connected', 'Польша']);
});

pageTest('the report: the button waits for the call; success, then a failure, in the result box', async (open) => {
  const first = pending();
  const s = await support(open, { handlers: { SendSupportReport: first } });
  await s.click('supportSubmit');
  await s.waitForCall('SendSupportReport');
  assert.equal(await disabled(s, '#supportSubmit'), true);
  first.resolve('Отчёт принят');
  await waitResult(s, 'supportResult', 'ok: Лог отправлен — он уже у поддержки.');
  assert.equal(await disabled(s, '#supportSubmit'), false);

  s.handlers.SendSupportReport = fail('Не удалось отправить отчёт: нет связи');
  await s.click('supportSubmit');
  await waitResult(s, 'supportResult', 'err: Не удалось отправить отчёт: нет связи');
  assert.equal(await disabled(s, '#supportSubmit'), false);
  assert.equal(await result(s, 'chatResult'), '', 'the chat box is not the report\'s');
});
