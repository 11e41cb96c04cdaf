// The overlay's answers to display challenges: ask, check the challenge
// against the field state the run started with, wait until the field has
// been painted, then send one receipt saying what was really drawn.
import { ignore } from '../ignore';
import type { DisplayChallenge, DisplayMeasurementPort, DisplayState, FieldState, ViewStamp } from '../ports/types';

const RETRY_MS = 1_000;
const NEXT_MS = 250;

export interface LoopEnvironment {
  requestFrame(callback: () => void): unknown;
  cancelFrame(handle: unknown): void;
  setTimer(callback: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  pageVisible(): boolean;
  /** Returns the function that removes the listener. */
  onVisibilityChange(listener: () => void): () => void;
}

export const pageEnvironment: LoopEnvironment = {
  requestFrame: (callback) => requestAnimationFrame(() => callback()),
  cancelFrame: (handle) => cancelAnimationFrame(handle as number),
  setTimer: (callback, ms) => setTimeout(callback, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  pageVisible: () => document.visibilityState === 'visible',
  onVisibilityChange(listener) {
    document.addEventListener('visibilitychange', listener);
    return () => document.removeEventListener('visibilitychange', listener);
  },
};

/** Looks at the drawn field: what to keep before the paint, and the verdict after it. */
export interface DisplayProbe<Captured = unknown> {
  capture(): Captured;
  judge(captured: Captured, stopped: boolean): DisplayState;
}

export function viewStamp(state: FieldState): ViewStamp {
  return {
    focusGeneration: state.focusGeneration ?? 0,
    focusSequence: state.focusSequence ?? 0,
    presenceRevision: state.presenceRevision ?? 0,
  };
}

/** The loop restarts whenever any of these change; a republished equal state keeps it running. */
export function displayLoopKey(state: FieldState): string {
  return JSON.stringify([
    state.focusGeneration ?? null,
    state.focusSequence ?? null,
    state.presenceGeneration ?? null,
    state.presenceRevision ?? null,
    state.view,
    state.paused,
    state.strength,
    state.members.map((m) => [m.slot, m.character, m.stale === true, m.resting]),
  ]);
}

/** Whether a challenge still describes what the run's state shows. */
function matches(state: FieldState, challenge: DisplayChallenge): boolean {
  const stamp = viewStamp(state);
  return (
    stamp.focusGeneration === challenge.focusGeneration &&
    stamp.focusSequence === challenge.focusSequence &&
    // The members must belong to the challenged visit.
    (state.presenceGeneration ?? 0) === challenge.focusGeneration &&
    stamp.presenceRevision === challenge.presenceRevision
  );
}

/**
 * Runs one loop for the field state `state` and returns its stop function.
 * Every challenge received is answered exactly once, "cancelled" when the
 * run stops first; a stopped run asks nothing more.
 */
export function startDisplayLoop<Captured>(
  port: DisplayMeasurementPort,
  state: FieldState,
  probe: DisplayProbe<Captured>,
  env: LoopEnvironment = pageEnvironment,
): () => void {
  let stopped = false;
  let pendingCancel: (() => void) | null = null;
  let firstFrame: unknown = null;
  let secondFrame: unknown = null;
  let paintTimer: unknown = null;
  let askTimer: unknown = null;

  const cancelPaintWait = () => {
    if (firstFrame !== null) env.cancelFrame(firstFrame);
    if (secondFrame !== null) env.cancelFrame(secondFrame);
    if (paintTimer !== null) env.clearTimer(paintTimer);
    firstFrame = secondFrame = paintTimer = null;
  };

  const askAfter = (ms: number) => {
    if (stopped) return;
    askTimer = env.setTimer(() => {
      askTimer = null;
      ask();
    }, ms);
  };

  const ask = () => {
    if (stopped) return;
    let request: Promise<DisplayChallenge | null>;
    try {
      request = port.challenge(viewStamp(state));
    } catch (error) {
      request = Promise.reject(error);
    }
    request.then(
      (challenge) => (challenge == null ? askAfter(RETRY_MS) : take(challenge)),
      () => askAfter(RETRY_MS),
    );
  };

  const take = (challenge: DisplayChallenge) => {
    let answered = false;
    const answer = (verdict: DisplayState) => {
      if (answered) return;
      answered = true;
      if (pendingCancel === cancel) pendingCancel = null;
      cancelPaintWait();
      try {
        port.receipt(challenge, verdict).catch(ignore);
      } catch {
        // A failed receipt is dropped.
      }
      askAfter(NEXT_MS);
    };
    const cancel = () => answer('cancelled');
    pendingCancel = cancel;

    if (stopped || !matches(state, challenge)) {
      cancel();
      return;
    }
    const captured = probe.capture();
    // Two frames and a task: by then the field as it stands has been painted.
    firstFrame = env.requestFrame(() => {
      firstFrame = null;
      secondFrame = env.requestFrame(() => {
        secondFrame = null;
        paintTimer = env.setTimer(() => {
          paintTimer = null;
          answer(probe.judge(captured, stopped));
        }, 0);
      });
    });
  };

  const removeVisibilityListener = env.onVisibilityChange(() => {
    if (!env.pageVisible()) pendingCancel?.();
  });

  ask();

  return () => {
    if (stopped) return;
    stopped = true;
    cancelPaintWait();
    if (askTimer !== null) env.clearTimer(askTimer);
    askTimer = null;
    removeVisibilityListener();
    pendingCancel?.();
  };
}
