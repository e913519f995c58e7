// The page's bridge over a loopback WebSocket, for a browser beside the
// application (tests, a headless demo). The per-launch secret comes with
// the page's address and goes with the socket's.
(() => {
  'use strict';
  const secret = new URLSearchParams(location.search).get('secret') || '';
  const socket = new WebSocket(`ws://${location.host}/.tavro-bridge?secret=${encodeURIComponent(secret)}`);
  const listeners = new Map();
  const pending = new Map();
  const unsent = [];
  let nextId = 1;

  const send = (message) => {
    const text = JSON.stringify(message);
    if (socket.readyState === WebSocket.OPEN) socket.send(text);
    else unsent.push(text);
  };
  const request = (message) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      send({ id, ...message });
    });

  socket.addEventListener('open', () => {
    for (const text of unsent.splice(0)) socket.send(text);
  });
  socket.addEventListener('close', () => {
    for (const { reject } of pending.values()) reject(new Error('приложение закрыло соединение'));
    pending.clear();
  });
  socket.addEventListener('message', ({ data }) => {
    const message = JSON.parse(data);
    if ('event' in message) {
      for (const fn of listeners.get(message.event) || []) {
        try {
          fn(message.data);
        } catch (e) {
          console.error(e);
        }
      }
      return;
    }
    const waiter = pending.get(message.id);
    if (!waiter) return;
    pending.delete(message.id);
    if (message.ok) waiter.resolve(message.value);
    else waiter.reject(new Error(message.error));
  });

  window.tavro = Object.freeze({
    call: (name, ...args) => request({ call: String(name), args }),
    on: (event, fn) => {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(fn);
    },
    ready: () => request({ ready: true }),
    // A browser tab has no window of the application to move or hide.
    window: Object.freeze({
      minimise: async () => null,
      close: async () => null,
      drag: async () => null,
      copyText: (text) => navigator.clipboard.writeText(String(text)),
    }),
  });
})();
