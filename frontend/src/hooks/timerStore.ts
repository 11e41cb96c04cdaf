import { holdRegistration } from '../ports/registration';
import { initialTimerSnapshot } from '../ports/defaults';
import type { TimerPort, TimerSnapshot } from '../ports/types';
import { jsonEqual } from './steady';

/**
 * The page's one holder of the timer snapshot for a timer port: what the port
 * delivers and the replies of timer commands. Listens to the port only while
 * someone listens to it.
 */
export interface TimerSnapshotStore {
  get(): TimerSnapshot;
  /** Takes a snapshot (a command's reply) and tells every listener. */
  accept(snapshot: TimerSnapshot): void;
  subscribe(listener: (snapshot: TimerSnapshot) => void): () => void;
}

const stores = new WeakMap<TimerPort, TimerSnapshotStore>();

export function timerSnapshotStore(port: TimerPort): TimerSnapshotStore {
  let store = stores.get(port);
  if (!store) {
    store = createStore(port);
    stores.set(port, store);
  }
  return store;
}

function createStore(port: TimerPort): TimerSnapshotStore {
  let current = initialTimerSnapshot();
  const listeners = new Set<(snapshot: TimerSnapshot) => void>();
  let release: (() => void) | null = null;

  const accept = (snapshot: TimerSnapshot) => {
    // Every poll raises the revision; a snapshot that differs only there keeps
    // the held object and wakes nobody.
    if (jsonEqual(current, snapshot, 'revision')) return;
    current = snapshot;
    for (const listener of [...listeners]) listener(snapshot);
  };

  const listen = () => {
    let active = true;
    const unlisten = holdRegistration(port.subscribe((snapshot) => active && accept(snapshot)));
    return () => {
      // The port's first poll may still answer after this; it is dropped too.
      active = false;
      unlisten();
    };
  };

  return {
    get: () => current,
    accept,
    subscribe(listener) {
      listeners.add(listener);
      if (!release) release = listen();
      return () => {
        if (!listeners.delete(listener) || listeners.size > 0 || !release) return;
        release();
        release = null;
      };
    },
  };
}
