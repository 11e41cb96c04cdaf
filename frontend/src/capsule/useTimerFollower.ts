// The view kept in step with the timer: the start-up poll, then every
// snapshot (a visit's phase moves the view, its end notice plays once, a
// pause timeout the timer's side leaves to the page is told in the status
// line). Once the settings are read, the snapshot held by then shows at once.
// A focus's end notice also cues this window's companion to stretch.
import { useCallback, useEffect, useRef } from 'react';
import { useTimerActions, useTimerStore } from '../hooks';
import { ignore } from '../ignore';
import type { TimerSnapshot } from '../ports/types';
import { capsuleTexts } from '../texts';
import { examineEndNotice } from './machine';
import { useCapsuleStore } from './useCapsuleStore';
import type { Soundscape } from './useSoundscape';

/** End notices play on `soundscape`; they wait for the settings (the chime's voice and volume). */
export function useTimerFollower(soundscape: Soundscape): void {
  const capsule = useCapsuleStore();
  const timerStore = useTimerStore();
  const timerActions = useTimerActions();
  const handledNotice = useRef<number | null>(null);

  useEffect(() => {
    let cancelled = false;
    timerActions.poll().then((s) => !cancelled && timerActions.accept(s), ignore);
    return () => {
      cancelled = true;
    };
  }, [timerActions]);

  const examine = useCallback(
    (s: TimerSnapshot) => {
      if (!capsule.get().loaded || s.revision == null) return;
      const { handled, play } = examineEndNotice(handledNotice.current, s);
      handledNotice.current = handled;
      if (!play) return;
      const { endChime, chimeVolume } = capsule.get().settings;
      soundscape.playChime(endChime, play.kind, chimeVolume);
      if (play.kind === 'focus') capsule.dispatch({ type: 'stretchCued', sequence: play.id });
    },
    [capsule, soundscape],
  );

  useEffect(
    () =>
      timerStore.subscribe((s) => {
        if (s.visit) capsule.dispatch({ type: 'snapshot', visit: s.visit });
        if (s.pause_timed_out) capsule.dispatch({ type: 'status', line: capsuleTexts.pauseTimeoutStatus });
        examine(s);
      }),
    [timerStore, capsule, examine],
  );

  // The settings are read: a visit already running when the page loaded shows
  // at once, in the same turn as the loaded view.
  useEffect(() => {
    let wasLoaded = capsule.get().loaded;
    return capsule.subscribe(() => {
      if (wasLoaded || !capsule.get().loaded) return;
      wasLoaded = true;
      const held = timerStore.get();
      if (held.visit) capsule.dispatch({ type: 'snapshot', visit: held.visit });
      examine(held);
    });
  }, [capsule, timerStore, examine]);
}
