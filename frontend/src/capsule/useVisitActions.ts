// The visit's actions from the cards: a focus, a continuation or a break
// started (one start in flight at a time), the visit ended or split, a pause
// toggled; and the ended line the break card shows. The timer's side moves the
// visit on; its snapshots move the view.
import { useCallback, useRef } from 'react';
import { useTimerActions } from '../hooks';
import type { TimerSnapshot } from '../ports/types';
import type { EndedLineData } from './BreakCard';
import { effectiveView, startArguments, type StartKind, type ViewEvent, type ViewState } from './machine';
import { visitRhythm, type Rhythm } from './rhythm';
import type { SessionAnalytics } from './useSessionAnalytics';

const ignore = () => undefined;

/** What the handlers read when they run; the view refreshes it every render. */
export interface CapsuleLatest {
  viewState: ViewState;
  snapshot: TimerSnapshot;
  heldRhythm: Rhythm;
}

export interface VisitInputs {
  latest: { readonly current: CapsuleLatest };
  session: SessionAnalytics;
  unlockAudio(): void;
  /** A fresh focus started with this rhythm. */
  adoptRhythm(rhythm: Rhythm): void;
  dispatch(event: ViewEvent): void;
}

export function useVisitActions({ latest, session, unlockAudio, adoptRhythm, dispatch }: VisitInputs) {
  const timerActions = useTimerActions();
  const startInFlight = useRef(false);

  const requestStart = useCallback(
    (kind: StartKind, given?: Rhythm) => {
      if (startInFlight.current) return;
      startInFlight.current = true;
      const { viewState: vs, snapshot: held, heldRhythm: heldR } = latest.current;
      const rhythm = kind === 'fresh' && given ? given : visitRhythm(held, heldR);
      const args = startArguments(kind, rhythm, vs.view, effectiveView(vs), held);
      unlockAudio();
      timerActions.start(args.minutes, args.recordSession, args.generation, args.entrySurface, args.rhythm).then(
        (reply) => {
          startInFlight.current = false;
          const expected = kind === 'break' ? 'resting' : 'focusing';
          if (reply.rejected || (reply.visit != null && reply.visit !== expected)) return;
          if (kind === 'fresh') adoptRhythm(rhythm);
          if (kind === 'break') session.record('break_started', { plannedMinutes: rhythm.breakMinutes });
          dispatch({ type: 'started', kind: kind === 'break' ? 'break' : 'focus' });
        },
        () => {
          startInFlight.current = false;
        },
      );
    },
    [latest, timerActions, unlockAudio, adoptRhythm, session, dispatch],
  );

  // The cards' start handlers, handed to them as they are.
  const startFocus = useCallback((rhythm: Rhythm) => requestStart('fresh', rhythm), [requestStart]);
  const continueFocus = useCallback(() => requestStart('continue'), [requestStart]);
  const startBreak = useCallback(() => requestStart('break'), [requestStart]);

  const endVisit = useCallback(() => {
    timerActions.end(latest.current.snapshot.generation ?? undefined).then((reply) => {
      if (reply.visit == null || reply.visit === 'absent') dispatch({ type: 'ended' });
    }, ignore);
  }, [latest, timerActions, dispatch]);

  const splitVisit = useCallback(() => {
    timerActions.split(latest.current.snapshot.generation ?? 0).catch(ignore);
  }, [latest, timerActions]);

  const togglePause = useCallback(() => {
    const held = latest.current.snapshot;
    const generation = held.generation ?? undefined;
    if (held.state === 'paused') {
      unlockAudio();
      timerActions.resume(generation).catch(ignore);
    } else {
      timerActions.pause(generation).catch(ignore);
    }
  }, [latest, timerActions, unlockAudio]);

  /** Ends the visit first; `then` runs once no visit is left. */
  const endThen = useCallback(
    (then: () => void) => {
      timerActions.end(latest.current.snapshot.generation ?? undefined).then((reply) => {
        if (reply.visit != null && reply.visit !== 'absent') return;
        then();
      }, ignore);
    },
    [latest, timerActions],
  );

  return { startFocus, continueFocus, startBreak, endVisit, splitVisit, togglePause, endThen };
}

/** The break card's line: why the last part ended, from the prompt the timer holds. */
export const endedLine = (snapshot: TimerSnapshot): EndedLineData | null =>
  snapshot.awaiting ? { reason: snapshot.awaiting.reason, focused: snapshot.awaiting.focused, since: snapshot.awaiting.since } : null;
