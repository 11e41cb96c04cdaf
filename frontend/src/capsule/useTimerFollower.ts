// The view kept in step with the timer: the start-up poll, then every
// snapshot (a visit's phase moves the view, its end notice plays once, a
// pause timeout the timer's side leaves to the page is told in the status line).
import { useCallback, useEffect, useRef } from 'react';
import { useTimerActions, useTimerStore } from '../hooks';
import type { TimerSnapshot } from '../ports/types';
import { capsuleTexts } from '../texts';
import { examineEndNotice, type ViewEvent } from './machine';
import type { SessionAnalytics } from './useSessionAnalytics';

const ignore = () => undefined;

export interface FollowerInputs {
  /** Notices wait for the settings (the chime's voice and volume). */
  isLoaded(): boolean;
  session: SessionAnalytics;
  playChime(kind: 'focus' | 'break', cueSequence: number): void;
  dispatch(event: ViewEvent): void;
  setStatusLine(line: string): void;
}

export function useTimerFollower(inputs: FollowerInputs) {
  const timerStore = useTimerStore();
  const timerActions = useTimerActions();
  const latest = useRef(inputs);
  latest.current = inputs;
  const handledNotice = useRef<number | null>(null);

  useEffect(() => {
    let cancelled = false;
    timerActions.poll().then((s) => !cancelled && timerActions.accept(s), ignore);
    return () => {
      cancelled = true;
    };
  }, [timerActions]);

  const examine = useCallback((s: TimerSnapshot) => {
    if (!latest.current.isLoaded() || s.revision == null) return;
    const { handled, play } = examineEndNotice(handledNotice.current, s);
    handledNotice.current = handled;
    if (play) latest.current.playChime(play.kind, play.id);
  }, []);

  useEffect(
    () =>
      timerStore.subscribe((s) => {
        if (s.visit) {
          latest.current.session.observeVisit(s);
          latest.current.dispatch({ type: 'snapshot', visit: s.visit });
        }
        if (s.pause_timed_out) latest.current.setStatusLine(capsuleTexts.pauseTimeoutStatus);
        examine(s);
      }),
    [timerStore, examine],
  );

  /** The settings are read: a visit already running when the page loaded shows at once. */
  const showHeld = useCallback(() => {
    const held = timerStore.get();
    if (held.visit) latest.current.dispatch({ type: 'snapshot', visit: held.visit });
    examine(held);
  }, [timerStore, examine]);

  return { showHeld };
}
