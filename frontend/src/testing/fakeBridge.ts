// The one scriptable stand-in for `window.pelorineBridge`, used by the unit
// tests in-process and by the browser tests inside the page.
//
// `buildFakeBridge` must stay self-contained (no module-level references):
// the browser harness serialises its source into the page.
import type { PelorineBridge } from '../ports/bridge';

export interface RecordedCall {
  command: string;
  args: unknown;
  /** False when the command was invoked without an argument object. */
  withArgs: boolean;
}

export interface Delivery {
  event: string;
  payload: unknown;
  handlers: number;
}

/** Answers an invocation; a thrown value becomes the rejection. */
export type Responder = (args: unknown) => unknown;

export interface FakeBridgeOptions {
  label: string;
  /** Starting contents of the in-memory settings behind `store_settings_get`/`_set`. */
  settings?: Record<string, string>;
  /** Where targeted emits go besides the record (the browser harness routes them to other pages). */
  relay?: (label: string, event: string, payload: unknown) => Promise<void>;
}

export interface FakeControl {
  calls: RecordedCall[];
  emitted: { label: string; event: string; payload: unknown }[];
  delivered: Delivery[];
  /** How often the page closed its window. */
  closed: number;
  settings: Record<string, string>;
  version: string | null;
  /**
   * Answers later invocations of the command, only those whose arguments hold
   * every member of `match` when it is given. The newest matching rule wins.
   */
  respond(command: string, responder: Responder, match?: Record<string, unknown>): void;
  /** Data form of `respond`, for tests that cannot pass functions into the page. */
  reply(command: string, ok: boolean, value: unknown, match?: Record<string, unknown>): void;
  /** Holds the answers of later matching invocations until `release`. */
  hold(command: string, match?: Record<string, unknown>): void;
  /** Stops holding; already held calls stay held. */
  unhold(command: string): void;
  /** How many calls of the command wait for their answer. */
  heldCount(command?: string): number;
  /** Answers the oldest held call of the command (with the answer its rules give now). */
  release(command: string): Promise<void>;
  /** Delivers an event to the page's listeners; returns how many there were. */
  push(event: string, payload?: unknown): number;
  listenerCount(event: string): number;
  commands(): string[];
  callsOf(command: string): RecordedCall[];
}

export type FakeBridge = PelorineBridge & FakeControl;

export function buildFakeBridge(options: FakeBridgeOptions): FakeBridge {
  type Rule = { command: string; match?: Record<string, unknown>; answer: Responder };
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const rules: Rule[] = [];
  const holds: { command: string; match?: Record<string, unknown> }[] = [];
  const held: { command: string; settle: () => void }[] = [];
  const clone = <T>(value: T): T => (value === undefined ? value : JSON.parse(JSON.stringify(value)));
  const matches = (match: Record<string, unknown> | undefined, args: unknown) => {
    if (!match) return true;
    if (typeof args !== 'object' || args === null) return false;
    const given = args as Record<string, unknown>;
    return Object.keys(match).every((key) => JSON.stringify(given[key]) === JSON.stringify(match[key]));
  };
  const settingKey = (args: unknown) => String((args as { key?: unknown } | undefined)?.key);

  const control: FakeControl = {
    calls: [],
    emitted: [],
    delivered: [],
    closed: 0,
    settings: { ...(options.settings ?? {}) },
    version: '1.4.0',
    respond(command, answer, match) {
      rules.push({ command, match, answer });
    },
    reply(command, ok, value, match) {
      rules.push({
        command,
        match,
        answer: () => {
          if (!ok) throw clone(value);
          return clone(value);
        },
      });
    },
    hold(command, match) {
      holds.push({ command, match });
    },
    unhold(command) {
      for (let i = holds.length - 1; i >= 0; i -= 1) if (holds[i]!.command === command) holds.splice(i, 1);
    },
    heldCount: (command) => held.filter((h) => command === undefined || h.command === command).length,
    async release(command) {
      const index = held.findIndex((h) => h.command === command);
      if (index < 0) throw new Error(`no held call of ${command}`);
      const [call] = held.splice(index, 1);
      call!.settle();
      await Promise.resolve();
    },
    push(event, payload) {
      const set = handlers.get(event);
      const count = set ? set.size : 0;
      control.delivered.push({ event, payload, handlers: count });
      for (const handler of [...(set ?? [])]) handler(clone(payload));
      return count;
    },
    listenerCount: (event) => handlers.get(event)?.size ?? 0,
    commands: () => control.calls.map((c) => c.command),
    callsOf: (command) => control.calls.filter((c) => c.command === command),
  };

  // The store lives in memory unless a rule says otherwise: settings, and an empty today.
  control.respond('store_today_stats', () => ({ completedSessions: 0, focusedMinutes: 0, recentDays: [] }));

  control.respond('store_settings_get', (args) => control.settings[settingKey(args)] ?? null);
  control.respond('store_settings_set', (args) => {
    control.settings[settingKey(args)] = String((args as { value?: unknown }).value);
    return null;
  });

  const answer = (command: string, args: unknown): Promise<unknown> => {
    for (let i = rules.length - 1; i >= 0; i -= 1) {
      const rule = rules[i]!;
      if (rule.command !== command || !matches(rule.match, args)) continue;
      try {
        const out = rule.answer(args);
        // A promise from the test settles as the test says; plain values are copied like the shell's JSON.
        const thenable = typeof (out as { then?: unknown } | null)?.then === 'function';
        return Promise.resolve(thenable ? out : clone(out));
      } catch (error) {
        return Promise.reject(error);
      }
    }
    return Promise.resolve(null);
  };

  const bridge: PelorineBridge = {
    label: options.label,
    invoke(command: string, ...rest: [object?]) {
      const args = clone(rest[0]);
      control.calls.push({ command, args, withArgs: rest.length > 0 });
      if (holds.some((h) => h.command === command && matches(h.match, args))) {
        return new Promise((resolve, reject) => {
          held.push({ command, settle: () => answer(command, args).then(resolve, reject) });
        });
      }
      return answer(command, args);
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
      const sent = payload === undefined ? null : clone(payload);
      control.emitted.push({ label: target, event, payload: sent });
      if (options.relay) await options.relay(target, event, sent);
    },
    async closeWindow() {
      control.closed += 1;
    },
    async appVersion() {
      if (control.version === null) throw new Error('no version');
      return control.version;
    },
  };
  // One object: counters such as `closed` stay live for the test.
  return Object.assign(control, bridge) as FakeBridge;
}

/** A fake bridge for unit tests. */
export function createFakeBridge(label = 'capsule', settings?: Record<string, string>): FakeBridge {
  return buildFakeBridge({ label, settings });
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
