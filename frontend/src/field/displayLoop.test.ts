import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DisplayChallenge, DisplayMeasurementPort, DisplayState, FieldState } from '../ports/types';
import { displayLoopKey, startDisplayLoop, viewStamp, type LoopEnvironment } from './displayLoop';
import { focusState, member } from './testing';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const challengeFor = (state: FieldState, extra: Partial<DisplayChallenge> = {}): DisplayChallenge => ({
  request: 1,
  ...viewStamp(state),
  displayEpoch: 9,
  ...extra,
});

type Answer = DisplayChallenge | null | Error;

/** A port whose challenge answers come from a queue (null once it runs dry) and that logs every call. */
function fakePort(answers: Answer[] = []) {
  const log: string[] = [];
  const receipts: { challenge: DisplayChallenge; state: DisplayState }[] = [];
  let receiptFailure: 'reject' | 'throw' | null = null;
  const port: DisplayMeasurementPort = {
    challenge(request) {
      log.push(`ask ${JSON.stringify(request)}`);
      const next = answers.length > 0 ? answers.shift()! : null;
      return next instanceof Error ? Promise.reject(next) : Promise.resolve(next);
    },
    receipt(challenge, state) {
      log.push(`receipt ${state}`);
      receipts.push({ challenge, state });
      if (receiptFailure === 'throw') throw new Error('bridge gone');
      return receiptFailure === 'reject' ? Promise.reject(new Error('refused')) : Promise.resolve();
    },
  };
  return {
    port,
    log,
    receipts,
    answers,
    failReceipts(how: 'reject' | 'throw') {
      receiptFailure = how;
    },
  };
}

/** Animation frames run only when the test says so; timers are the fake clock's. */
function fakeEnvironment() {
  let frames = new Map<number, () => void>();
  let nextFrame = 1;
  let visible = true;
  const listeners = new Set<() => void>();
  const env: LoopEnvironment = {
    requestFrame(callback) {
      frames.set(nextFrame, callback);
      return nextFrame++;
    },
    cancelFrame: (handle) => frames.delete(handle as number),
    setTimer: (callback, ms) => setTimeout(callback, ms),
    clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    pageVisible: () => visible,
    onVisibilityChange(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  return {
    env,
    pendingFrames: () => frames.size,
    listeners,
    runFrame() {
      const due = frames;
      frames = new Map();
      for (const callback of due.values()) callback();
    },
    setVisible(value: boolean) {
      visible = value;
      for (const listener of [...listeners]) listener();
    },
  };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

function setUp(state: FieldState, answers: Answer[], verdict: DisplayState = 'drawn_normal') {
  const fake = fakePort(answers);
  const page = fakeEnvironment();
  const judge = vi.fn(() => verdict);
  const capture = vi.fn(() => 'captured');
  const stop = startDisplayLoop(fake.port, state, { capture, judge }, page.env);
  return { ...fake, page, judge, capture, stop };
}

/** Runs the two frames and the 0 ms task that stand for "painted". */
async function paint(page: ReturnType<typeof fakeEnvironment>) {
  page.runFrame();
  page.runFrame();
  await settle();
}

describe('display loop', () => {
  it('answers a matching challenge after the paint with the verdict and asks again 250 ms later', async () => {
    const state = focusState({ members: [member(1)] });
    const { log, receipts, page, judge, capture } = setUp(state, [challengeFor(state)]);
    await settle();
    expect(log).toEqual(['ask {"focusGeneration":3,"focusSequence":2,"presenceRevision":7}']);
    expect(capture).toHaveBeenCalledTimes(1);
    expect(judge).not.toHaveBeenCalled();
    page.runFrame();
    await settle();
    expect(judge).not.toHaveBeenCalled();
    page.runFrame();
    await settle();
    expect(judge).toHaveBeenCalledWith('captured', false);
    expect(receipts).toEqual([{ challenge: challengeFor(state), state: 'drawn_normal' }]);
    await vi.advanceTimersByTimeAsync(249);
    expect(log).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(log).toHaveLength(3);
  });

  it('asks with zeros for a field state without visit, focus period or revision', async () => {
    const { log } = setUp({ ...focusState(), focusGeneration: null, focusSequence: undefined, presenceRevision: undefined }, []);
    await settle();
    expect(log[0]).toBe('ask {"focusGeneration":0,"focusSequence":0,"presenceRevision":0}');
  });

  it('answers "cancelled" at once, without waiting for paint, for a challenge that does not match', async () => {
    const state = focusState();
    const cases: [string, FieldState, DisplayChallenge][] = [
      ['focusGeneration', state, challengeFor(state, { focusGeneration: 4 })],
      ['focusSequence', state, challengeFor(state, { focusSequence: 3 })],
      ['presenceRevision', state, challengeFor(state, { presenceRevision: 8 })],
      ['presence of another visit', focusState({ presenceGeneration: 2 }), challengeFor(state)],
    ];
    for (const [name, runState, challenge] of cases) {
      const { receipts, page, capture, stop } = setUp(runState, [challenge]);
      await settle();
      expect(
        receipts.map((r) => r.state),
        name,
      ).toEqual(['cancelled']);
      expect(receipts[0]!.challenge, name).toEqual(challenge);
      expect(capture, name).not.toHaveBeenCalled();
      expect(page.pendingFrames(), name).toBe(0);
      stop();
    }
  });

  it('asks again after 1,000 ms when measurement issues nothing or the command fails', async () => {
    for (const first of [null, new Error('not available')]) {
      const { log, stop } = setUp(focusState(), [first]);
      await settle();
      await vi.advanceTimersByTimeAsync(999);
      expect(log).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(log).toHaveLength(2);
      // Measurement off: once a second.
      await vi.advanceTimersByTimeAsync(5_000);
      expect(log).toHaveLength(7);
      stop();
    }
  });

  it('answers the waiting challenge "cancelled" on stop and asks nothing more', async () => {
    const state = focusState();
    const { log, receipts, page, judge, stop } = setUp(state, [challengeFor(state)]);
    await settle();
    stop();
    expect(receipts.map((r) => r.state)).toEqual(['cancelled']);
    expect(page.pendingFrames()).toBe(0);
    expect(page.listeners.size).toBe(0);
    page.runFrame();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(judge).not.toHaveBeenCalled();
    expect(log).toEqual([expect.stringMatching(/^ask/), 'receipt cancelled']);
    stop();
    expect(receipts).toHaveLength(1);
  });

  it('answers a challenge that arrives after the stop "cancelled", once', async () => {
    const state = focusState();
    const { log, stop } = setUp(state, [challengeFor(state)]);
    stop();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(log).toEqual([expect.stringMatching(/^ask/), 'receipt cancelled']);
  });

  it('stops asking after a null or failed answer once stopped', async () => {
    const { log, stop } = setUp(focusState(), [null]);
    await settle();
    stop();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(log).toHaveLength(1);
  });

  it('answers "cancelled" when the page stops being visible while waiting for paint', async () => {
    const state = focusState();
    const { receipts, page, judge } = setUp(state, [challengeFor(state)]);
    await settle();
    page.setVisible(false);
    expect(receipts.map((r) => r.state)).toEqual(['cancelled']);
    await paint(page);
    expect(judge).not.toHaveBeenCalled();
    expect(receipts).toHaveLength(1);
  });

  it('ignores receipt errors and keeps asking', async () => {
    for (const how of ['reject', 'throw'] as const) {
      const state = focusState();
      const fake = setUp(state, [challengeFor(state), challengeFor(state, { request: 2 })]);
      fake.failReceipts(how);
      await settle();
      await paint(fake.page);
      await vi.advanceTimersByTimeAsync(250);
      await paint(fake.page);
      expect(
        fake.receipts.map((r) => r.challenge.request),
        how,
      ).toEqual([1, 2]);
      fake.stop();
    }
  });

  it('passes the stopped flag and its verdict through unchanged', async () => {
    const state = focusState({ paused: true });
    const { receipts, page } = setUp(state, [challengeFor(state)], 'paused');
    await settle();
    await paint(page);
    expect(receipts.map((r) => r.state)).toEqual(['paused']);
  });
});

describe('display loop key', () => {
  it('changes with what the verdict depends on and nothing else', () => {
    const base = focusState({ members: [member(1), member(2, { stale: true })] });
    const key = displayLoopKey(base);
    const same: FieldState[] = [
      { ...base },
      { ...base, selfEmote: { kind: 'dots', sequence: 4 } },
      { ...base, selfCharacter: 'rabbit' },
      { ...base, selfCue: { kind: 'stretch', sequence: 2 } },
      { ...base, members: [member(1, { emote: { kind: 'zz', sequence: 1, slot: 1 } }), member(2, { stale: true })] },
    ];
    for (const state of same) expect(displayLoopKey(state)).toBe(key);
    const changed: FieldState[] = [
      { ...base, focusGeneration: 4 },
      { ...base, focusSequence: 3 },
      { ...base, presenceGeneration: 4 },
      { ...base, presenceRevision: 8 },
      { ...base, view: 'breaking' },
      { ...base, paused: true },
      { ...base, strength: 'weak' },
      { ...base, members: [member(1)] },
      { ...base, members: [member(1, { slot: 5 }), member(2, { stale: true })] },
      { ...base, members: [member(1, { character: 'rabbit' }), member(2, { stale: true })] },
      { ...base, members: [member(1, { resting: true }), member(2, { stale: true })] },
      { ...base, members: [member(1), member(2)] },
    ];
    for (const state of changed) expect(displayLoopKey(state)).not.toBe(key);

    // Members beyond the seven drawn count too.
    const eight = [1, 2, 3, 4, 5, 6, 7, 8].map((slot) => member(slot));
    const eighthStale = eight.map((m) => (m.slot === 8 ? { ...m, stale: true } : m));
    expect(displayLoopKey({ ...base, members: eighthStale })).not.toBe(displayLoopKey({ ...base, members: eight }));
  });
});
