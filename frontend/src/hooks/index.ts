// The views' way to the ports' values and events: each hook registers with the
// port while the view is shown and releases it when the view goes (StrictMode's
// second mount included); a registration that completes late is released at once.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import { useDesktopPorts } from '../ports/context';
import { holdRegistration } from '../ports/registration';
import type { FieldState, PresenceSnapshot, TimerSnapshot } from '../ports/types';
import { timerSnapshotStore, type TimerSnapshotStore } from './timerStore';

export { timerSnapshotStore, type TimerSnapshotStore };

export function useTimerStore(): TimerSnapshotStore {
  return timerSnapshotStore(useDesktopPorts().timer);
}

/** The latest timer snapshot: delivered by the port or accepted from a command's reply. */
export function useTimerSnapshot(): TimerSnapshot {
  const store = useTimerStore();
  return useSyncExternalStore(store.subscribe, store.get);
}

export function usePresence(): PresenceSnapshot {
  const { presence } = useDesktopPorts();
  const subscribe = useCallback((onChange: () => void) => presence.subscribe(() => onChange()), [presence]);
  return useSyncExternalStore(subscribe, presence.snapshot);
}

/**
 * The relayed field state. The capsule republishes it at least four times a
 * second; a state equal to the one shown keeps the shown object, so the view
 * does not render again for it.
 */
export function useFieldState(): FieldState {
  const { field } = useDesktopPorts();
  const subscribe = useCallback(
    (onChange: () => void) => holdRegistration(field.subscribe(() => onChange())),
    [field],
  );
  const snapshot = useMemo(() => steady(field.snapshot), [field]);
  return useSyncExternalStore(subscribe, snapshot);
}

/** Reads through `read`, answering the previous value while the new one has the same JSON. */
function steady<T>(read: () => T): () => T {
  let seen: T | undefined;
  let shown: T | undefined;
  let shownJson = '';
  return () => {
    const next = read();
    if (next !== seen || shown === undefined) {
      seen = next;
      const json = JSON.stringify(next);
      if (shown === undefined || json !== shownJson) {
        shown = next;
        shownJson = json;
      }
    }
    return shown as T;
  };
}

export type ShellRegistration<A extends unknown[]> = (callback: (...args: A) => void) => Promise<() => void>;

/**
 * Listens through a port's registration (`onOpenSettings`, `onPointerMove`,
 * `timer.subscribe`...) while the view is shown; the latest callback is called.
 * A missing registration or one that fails means no events.
 */
export function useShellEvent<A extends unknown[]>(
  register: ShellRegistration<A> | undefined | null,
  callback: (...args: A) => void,
): void {
  const latest = useRef(callback);
  useLayoutEffect(() => {
    latest.current = callback;
  });
  useEffect(() => {
    if (!register) return undefined;
    let registration: Promise<() => void>;
    try {
      registration = register((...args: A) => latest.current(...args));
    } catch {
      return undefined;
    }
    return holdRegistration(registration);
  }, [register]);
}
