// The page's bridge inside the application window. Calls, the ready signal
// and window operations go to the host as script messages; each message's
// reply is a promise. Events arrive through __deliver.
(() => {
  'use strict';
  const host = window.webkit.messageHandlers.tavro;
  const listeners = new Map();

  const post = (message) =>
    host.postMessage(message).catch((failure) => {
      throw new Error(typeof failure === 'string' ? failure : (failure && failure.message) || String(failure));
    });

  window.tavro = Object.freeze({
    call: (name, ...args) => post({ call: String(name), args }).then((json) => JSON.parse(json)),
    on: (event, fn) => {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(fn);
    },
    ready: () => post({ ready: true }),
    window: Object.freeze({
      minimise: () => post({ window: 'minimise' }),
      close: () => post({ window: 'close' }),
      drag: () => post({ window: 'drag' }),
      copyText: (text) => post({ window: 'copyText', text: String(text) }),
    }),
    __deliver: ({ event, data }) => {
      for (const fn of listeners.get(event) || []) {
        try {
          fn(data);
        } catch (e) {
          console.error(e);
        }
      }
    },
  });
})();
