// Stand-in for the native timer when the page runs in an ordinary browser.
// It counts whole seconds on the page's monotonic clock and has no visits,
// generations or revisions. While a run lasts it delivers a snapshot every
// second to its listeners, so the page sees a run's own end as it does the
// native timer's.
import type { RhythmOptions, SessionOutcome, TimerPort, TimerSnapshot, TimerState } from './types';

export const OPEN_ENDED_LIMIT_SECONDS = 10_800;
export const PAUSE_TIMEOUT_MS = 900_000;
export const TICK_MS = 1_000;
const OPEN_ENDED_COMPLETION_SECONDS = 600;
const COMPLETION_SHARE = 0.8;

export type MonotonicClock = () => number;

const defaultClock: MonotonicClock = () => performance.now();

export function createBrowserTimer(now: MonotonicClock = defaultClock): TimerPort {
  let state: TimerState = 'idle';
  let planned = 0;
  let limit = 0;
  let openEnded = false;
  let focusedMsBeforeStretch = 0;
  let stretchStart = 0;
  let pausedAt = 0;
  let outcome: SessionOutcome | null = null;
  let keptRhythm: RhythmOptions | null = null;
  const listeners = new Set<(snapshot: TimerSnapshot) => void>();
  let ticking: ReturnType<typeof setInterval> | null = null;

  const focusedSeconds = (at: number) => {
    const ms = focusedMsBeforeStretch + (state === 'running' ? at - stretchStart : 0);
    return Math.max(0, Math.floor(ms / 1000));
  };

  const finish = (reason: SessionOutcome['reason'], focused: number) => {
    const completed = openEnded ? focused >= OPEN_ENDED_COMPLETION_SECONDS : focused >= COMPLETION_SHARE * planned;
    focusedMsBeforeStretch = focused * 1000;
    state = 'ended';
    outcome = { reason, focused, completed };
  };

  // Ends that happen on their own are noticed at the next observation.
  const observe = (at: number) => {
    if (state === 'running' && focusedSeconds(at) >= limit) {
      finish('elapsed', limit);
    } else if (state === 'paused' && at - pausedAt >= PAUSE_TIMEOUT_MS) {
      finish('pause_timeout', Math.floor(focusedMsBeforeStretch / 1000));
    }
  };

  const snapshot = (): TimerSnapshot => {
    const at = now();
    observe(at);
    if (state === 'idle') return { state, planned: 0, remaining: 0, focused: 0, outcome: null };
    const focused = focusedSeconds(at);
    return { state, planned, remaining: Math.max(0, limit - focused), focused, outcome };
  };

  const stopTicking = () => {
    if (ticking !== null) clearInterval(ticking);
    ticking = null;
  };
  // Ticks only while someone listens and a run (or its pause) can still end.
  const tickWhileRunning = () => {
    if (ticking !== null || listeners.size === 0 || (state !== 'running' && state !== 'paused')) return;
    ticking = setInterval(() => {
      const held = snapshot();
      if (held.state !== 'running' && held.state !== 'paused') stopTicking();
      for (const listener of [...listeners]) listener(held);
    }, TICK_MS);
  };

  const endManually = async () => {
    const at = now();
    observe(at);
    if (state === 'running' || state === 'paused') finish('manual', focusedSeconds(at));
    stopTicking();
    return snapshot();
  };

  return {
    poll: async () => snapshot(),
    async start(minutes, recordSession = true, _generation, _entrySurface, rhythm) {
      if (rhythm) keptRhythm = { breakMinutes: rhythm.breakMinutes, open: rhythm.open };
      openEnded = recordSession && keptRhythm?.open === true;
      planned = openEnded ? 0 : Math.max(0, Math.round(minutes)) * 60;
      limit = openEnded ? OPEN_ENDED_LIMIT_SECONDS : planned;
      state = 'running';
      outcome = null;
      focusedMsBeforeStretch = 0;
      stretchStart = now();
      tickWhileRunning();
      return snapshot();
    },
    async pause() {
      const at = now();
      observe(at);
      if (state === 'running') {
        focusedMsBeforeStretch += at - stretchStart;
        state = 'paused';
        pausedAt = at;
      }
      return snapshot();
    },
    async resume() {
      const at = now();
      observe(at);
      if (state === 'paused') {
        state = 'running';
        stretchStart = at;
      }
      return snapshot();
    },
    end: endManually,
    // The generation means nothing here; a split ends the run like an end.
    split: endManually,
    async subscribe(listener) {
      listeners.add(listener);
      listener(snapshot());
      tickWhileRunning();
      return () => {
        listeners.delete(listener);
        if (listeners.size === 0) stopTicking();
      };
    },
  };
}
