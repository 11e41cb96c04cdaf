import { afterEach, describe, expect, it, vi } from 'vitest';
import { createBrowserMeasurementPort, createBrowserStorePort } from './browser';
import { createBrowserTimer, PAUSE_TIMEOUT_MS, TICK_MS } from './browserTimer';
import { createDesktopPorts } from './createPorts';
import type { AnalyticsEvent, PresencePort, PresenceSnapshot, PresenceState, TimerSnapshot } from './types';

function clock() {
  let now = 1_000;
  return { now: () => now, advance: (ms: number) => (now += ms) };
}

describe('browser timer', () => {
  it('counts a fixed focus down and ends it as elapsed and completed', async () => {
    const c = clock();
    const timer = createBrowserTimer(c.now);
    expect(await timer.poll()).toEqual({
      state: 'idle',
      planned: 0,
      remaining: 0,
      focused: 0,
      outcome: null,
      visit: 'absent',
      generation: 0,
      focus_sequence: 0,
      revision: 1,
      awaiting: null,
      end_notice: null,
    });
    await timer.start(10, true, undefined, 'waiting_card', { breakMinutes: 5, open: false });
    c.advance(61_900);
    expect(await timer.poll()).toMatchObject({ state: 'running', planned: 600, remaining: 539, focused: 61, outcome: null });
    c.advance(600_000);
    expect(await timer.poll()).toMatchObject({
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

// A presence whose visible count the test sets, recording the states it is told.
function scriptedPresence() {
  let held: PresenceSnapshot = { connection: 'connected', visibleCount: 0, members: [], receivedEmote: null };
  const listeners = new Set<(snapshot: PresenceSnapshot) => void>();
  const states: PresenceState[] = [];
  const port: PresencePort = {
    snapshot: () => held,
    subscribe(listener) {
      listeners.add(listener);
      listener(held);
      return () => listeners.delete(listener);
    },
    summary: async () => false,
    sendEmote: () => undefined,
    changeState: (state) => void states.push(state),
  };
  const show = (visibleCount: number) => {
    held = { ...held, visibleCount };
    for (const listener of [...listeners]) listener(held);
  };
  return { port, states, show };
}

function linkedTimer() {
  const c = clock();
  const presence = scriptedPresence();
  const events: AnalyticsEvent[] = [];
  const timer = createBrowserTimer(c.now, { presence: presence.port, record: (e) => void events.push(e) });
  return { c, timer, presence, events };
}

type Linked = ReturnType<typeof linkedTimer>;
const fixed = { breakMinutes: 5, open: false };

// What the capsule once did itself for the in-browser timer, the timer now
// does as the native side does: the snapshot after each end, the session
// event it records and the presence states it reports.
describe('browser timer visits', () => {
  const cases: [string, (t: Linked) => Promise<unknown>, Partial<TimerSnapshot>, AnalyticsEvent[], PresenceState[]][] = [
    [
      'a focus that runs its span opens the prompt with a chiming notice',
      async ({ timer, c }) => {
        await timer.start(25, true, undefined, 'waiting_card', fixed);
        c.advance(1_500_000);
      },
      {
        state: 'ended',
        visit: 'awaiting_choice',
        outcome: { reason: 'elapsed', focused: 1500, completed: true },
        awaiting: { reason: 'focus_elapsed', since: 0, focused: 1500 },
        end_notice: { id: 1, kind: 'focus', audible: true, age: 0 },
      },
      [{ eventName: 'session_completed', properties: { elapsedMinutes: 25, presenceSeen: false } }],
      ['rest'],
    ],
    [
      'a break that runs its span opens the prompt again, with no focused time',
      async ({ timer, c }) => {
        await timer.start(25, true, undefined, 'waiting_card', fixed);
        c.advance(1_500_000);
        await timer.start(5, false, 1, 'break_continue');
        c.advance(300_000);
      },
      {
        visit: 'awaiting_choice',
        awaiting: { reason: 'break_elapsed', since: 0, focused: 0 },
        end_notice: { id: 2, kind: 'break', audible: true, age: 0 },
      },
      [{ eventName: 'session_completed', properties: { elapsedMinutes: 25, presenceSeen: false } }],
      ['rest'],
    ],
    [
      'a pause that times out ends the visit and says so once',
      async ({ timer, c }) => {
        await timer.start(25, true, undefined, 'waiting_card', fixed);
        c.advance(30_000);
        await timer.pause();
        c.advance(PAUSE_TIMEOUT_MS);
      },
      {
        state: 'ended',
        visit: 'absent',
        outcome: { reason: 'pause_timeout', focused: 30, completed: false },
        awaiting: null,
        end_notice: null,
        pause_timed_out: true,
      },
      [{ eventName: 'session_abandoned', properties: { elapsedBucket: 'under_five_minutes', reasonCategory: 'pause_timeout' } }],
      ['rest', 'focus'],
    ],
    [
      'a split opens the prompt without a notice',
      async ({ timer, c }) => {
        await timer.start(25, true, undefined, 'waiting_card', { breakMinutes: 5, open: true });
        c.advance(700_400);
        await timer.split(0);
      },
      {
        state: 'ended',
        visit: 'awaiting_choice',
        outcome: { reason: 'manual', focused: 700, completed: true },
        awaiting: { reason: 'focus_split', since: 0, focused: 700 },
        end_notice: null,
      },
      [{ eventName: 'session_completed', properties: { elapsedMinutes: 11, presenceSeen: false } }],
      ['rest'],
    ],
    [
      'an end closes the visit',
      async ({ timer, c }) => {
        await timer.start(25, true, undefined, 'waiting_card', fixed);
        c.advance(60_000);
        await timer.end();
      },
      { state: 'ended', visit: 'absent', outcome: { reason: 'manual', focused: 60, completed: false }, awaiting: null },
      [{ eventName: 'session_abandoned', properties: { elapsedBucket: 'under_five_minutes', reasonCategory: 'user_stop' } }],
      [],
    ],
  ];

  it.each(cases)('%s', async (_name, act, expected, ended, states) => {
    const linked = linkedTimer();
    await act(linked);
    expect(await linked.timer.poll()).toMatchObject(expected);
    expect(linked.events.slice(1)).toEqual(ended);
    expect(linked.presence.states).toEqual(states);
    // The prompt's age counts on; the time-out is told on one snapshot only.
    linked.c.advance(61_000);
    const later = await linked.timer.poll();
    expect(later.pause_timed_out).toBeUndefined();
    if (later.awaiting) expect(later.awaiting.since).toBe(61);
    expect(linked.events.slice(1)).toEqual(ended);
  });

  it('numbers visits and focus parts, and records each focus start', async () => {
    const { timer, c, events } = linkedTimer();
    const seen: [string | null | undefined, number | null | undefined, number | null | undefined][] = [];
    const step = (s: TimerSnapshot) => void seen.push([s.visit, s.generation, s.focus_sequence]);
    step(await timer.start(50, true, undefined, 'waiting_card', { breakMinutes: 10, open: true }));
    c.advance(60_000);
    step(await timer.split(0));
    step(await timer.start(50, true, 1, 'break_continue'));
    c.advance(60_000);
    step(await timer.split(0));
    step(await timer.start(10, false, 1, 'break_continue'));
    step(await timer.end());
    step(await timer.start(25, true, undefined, 'waiting_card', fixed));
    expect(seen).toEqual([
      ['focusing', 1, 1],
      ['awaiting_choice', 1, 1],
      ['focusing', 1, 2],
      ['awaiting_choice', 1, 2],
      ['resting', 1, 2],
      ['absent', 1, 2],
      ['focusing', 2, 3],
    ]);
    expect(events.filter((e) => e.eventName === 'session_started').map((e) => e.properties)).toEqual([
      { plannedMinutes: 0, presenceBand: 'zero', entrySurface: 'waiting_card', startTrigger: 'manual' },
      { plannedMinutes: 0, presenceBand: 'zero', entrySurface: 'break_continue', startTrigger: 'manual' },
      { plannedMinutes: 25, presenceBand: 'zero', entrySurface: 'waiting_card', startTrigger: 'manual' },
    ]);
  });

  it('records the first companion seen in each focus part, and reports rest while paused', async () => {
    const { timer, c, presence, events } = linkedTimer();
    await timer.start(25, true, undefined, 'waiting_card', fixed);
    c.advance(90_000);
    presence.show(5);
    presence.show(2);
    await timer.pause();
    await timer.resume();
    await timer.end();
    await timer.start(25, true, undefined, 'waiting_card', fixed);
    expect(events.map((e) => [e.eventName, e.properties])).toEqual([
      ['session_started', { plannedMinutes: 25, presenceBand: 'zero', entrySurface: 'waiting_card', startTrigger: 'manual' }],
      ['real_presence_seen', { secondsFromStart: 90, countBucket: 'four_to_seven' }],
      ['session_abandoned', { elapsedBucket: 'under_five_minutes', reasonCategory: 'user_stop' }],
      ['session_started', { plannedMinutes: 25, presenceBand: 'one_to_three', entrySurface: 'waiting_card', startTrigger: 'manual' }],
      ['real_presence_seen', { secondsFromStart: 0, countBucket: 'one_to_three' }],
    ]);
    expect(presence.states).toEqual(['rest', 'focus']);
  });

  it('changes nothing on a split outside a running focus part', async () => {
    const { timer, c } = linkedTimer();
    await timer.start(25, true, undefined, 'waiting_card', fixed);
    c.advance(1_500_000);
    await timer.start(5, false, 1, 'break_continue');
    c.advance(60_000);
    expect(await timer.split(1)).toMatchObject({ state: 'running', visit: 'resting', focused: 60 });
  });

  it('ends the running visit on a delete-all, and tells its listeners', async () => {
    vi.useFakeTimers();
    const ports = createDesktopPorts(null);
    const seen: TimerSnapshot[] = [];
    await ports.timer.subscribe((s) => seen.push(s));
    await ports.timer.start(25, true, undefined, 'waiting_card', fixed);
    await ports.store.deleteAll();
    expect(seen.at(-1)).toMatchObject({ state: 'ended', visit: 'absent', outcome: { reason: 'manual' } });
    expect(vi.getTimerCount()).toBe(0);
    vi.useRealTimers();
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
