import { useEffect, useLayoutEffect, useRef } from 'react';
import { holdRegistration } from '../ports/registration';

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
