// The one place the page bounds a command: `invoke`, from the command's entry.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createFakeBridge, flush } from '../testing/fakeBridge';
import { idleSnapshot } from '../testing/snapshots';
import { COMMANDS, invoke } from './commands';
import { isNoAnswer, PAGE_LIMIT_MS } from './pageLimit';

afterEach(() => {
  vi.useRealTimers();
});

/** How the call stands: still waiting, answered, or failed with or without `NoAnswer`. */
function watch(sent: Promise<unknown>) {
  const state: { now: 'waiting' | 'answered' | 'noAnswer' | 'failed'; value?: unknown } = { now: 'waiting' };
  sent.then(
    (value) => Object.assign(state, { now: 'answered', value }),
    (error: unknown) => (state.now = isNoAnswer(error) ? 'noAnswer' : 'failed'),
  );
  return state;
}

describe('invoke', () => {
  it('gives up on a bounded command at its bound and drops the late answer', async () => {
    vi.useFakeTimers();
    const bridge = createFakeBridge();
    bridge.hold('store_today_stats');
    const call = watch(invoke(bridge, 'store_today_stats'));
    expect(COMMANDS.store_today_stats.limit).toBe(PAGE_LIMIT_MS.storeRead);
    await vi.advanceTimersByTimeAsync(PAGE_LIMIT_MS.storeRead - 1);
    expect(call.now).toBe('waiting');
    await vi.advanceTimersByTimeAsync(1);
    expect(call.now).toBe('noAnswer');
    await bridge.release('store_today_stats');
    await flush();
    expect(call.now).toBe('noAnswer');
  });

  it('waits on a command without a bound, and a failure within the bound stays a failure', async () => {
    vi.useFakeTimers();
    const bridge = createFakeBridge();
    bridge.respond('timer_poll', () => idleSnapshot(1));
    bridge.hold('timer_poll');
    const poll = watch(invoke(bridge, 'timer_poll'));
    await vi.advanceTimersByTimeAsync(Math.max(...Object.values(PAGE_LIMIT_MS)) * 2);
    expect(poll.now).toBe('waiting');
    await bridge.release('timer_poll');
    await flush();
    expect(poll).toEqual({ now: 'answered', value: idleSnapshot(1) });

    bridge.respond('send_feedback', () => {
      throw { code: 'delivery_failed' };
    });
    const feedback = watch(invoke(bridge, 'send_feedback', { message: 'hello' }));
    await flush();
    expect(feedback.now).toBe('failed');
  });
});
