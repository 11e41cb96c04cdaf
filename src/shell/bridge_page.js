(() => {
  'use strict';
  // The shell replaces each quoted placeholder below with a JSON string literal.
  const LABEL = '%LABEL%';
  const VERSION = '%VERSION%';
  const HANDLER = '%HANDLER%';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[HANDLER];
  // Messages and replies cross as JSON text, so member order and values
  // arrive exactly as written.
  const send = (message) => {
    if (!handler) return Promise.reject('native bridge unavailable');
    let text;
    try {
      text = JSON.stringify(message);
    } catch (error) {
      return Promise.reject(String(error));
    }
    return handler.postMessage(text).then((replyText) => {
      const reply = typeof replyText === 'string' ? JSON.parse(replyText) : null;
      if (reply && reply.ok === true) return reply.value;
      throw reply && 'error' in reply ? reply.error : 'native bridge gave no answer';
    });
  };
  const listeners = new Map();
  // The events of one main-loop turn arrive in one call, as JSON text of
  // [[event, payload], ...] in emission order. Listeners are looked up per
  // event, so one added by an earlier event's listener receives the later ones.
  const deliver = (batchText) => {
    let batch;
    try {
      batch = JSON.parse(batchText);
    } catch {
      return;
    }
    if (!Array.isArray(batch)) return;
    for (const entry of batch) {
      if (!Array.isArray(entry) || typeof entry[0] !== 'string') continue;
      const set = listeners.get(entry[0]);
      if (!set || set.size === 0) continue;
      for (const fn of Array.from(set)) {
        try {
          fn(entry[1]);
        } catch (error) {
          setTimeout(() => {
            throw error;
          });
        }
      }
    }
  };
  Object.defineProperty(window, '__pelorineDeliver', { value: deliver });
  const bridge = Object.freeze({
    label: LABEL,
    invoke(command, args) {
      return send({ op: 'invoke', name: command, args: args === undefined ? {} : args });
    },
    listen(event, handlerFn) {
      if (typeof event !== 'string' || typeof handlerFn !== 'function') {
        return Promise.reject('listen needs an event name and a handler');
      }
      let set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
      }
      const entry = (payload) => handlerFn(payload);
      set.add(entry);
      return Promise.resolve(() => {
        set.delete(entry);
      });
    },
    emitTo(label, event, payload) {
      return send({ op: 'emit_to', target: label, event, payload: payload === undefined ? null : payload }).then(() => undefined);
    },
    closeWindow() {
      return send({ op: 'close_window' }).then(() => undefined);
    },
    appVersion() {
      return Promise.resolve(VERSION);
    },
  });
  Object.defineProperty(window, 'pelorineBridge', { value: bridge, enumerable: true });
})();
