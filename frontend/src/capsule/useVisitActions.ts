// The visit's actions from the cards: a focus, a continuation or a break
// started (one start in flight at a time), the visit ended or split, a pause
// toggled. The timer's side moves the visit on; its snapshots move the view.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTimerActions, useTimerStore } from '../hooks';
import { isNoAnswer } from '../hooks/pageLimit';
import { ignore } from '../ignore';
import type { TimerSnapshot } from '../ports/types';
import { capsuleTexts } from '../texts';
import { effectiveView, startArguments, type StartKind } from './machine';
import { visitRhythm, type Rhythm } from './rhythm';
import { useChooseRhythm } from './useCapsuleSettings';
import { useCapsuleStore } from './useCapsuleStore';
import { useRecord } from './useSessionAnalytics';
import type { Soundscape } from './useSoundscape';

/** Where the visit stood when a start was pressed. */
type VisitMark = Pick<TimerSnapshot, 'visit' | 'generation' | 'focus_sequence'>;

// Only between two snapshots of the native timer (both with a visit).
const movedOn = (from: VisitMark, s: TimerSnapshot) =>
  from.visit != null &&
  s.visit != null &&
  (s.visit !== from.visit || s.generation !== from.generation || s.focus_sequence !== from.focus_sequence);

/** `soundscape` is unlocked by the presses that may make a sound. */
export function useVisitActions(soundscape: Soundscape) {
  const capsule = useCapsuleStore();
  const record = useRecord();
  const timerActions = useTimerActions();
  const timerStore = useTimerStore();
  const chooseRhythm = useChooseRhythm();
  // The start latch: the request in flight (null when none) and where the visit stood then.
  const inFlight = useRef<{ id: number; from: VisitMark } | null>(null);
  const lastRequest = useRef(0);
  const [starting, setStarting] = useState(false);
  const unlockAudio = useCallback(() => soundscape.unlockForGesture(capsule.get().settings), [soundscape, capsule]);
  const release = useCallback(() => {
    inFlight.current = null;
    setStarting(false);
  }, []);

  // A snapshot showing the visit moved on (started, ended, another one) proves
  // the start was handled, whether or not its answer comes.
  useEffect(
    () =>
      timerStore.subscribe((s) => {
        if (inFlight.current && movedOn(inFlight.current.from, s)) release();
      }),
    [timerStore, release],
  );

  const requestStart = useCallback(
    (kind: StartKind, given?: Rhythm) => {
      if (inFlight.current) return;
      const { viewState: vs, rhythm: rhythms } = capsule.get();
      const held = timerStore.get();
      const id = ++lastRequest.current;
      inFlight.current = { id, from: { visit: held.visit, generation: held.generation, focus_sequence: held.focus_sequence } };
      setStarting(true);
      const rhythm = kind === 'fresh' && given ? given : visitRhythm(held, rhythms.held);
      const args = startArguments(kind, rhythm, vs.view, effectiveView(vs), held);
      unlockAudio();
      const answered = () => {
        if (inFlight.current?.id === id) release();
        return id === lastRequest.current;
      };
      timerActions.start(args.minutes, args.recordSession, args.generation, args.entrySurface, args.rhythm).then(
        (reply) => {
          if (!answered()) return;
          const expected = kind === 'break' ? 'resting' : 'focusing';
          if (reply.rejected || (reply.visit != null && reply.visit !== expected)) return;
          if (kind === 'fresh') chooseRhythm(rhythm);
          if (kind === 'break') record('break_started', { plannedMinutes: rhythm.breakMinutes });
          capsule.dispatch({ type: 'started', kind: kind === 'break' ? 'break' : 'focus' });
        },
        (error: unknown) => {
          // Past the command's bound its answer is dropped; a latch still held says so.
          const held = inFlight.current?.id === id;
          answered();
          if (held && isNoAnswer(error)) capsule.dispatch({ type: 'status', line: capsuleTexts.noAnswer });
        },
      );
    },
    [capsule, timerStore, timerActions, chooseRhythm, unlockAudio, record, release],
  );

  // The cards' start handlers, handed to them as they are.
  const startFocus = useCallback((rhythm: Rhythm) => requestStart('fresh', rhythm), [requestStart]);
  const continueFocus = useCallback(() => requestStart('continue'), [requestStart]);
  const startBreak = useCallback(() => requestStart('break'), [requestStart]);

  const endVisit = useCallback(() => {
    timerActions.end(timerStore.get().generation ?? undefined).then((reply) => {
      if (reply.visit == null || reply.visit === 'absent') capsule.dispatch({ type: 'ended' });
    }, ignore);
  }, [capsule, timerStore, timerActions]);

  const splitVisit = useCallback(() => {
    timerActions.split(timerStore.get().generation ?? 0).catch(ignore);
  }, [timerStore, timerActions]);

  const togglePause = useCallback(() => {
    const held = timerStore.get();
    const generation = held.generation ?? undefined;
    if (held.state === 'paused') {
      unlockAudio();
      timerActions.resume(generation).catch(ignore);
    } else {
      timerActions.pause(generation).catch(ignore);
    }
  }, [timerStore, timerActions, unlockAudio]);

  /** Ends the visit first; `then` runs once no visit is left. */
  const endThen = useCallback(
    (then: () => void) => {
      timerActions.end(timerStore.get().generation ?? undefined).then((reply) => {
        if (reply.visit != null && reply.visit !== 'absent') return;
        then();
      }, ignore);
    },
    [timerStore, timerActions],
  );

  return { starting, startFocus, continueFocus, startBreak, endVisit, splitVisit, togglePause, endThen };
}
