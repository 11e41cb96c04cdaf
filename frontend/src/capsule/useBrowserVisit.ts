// What the native visit does for the page when the timer is the in-browser
// one (snapshots without a visit): a run's own end moves the view (a pause
// timeout back to waiting with a status line, an elapsed run to the break
// prompt with its chime and ended line), and the presence state follows the view.
import { useEffect, useRef } from 'react';
import { usePresencePort, useTimerStore } from '../hooks';
import type { TimerSnapshot } from '../ports/types';
import { capsuleTexts } from '../texts';
import { desiredPresenceState, effectiveView, type CapsuleView, type ViewEvent, type ViewState } from './machine';
import type { SessionAnalytics } from './useSessionAnalytics';
import type { EndedNotice } from './useVisitActions';

export interface BrowserVisitInputs {
  loaded: boolean;
  snapshot: TimerSnapshot;
  effective: CapsuleView;
  latestView(): ViewState;
  session: SessionAnalytics;
  playChime(kind: 'focus' | 'break', cueSequence: number): void;
  setStatusLine(line: string | null): void;
  setEndedNotice(notice: EndedNotice | null): void;
  dispatch(event: ViewEvent): void;
  now(): number;
}

export function useBrowserVisit(inputs: BrowserVisitInputs): void {
  const { loaded, snapshot, effective } = inputs;
  const timerStore = useTimerStore();
  const presence = usePresencePort();
  const latest = useRef(inputs);
  latest.current = inputs;
  const lastPresenceState = useRef<'focus' | 'rest'>('focus');

  useEffect(
    () =>
      timerStore.subscribe((s) => {
        const { latestView, session, playChime, setStatusLine, setEndedNotice, dispatch, now } = latest.current;
        const running = effectiveView(latestView());
        if (s.visit != null || (running !== 'focus' && running !== 'breaking')) return;
        if (s.state !== 'ended' || !s.outcome) return;
        const inFocus = running === 'focus';
        if (s.outcome.reason === 'pause_timeout') {
          if (inFocus) session.ended(s.outcome, s.outcome.focused);
          setStatusLine(capsuleTexts.pauseTimeoutStatus);
          dispatch({ type: 'browserOutcome', view: 'idle' });
        } else if (s.outcome.reason === 'elapsed') {
          if (inFocus) session.ended(s.outcome, s.outcome.focused);
          const at = now();
          playChime(inFocus ? 'focus' : 'break', at);
          setEndedNotice({ reason: inFocus ? 'focus_elapsed' : 'break_elapsed', at, focused: inFocus ? s.outcome.focused : 0 });
          dispatch({ type: 'browserOutcome', view: 'breakPrompt' });
        }
      }),
    [timerStore],
  );

  const browserPath = snapshot.visit == null;
  const paused = snapshot.state === 'paused';
  useEffect(() => {
    if (!browserPath || !loaded) return;
    const desired = desiredPresenceState(effective, paused);
    if (desired !== lastPresenceState.current) {
      lastPresenceState.current = desired;
      presence.changeState(desired);
    }
  }, [browserPath, loaded, effective, paused, presence]);
}
