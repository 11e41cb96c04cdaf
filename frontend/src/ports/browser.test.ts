import { afterEach, describe, expect, it, vi } from 'vitest';
import { createBrowserMeasurementPort, createBrowserStorePort } from './browser';
import { createBrowserTimer, PAUSE_TIMEOUT_MS, TICK_MS } from './browserTimer';
import type { TimerSnapshot } from './types';

function clock() {
  let now = 1_000;
  return { now: () => now, advance: (ms: number) => (now += ms) };
}

describe('browser timer', () => {
  it('counts a fixed focus down and ends it as elapsed and completed', async () => {
    const c = clock();
    const timer = createBrowserTimer(c.now);
    expect(await timer.poll()).toEqual({ state: 'idle', planned: 0, remaining: 0, focused: 0, outcome: null });
    await timer.start(10, true, undefined, 'waiting_card', { breakMinutes: 5, open: false });
    c.advance(61_900);
    expect(await timer.poll()).toEqual({ state: 'running', planned: 600, remaining: 539, focused: 61, outcome: null });
    c.advance(600_000);
    expect(await timer.poll()).toEqual({
      state: 'ended',
      planned: 600,
      remaining: 0,
      focused: 600,
      outcome: { reason: 'elapsed', focused: 600, completed: true },
    });
  });

  it('judges completion by share of the plan, or 600 s when open-ended', async () => {
    const cases: { open: boolean; minutes: number; seconds: number; completed: boolean }[] = [
      { open: false, minutes: 25, seconds: 1200, completed: true },
      { open: false, minutes: 25, seconds: 1199, completed: false },
      { open: true, minutes: 25, seconds: 600, completed: true },
      { open: true, minutes: 25, seconds: 599, completed: false },
    ];
    for (const { open, minutes, seconds, completed } of cases) {
      const c = clock();
      const timer = createBrowserTimer(c.now);
      const started = await timer.start(minutes, true, undefined, undefined, { breakMinutes: 5, open });
      expect(started.planned).toBe(open ? 0 : minutes * 60);
      c.advance(seconds * 1000 + 500);
      expect((await timer.split(0)).outcome).toEqual({ reason: 'manual', focused: seconds, completed });
    }
  });

  it('keeps an open rhythm for later focus starts, but counts breaks down', async () => {
    const c = clock();
    const timer = createBrowserTimer(c.now);
    await timer.start(25, true, undefined, undefined, { breakMinutes: 5, open: true });
    await timer.end();
    expect(await timer.start(5, false)).toMatchObject({ planned: 300, remaining: 300 });
    expect(await timer.start(25, true)).toMatchObject({ planned: 0, remaining: 10_800 });
  });

  it('ends a pause of 15 minutes at the next observation', async () => {
    const c = clock();
    const timer = createBrowserTimer(c.now);
    await timer.start(25);
    c.advance(30_000);
    await timer.pause();
    c.advance(PAUSE_TIMEOUT_MS - 1);
    expect((await timer.poll()).state).toBe('paused');
    c.advance(1);
    expect(await timer.poll()).toMatchObject({
      state: 'ended',
      focused: 30,
      outcome: { reason: 'pause_timeout', focused: 30, completed: false },
    });
  });

  it('does not count paused time', async () => {
    const c = clock();
    const timer = createBrowserTimer(c.now);
    await timer.start(25);
    c.advance(10_000);
    await timer.pause();
    c.advance(60_000);
    await timer.resume();
    c.advance(5_000);
    expect((await timer.poll()).focused).toBe(15);
  });
});

describe('browser timer deliveries', () => {
  afterEach(() => vi.useRealTimers());

  // The page learns of a run's own end only from these deliveries.
  it.each([
    ['an elapsed run', async () => undefined, 60_000, { reason: 'elapsed', focused: 60, completed: true }],
    [
      'a pause that times out',
      (t: ReturnType<typeof createBrowserTimer>) => t.pause(),
      PAUSE_TIMEOUT_MS,
      { reason: 'pause_timeout', focused: 0, completed: false },
    ],
  ] as const)('delivers %s once, then stops ticking', async (_name, act, ms, outcome) => {
    vi.useFakeTimers();
    const c = clock();
    const timer = createBrowserTimer(c.now);
    const seen: TimerSnapshot[] = [];
    await timer.subscribe((s) => seen.push(s));
    await timer.start(1);
    await act(timer);
    for (let at = 0; at < ms + 5 * TICK_MS; at += TICK_MS) {
      c.advance(TICK_MS);
      vi.advanceTimersByTime(TICK_MS);
    }
    expect(seen.filter((s) => s.state === 'ended').map((s) => s.outcome)).toEqual([outcome]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('ticks only while someone listens and a run lasts', async () => {
    vi.useFakeTimers();
    const c = clock();
    const timer = createBrowserTimer(c.now);
    await timer.start(25);
    expect(vi.getTimerCount()).toBe(0);
    const seen: number[] = [];
    const unlisten = await timer.subscribe((s) => seen.push(s.focused));
    c.advance(TICK_MS);
    vi.advanceTimersByTime(TICK_MS);
    expect(seen).toEqual([0, 1]);
    unlisten();
    expect(vi.getTimerCount()).toBe(0);
    const again = await timer.subscribe(() => undefined);
    await timer.end();
    expect(vi.getTimerCount()).toBe(0);
    again();
  });
});

describe('browser store and measurement', () => {
  it('answers sample months around the current one', async () => {
    const store = createBrowserStorePort(() => new Date(2026, 2, 15));
    const current = await store.monthStats(2026, 3);
    expect(current.days).toHaveLength(31);
    expect(current.days[0]).toEqual({ date: '2026-03-01', completedSessions: 1, focusedMinutes: 25 });
    expect([current.totalSessions, current.totalMinutes]).toEqual([1, 25]);
    const twoBack = await store.monthStats(2026, 1);
    expect(twoBack.days[2]).toEqual({ date: '2026-01-03', completedSessions: 2, focusedMinutes: 50 });
    const other = await store.monthStats(2025, 12);
    expect([other.totalSessions, other.days.some((d) => d.completedSessions > 0)]).toEqual([0, false]);
    expect((await store.monthStats(2026, 2)).days).toHaveLength(28);
  });

  it('keeps settings in memory until delete-all', async () => {
    const store = createBrowserStorePort();
    await store.setSetting('strength', 'weak');
    expect(await store.getSetting('strength')).toBe('weak');
    await store.deleteAll();
    expect(await store.getSetting('strength')).toBeNull();
    expect(store.recordEvent).toBeUndefined();
  });

  it('cannot turn measurement on', async () => {
    const measurement = createBrowserMeasurementPort();
    await expect(measurement.setEnabled(true)).rejects.toEqual({ code: 'measurement_unavailable' });
    expect(await measurement.setEnabled(false)).toEqual({
      available: false,
      enabled: false,
      deletionStatus: 'none',
      pendingDeletionCount: 0,
    });
  });
});
