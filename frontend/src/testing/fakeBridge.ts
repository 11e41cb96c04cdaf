// A scriptable stand-in for `window.pelorineBridge`, for unit tests.
import type { PelorineBridge } from '../ports/bridge';

export interface RecordedCall {
  command: string;
  args: unknown;
  /** False when the command was invoked without an argument object. */
  withArgs: boolean;
}

type Responder = (args: unknown) => unknown;

export interface FakeBridge extends PelorineBridge {
  calls: RecordedCall[];
  emitted: { label: string; event: string; payload: unknown }[];
  /** Answers every later invocation of the command; a thrown value becomes the rejection. */
  respond(command: string, responder: Responder): void;
  /** Delivers an event to the page's listeners. */
  push(event: string, payload?: unknown): void;
  listenerCount(event: string): number;
  commands(): string[];
  version: () => Promise<string>;
  onEmit?: (label: string, event: string, payload: unknown) => void;
}

export function createFakeBridge(label = 'capsule'): FakeBridge {
  const responders = new Map<string, Responder>();
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const fake: FakeBridge = {
    label,
    calls: [],
    emitted: [],
    respond(command, responder) {
      responders.set(command, responder);
    },
    push(event, payload) {
      for (const handler of [...(handlers.get(event) ?? [])]) handler(payload);
    },
    listenerCount: (event) => handlers.get(event)?.size ?? 0,
    commands: () => fake.calls.map((c) => c.command),
    version: async () => '1.4.0',
    invoke(command: string, ...rest: [object?]) {
      fake.calls.push({ command, args: rest[0], withArgs: rest.length > 0 });
      const responder = responders.get(command);
      if (!responder) return Promise.resolve(null);
      try {
        return Promise.resolve(responder(rest[0]));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    async listen(event, handler) {
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      const wrapped = (payload: unknown) => handler(payload);
      set.add(wrapped);
      return () => {
        set.delete(wrapped);
      };
    },
    async emitTo(target, event, payload) {
      fake.emitted.push({ label: target, event, payload });
      fake.onEmit?.(target, event, payload);
    },
    async closeWindow() {},
    appVersion: () => fake.version(),
  };
  return fake;
}

/** A promise whose settlement the test controls. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets pending promise callbacks run. */
export const flush = async (rounds = 5) => {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
};
