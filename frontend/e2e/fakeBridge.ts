// A fake of the shell's bridge object, installed before any page script runs.
// It records commands, answers scripted replies, delivers pushed events and
// routes targeted emits through the test harness to the page with that label.

export interface RecordedCall {
  command: string;
  args?: unknown;
  withArgs: boolean;
}

export interface Delivery {
  event: string;
  payload: unknown;
  handlers: number;
}

export interface FakeControl {
  calls: RecordedCall[];
  emits: { label: string; event: string; payload: unknown }[];
  delivered: Delivery[];
  violations: string[];
  reply(command: string, ok: boolean, value: unknown): void;
  deliver(event: string, payload: unknown): number;
}

declare global {
  interface Window {
    __fakeBridge: FakeControl;
    __fakeBridgeRelay(label: string, event: string, payload: unknown): Promise<void>;
  }
}

/** Runs in the page (serialised by Playwright); keep it self-contained. */
export function installFakeBridge(label: string): void {
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const replies = new Map<string, { ok: boolean; value: unknown }>();
  const clone = <T>(value: T): T => (value === undefined ? value : JSON.parse(JSON.stringify(value)));
  const control: FakeControl = {
    calls: [],
    emits: [],
    delivered: [],
    violations: [],
    reply(command, ok, value) {
      replies.set(command, { ok, value });
    },
    deliver(event, payload) {
      const set = handlers.get(event);
      const count = set ? set.size : 0;
      control.delivered.push({ event, payload, handlers: count });
      for (const handler of [...(set ?? [])]) handler(clone(payload));
      return count;
    },
  };
  const bridge = Object.freeze({
    label,
    invoke(command: string, ...rest: [object?]) {
      control.calls.push({ command, args: clone(rest[0]), withArgs: rest.length > 0 });
      const reply = replies.get(command);
      if (!reply) return Promise.resolve(null);
      return reply.ok ? Promise.resolve(clone(reply.value)) : Promise.reject(clone(reply.value));
    },
    listen(event: string, handler: (payload: unknown) => void) {
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      const wrapped = (payload: unknown) => handler(payload);
      set.add(wrapped);
      return Promise.resolve(() => {
        set.delete(wrapped);
      });
    },
    emitTo(target: string, event: string, payload?: unknown) {
      const sent = payload === undefined ? null : clone(payload);
      control.emits.push({ label: target, event, payload: sent });
      return window.__fakeBridgeRelay(target, event, sent).then(() => undefined);
    },
    closeWindow: () => Promise.resolve(),
    appVersion: () => Promise.resolve('1.4.0'),
  });
  Object.defineProperty(window, 'pelorineBridge', { value: bridge, writable: false, configurable: false });
  Object.defineProperty(window, '__fakeBridge', { value: control });
  document.addEventListener('securitypolicyviolation', (e) => {
    control.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
}
