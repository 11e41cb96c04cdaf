// The visit's actions from the cards: a focus, a continuation or a break
// started (one start in flight at a time), the visit ended or split, a pause
// toggled; and the ended line the break card shows.
import { useCallback, useRef, useState } from 'react';
import { useTimerActions } from '../hooks';
import type { PresenceSnapshot, TimerSnapshot } from '../ports/types';
import type { EndedLineData } from './BreakCard';
import { effectiveView, presenceBand, startArguments, type StartKind, type ViewEvent, type ViewState } from './machine';
import { visitRhythm, type Rhythm } from './rhythm';
import type { SessionAnalytics } from './useSessionAnalytics';

const ignore = () => undefined;

/** What the handlers read when they run; the view refreshes it every render. */
export interface CapsuleLatest {
  viewState: ViewState;
  snapshot: TimerSnapshot;
  presenceSnapshot: PresenceSnapshot;
  heldRhythm: Rhythm;
}

/** An end the page saw itself (the in-browser timer), shown until the next start. */
export interface EndedNotice {
  reason: EndedLineData['reason'];
  at: number;
  focused: number;
}

export interface VisitInputs {
  latest: { readonly current: CapsuleLatest };
  session: SessionAnalytics;
  unlockAudio(): void;
  /** A fresh focus started with this rhythm. */
  adoptRhythm(rhythm: Rhythm): void;
  dispatch(event: ViewEvent): void;
  now(): number;
}

export function useVisitActions({ latest, session, unlockAudio, adoptRhythm, dispatch, now }: VisitInputs) {
  const timerActions = useTimerActions();
  const [endedNotice, setEndedNotice] = useState<EndedNotice | null>(null);
  const startInFlight = useRef(false);

  const requestStart = useCallback(
    (kind: StartKind, given?: Rhythm) => {
      if (startInFlight.current) return;
      startInFlight.current = true;
      const { viewState: vs, snapshot: held, heldRhythm: heldR, presenceSnapshot: ps } = latest.current;
      const rhythm = kind === 'fresh' && given ? given : visitRhythm(held, heldR);
      const args = startArguments(kind, rhythm, vs.view, effectiveView(vs), held);
      unlockAudio();
      timerActions.start(args.minutes, args.recordSession, args.generation, args.entrySurface, args.rhythm).then(
        (reply) => {
          startInFlight.current = false;
          const expected = kind === 'break' ? 'resting' : 'focusing';
          if (reply.rejected || (reply.visit != null && reply.visit !== expected)) return;
          if (kind === 'fresh') adoptRhythm(rhythm);
          setEndedNotice(null);
          if (kind === 'break') {
            session.record('break_started', { plannedMinutes: rhythm.breakMinutes });
          } else if (reply.focus_sequence == null) {
            session.started({
              plannedMinutes: rhythm.open ? 0 : rhythm.focusMinutes,
              startTrigger: 'manual',
              presenceBand: presenceBand(ps.visibleCount),
              entrySurface: args.entrySurface,
            });
          }
          dispatch({ type: 'started', kind: kind === 'break' ? 'break' : 'focus' });
        },
        () => {
          startInFlight.current = false;
        },
      );
    },
    [latest, timerActions, unlockAudio, adoptRhythm, session, dispatch],
  );

  const endVisit = useCallback(() => {
    const held = latest.current.snapshot;
    const inFocus = effectiveView(latest.current.viewState) === 'focus';
    timerActions.end(held.generation ?? undefined).then((reply) => {
      if (reply.visit == null && inFocus) session.ended(reply.outcome, reply.outcome?.focused ?? reply.focused);
      if (reply.visit == null || reply.visit === 'absent') dispatch({ type: 'ended' });
    }, ignore);
  }, [latest, timerActions, session, dispatch]);

  const splitVisit = useCallback(() => {
    const held = latest.current.snapshot;
    if (held.visit != null) {
      timerActions.split(held.generation ?? 0).catch(ignore);
      return;
    }
    timerActions.split(0).then((reply) => {
      session.ended(reply.outcome, reply.outcome?.focused ?? reply.focused);
      setEndedNotice({ reason: 'focus_split', at: now(), focused: reply.outcome?.focused ?? reply.focused });
      dispatch({ type: 'browserOutcome', view: 'breakPrompt' });
    }, ignore);
  }, [latest, timerActions, session, dispatch, now]);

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

  // The timer's own awaiting reason wins over an end the page saw itself.
  const endedLine = (snapshot: TimerSnapshot): EndedLineData | null =>
    snapshot.awaiting
      ? { reason: snapshot.awaiting.reason, focused: snapshot.awaiting.focused, since: snapshot.awaiting.since }
      : endedNotice
        ? { reason: endedNotice.reason, focused: endedNotice.focused, at: endedNotice.at }
        : null;

  return { requestStart, endVisit, splitVisit, togglePause, endThen, setEndedNotice, endedLine };
}
