// The waiting card's "someone is here" line and the pill the panel shows while
// a focus or a break runs.
import { useEffect, useState } from 'react';
import { usePresencePort, useSurfacePort } from '../hooks';
import { ignore } from '../ignore';
import type { CapsuleView } from './machine';

export const SUMMARY_INTERVAL_MS = 60_000;

/** Asked at once and every minute while waiting; a failed answer reads as nobody. */
export function usePresenceSummary(waiting: boolean): boolean {
  const presence = usePresencePort();
  const [someonePresent, setSomeonePresent] = useState(false);
  useEffect(() => {
    if (!waiting) return undefined;
    let active = true;
    const ask = () =>
      presence.summary().then(
        (present) => active && setSomeonePresent(present),
        () => active && setSomeonePresent(false),
      );
    ask();
    const interval = setInterval(ask, SUMMARY_INTERVAL_MS);
    return () => {
      active = false;
      clearInterval(interval);
    };
  }, [waiting, presence]);
  return someonePresent;
}

/** Asks for the pill whenever the view becomes a focus or a break. */
export function usePillSurface(view: CapsuleView): void {
  const surface = useSurfacePort();
  useEffect(() => {
    if (view === 'focus' || view === 'breaking') surface.setSurface('capsule').catch(ignore);
  }, [view, surface]);
}
