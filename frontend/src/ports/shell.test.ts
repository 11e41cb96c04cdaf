import { describe, expect, it, vi } from 'vitest';
import { buildFakeBridge, createFakeBridge, deferred, flush, type FakeBridge } from '../testing/fakeBridge';
import { focusingSnapshot } from '../testing/snapshots';
import {
  createShellDisplayMeasurementPort,
  createShellFieldRelay,
  createShellMeasurementPort,
  createShellPresencePort,
  createShellStorePort,
  createShellSurfacePort,
  createShellTimerPort,
  createShellUiCommands,
} from './shell';
import type { AnalyticsEvent, FieldState, TimerSnapshot } from './types';

const snap = (revision: number, extra: Partial<TimerSnapshot> = {}): TimerSnapshot =>
  focusingSnapshot(revision, { generation: 1, ...extra });

describe('timer port', () => {
  it('passes snapshots through the revision filter', async () => {
    const bridge = createFakeBridge();
    bridge.respond('timer_poll', () => snap(5));
    const timer = createShellTimerPort(bridge);
    const seen: (number | null | undefined)[] = [];
    await timer.subscribe((s) => seen.push(s.revision));
    expect(seen).toEqual([5]); // first snapshot after start: no held revision, accepted

    bridge.push('timer-snapshot', snap(5));
    bridge.push('timer-snapshot', snap(4));
    bridge.push('timer-snapshot', snap(6));
    expect(seen).toEqual([5, 6]);

    // A command reply that arrives after the event with its revision yields the held snapshot.
    bridge.respond('timer_pause', () => snap(6, { state: 'paused' }));
    bridge.push('timer-snapshot', snap(6, { state: 'running', focused: 999 }));
    const reply = await timer.pause(1);
    expect(reply.revision).toBe(6);
    expect(reply.state).toBe('running');

    bridge.respond('timer_poll', () => snap(3));
    expect((await timer.poll()).revision).toBe(6);
  });

  it('drops malformed snapshot events', async () => {
    const bridge = createFakeBridge();
    bridge.respond('timer_poll', () => snap(1));
    const timer = createShellTimerPort(bridge);
    const listener = vi.fn();
    await timer.subscribe(listener);
    listener.mockClear();
    const bad: unknown[] = [
      null,
      'snapshot',
      [snap(2)],
      { ...snap(2), state: 'sleeping' },
      { ...snap(2), remaining: '10' },
      { ...snap(2), revision: 2.5 },
      { ...snap(2), outcome: { reason: 'elapsed', focused: 10 } },
      { ...snap(2), end_notice: { id: 1, kind: 'focus', audible: 'yes', age: 0 } },
      (({ focused: _focused, ...rest }) => rest)(snap(2)),
    ];
    for (const payload of bad) bridge.push('timer-snapshot', payload);
    expect(listener).not.toHaveBeenCalled();
    bridge.push('timer-snapshot', snap(2));
    expect(listener).toHaveBeenCalledTimes(1);
  });

  it("keeps the in-browser timer's pause time-out mark out of the shell's snapshots", async () => {
    const bridge = createFakeBridge();
    bridge.respond('timer_end', () => ({ ...snap(4, { state: 'ended', visit: 'absent' }), pause_timed_out: true }));
    const timer = createShellTimerPort(bridge);
    const listener = vi.fn();
    await timer.subscribe(listener);
    bridge.push('timer-snapshot', { ...snap(3, { visit: 'absent' }), pause_timed_out: true });
    expect(listener.mock.calls.at(-1)![0]).not.toHaveProperty('pause_timed_out');
    expect(await timer.end(1)).not.toHaveProperty('pause_timed_out');
  });

  it('leaves optional arguments out instead of sending null', async () => {
    const bridge = createFakeBridge();
    bridge.respond('timer_poll', () => snap(1));
    for (const command of ['timer_start', 'timer_pause', 'timer_resume', 'timer_end', 'timer_split']) {
      bridge.respond(command, () => snap(2));
    }
    const timer = createShellTimerPort(bridge);
    const cases: [() => Promise<unknown>, string, unknown, boolean][] = [
      [() => timer.pause(), 'timer_pause', undefined, false],
      [() => timer.pause(3), 'timer_pause', { generation: 3 }, true],
      [() => timer.resume(), 'timer_resume', undefined, false],
      [() => timer.end(0), 'timer_end', { generation: 0 }, true],
      [() => timer.split(4), 'timer_split', { generation: 4 }, true],
      [() => timer.poll(), 'timer_poll', undefined, false],
      [() => timer.start(25), 'timer_start', { minutes: 25, recordSession: true }, true],
      [() => timer.start(5, false, 2), 'timer_start', { minutes: 5, recordSession: false, generation: 2 }, true],
      [
        () => timer.start(50, true, undefined, 'waiting_card', { breakMinutes: 10, open: false }),
        'timer_start',
        { minutes: 50, recordSession: true, entrySurface: 'waiting_card', breakMinutes: 10, open: false },
        true,
      ],
    ];
    for (const [call, command, args, withArgs] of cases) {
      bridge.calls.length = 0;
      await call();
      expect(bridge.calls[0]).toEqual({ command, args, withArgs });
      if (args) expect(Object.keys(args)).toEqual(Object.keys(bridge.calls[0]!.args as object));
    }
  });

  it('answers a refused start with the polled snapshot marked rejected', async () => {
    const bridge = createFakeBridge();
    bridge.respond('timer_poll', () => snap(8, { state: 'idle', visit: 'absent' }));
    bridge.respond('timer_start', () => {
      throw { code: 'restart_pending', action: 'start' };
    });
    const timer = createShellTimerPort(bridge);
    const result = await timer.start(25, true, undefined, 'waiting_card');
    expect(bridge.commands()).toEqual(['timer_start', 'timer_poll']);
    expect(result).toMatchObject({ revision: 8, visit: 'absent', rejected: true });
    bridge.respond('timer_poll', () => {
      throw 'gone';
    });
    const held = await timer.poll();
    expect(held.revision).toBe(8);
    expect(held).not.toHaveProperty('rejected');
  });

  it('reports the timer as it is when a command or the poll fails', async () => {
    const bridge = createFakeBridge();
    bridge.respond('timer_poll', () => snap(3, { state: 'paused' }));
    bridge.respond('timer_resume', () => {
      throw { code: 'stale_visit' };
    });
    const timer = createShellTimerPort(bridge);
    expect(await timer.resume(9)).toMatchObject({ revision: 3, state: 'paused' });
    expect(bridge.commands()).toEqual(['timer_resume', 'timer_poll']);

    bridge.respond('timer_poll', () => {
      throw { code: 'state_unavailable' };
    });
    bridge.respond('timer_end', () => ({ not: 'a snapshot' }));
    expect(await timer.end(9)).toMatchObject({ revision: 3, state: 'paused' });
  });
});

describe('surface port', () => {
  it('repeats a failed request once, unless a newer one was made', async () => {
    const bridge = createFakeBridge();
    const answers: ReturnType<typeof deferred>[] = [];
    bridge.respond('set_widget_surface', () => {
      const d = deferred();
      answers.push(d);
      return d.promise;
    });
    const surface = createShellSurfacePort(bridge);

    const first = surface.setSurface('card', 248);
    const second = surface.setSurface('capsule');
    answers[0]!.reject('panel busy');
    answers[1]!.resolve(null);
    expect(await first).toBe(false);
    expect(await second).toBe(true);
    expect(bridge.calls.map((c) => c.args)).toEqual([{ surface: 'card', height: 248 }, { surface: 'capsule' }]);

    const third = surface.setSurface('card', 320);
    answers[2]!.reject('once');
    await flush();
    answers[3]!.resolve(null);
    expect(await third).toBe(true);

    const fourth = surface.setSurface('card', 320);
    answers[4]!.reject('once');
    await flush();
    answers[5]!.reject('twice');
    expect(await fourth).toBe(false);
    expect(bridge.calls).toHaveLength(6);
  });
});

describe('store port', () => {
  it('sends analytics events one at a time in recording order, also after a failure', async () => {
    const bridge = createFakeBridge();
    const pending: { name: string; answer: ReturnType<typeof deferred> }[] = [];
    bridge.respond('event_record', (args) => {
      const answer = deferred();
      pending.push({ name: (args as { event: { eventName: string } }).event.eventName, answer });
      return answer.promise;
    });
    const store = createShellStorePort(bridge);
    // Only the order counts here, not whether the events are well formed.
    const event = (eventName: string) => ({ eventName, properties: {} }) as unknown as AnalyticsEvent;
    const results = ['app_opened', 'break_started', 'error_observed'].map((name) =>
      store.recordEvent!(event(name)).then(
        () => 'ok',
        (e: unknown) => e,
      ),
    );

    await flush();
    expect(pending.map((p) => p.name)).toEqual(['app_opened']);
    pending[0]!.answer.reject({ code: 'local_store_unavailable' });
    await flush();
    expect(pending.map((p) => p.name)).toEqual(['app_opened', 'break_started']);
    pending[1]!.answer.resolve(null);
    await flush();
    pending[2]!.answer.resolve(null);

    expect(await Promise.all(results)).toEqual([{ code: 'local_store_unavailable' }, 'ok', 'ok']);
    expect(bridge.calls[0]!.args).toEqual({ event: event('app_opened') });
  });

  it('hands store errors to the caller unchanged', async () => {
    const bridge = createFakeBridge();
    bridge.respond('store_delete_all', () => {
      throw { code: 'credential_delete_failed' };
    });
    bridge.respond('store_settings_get', () => null);
    const store = createShellStorePort(bridge);
    await expect(store.deleteAll()).rejects.toEqual({ code: 'credential_delete_failed' });
    expect(await store.getSetting('strength')).toBeNull();
    expect(bridge.calls.at(-1)).toEqual({ command: 'store_settings_get', args: { key: 'strength' }, withArgs: true });
  });
});

describe('command replies', () => {
  const day = { date: '2026-03-01', completedSessions: 1, focusedMinutes: 25 };
  const status = { available: true, enabled: false, deletionStatus: 'none', pendingDeletionCount: 0 };
  const challenge = { request: 1, focusGeneration: 2, focusSequence: 3, displayEpoch: 4, presenceRevision: 5 };
  const share = { image: 'saved', savedName: 'pelorine.png', browserOpened: false };
  const record = { kind: 'today', completedSessions: 1, focusedMinutes: 25 } as const;
  const stamp = { focusGeneration: 2, focusSequence: 3, presenceRevision: 5 };

  // Each command with a reply that fits, one that does not, and how the port is asked.
  const cases: [string, unknown, unknown, (bridge: FakeBridge) => Promise<unknown> | undefined][] = [
    [
      'store_today_stats',
      { completedSessions: 1, focusedMinutes: 25, recentDays: [day] },
      { completedSessions: '1', focusedMinutes: 25, recentDays: [] },
      (b) => createShellStorePort(b).todayStats(),
    ],
    [
      'store_month_stats',
      { days: [day], totalSessions: 1, totalMinutes: 25 },
      { days: [{ ...day, date: 20260301 }], totalSessions: 1, totalMinutes: 25 },
      (b) => createShellStorePort(b).monthStats(2026, 3),
    ],
    ['store_settings_get', '25', 25, (b) => createShellStorePort(b).getSetting('focus_minutes')],
    ['measurement_status', status, { ...status, deletionStatus: 'gone' }, (b) => createShellMeasurementPort(b).status()],
    ['measurement_set_enabled', status, null, (b) => createShellMeasurementPort(b).setEnabled(true)],
    ['measurement_display_challenge', challenge, { request: 1 }, (b) => createShellDisplayMeasurementPort(b).challenge(stamp)],
    ['presence_retry_connection', true, 'true', (b) => createShellPresencePort(b).retryConnection?.()],
    ['share_image', share, { ...share, savedName: 7 }, (b) => createShellUiCommands(b).shareImage?.(record, new Uint8Array([1]))],
    ['report_issue', 'sent', { sent: true }, (b) => createShellUiCommands(b).reportIssue?.()],
  ];

  it('reads each reply through its table and rejects one that does not fit', async () => {
    for (const [command, fits, misfit, ask] of cases) {
      const bridge = createFakeBridge();
      bridge.respond(command, () => ({ ...(fits as object), later: true }));
      if (typeof fits !== 'object') bridge.respond(command, () => fits);
      expect({ command, answer: await ask(bridge) }).toEqual({ command, answer: fits });
      bridge.respond(command, () => misfit);
      await expect(ask(bridge), command).rejects.toThrow(`${command} answered a malformed reply`);
    }
  });

  it("keeps each port's answer to a failure for a reply that does not fit", async () => {
    const bridge = createFakeBridge();
    bridge.respond('presence_summary', () => 'true');
    expect(await createShellPresencePort(bridge).summary()).toBe(false);
    bridge.respond('measurement_display_challenge', () => null);
    expect(await createShellDisplayMeasurementPort(bridge).challenge(stamp)).toBeNull();

    // A snapshot renamed on one side is no snapshot: the poll keeps the held one.
    const timer = createShellTimerPort(bridge);
    bridge.respond('timer_poll', () => snap(2));
    expect((await timer.poll()).revision).toBe(2);
    const { focus_planned, ...renamed } = snap(3, { focus_planned: 3000 });
    bridge.respond('timer_poll', () => ({ ...renamed, focusPlanned: focus_planned }));
    expect(await timer.poll()).toEqual(snap(2));
  });
});

describe('presence port', () => {
  const driver = (members: { slot: number; resting?: boolean; stale?: boolean }[], extra = {}) => ({
    measurementRevision: 4,
    visitGeneration: 2,
    connection: 'connected',
    visibleCount: members.length,
    members: members.map((m) => ({ resting: false, stale: false, ...m })),
    receivedEmote: null,
    ...extra,
  });

  it('adds each member a companion chosen by slot', async () => {
    const bridge = createFakeBridge();
    const presence = createShellPresencePort(bridge);
    await flush();
    const seen: string[][] = [];
    presence.subscribe((s) => seen.push(s.members.map((m) => m.character)));
    expect(seen).toEqual([[]]);
    expect(presence.snapshot()).toEqual({ connection: 'offline', visibleCount: 0, members: [], receivedEmote: null });

    bridge.push('pelorine-presence-state', driver([{ slot: 9 }, { slot: 0 }, { slot: 7 }, { slot: 6 }, { slot: 3 }]));
    expect(seen.at(-1)).toEqual(['bird-sparrow', 'dog-shiba', 'dog-shiba', 'bird-white', 'rabbit']);
    expect(presence.snapshot().measurementRevision).toBe(4);
  });

  it('drops malformed presence snapshots and keeps the held one', async () => {
    const bridge = createFakeBridge();
    const presence = createShellPresencePort(bridge);
    await flush();
    bridge.push('pelorine-presence-state', driver([{ slot: 1 }]));
    const listener = vi.fn();
    presence.subscribe(listener);
    listener.mockClear();
    const bad: unknown[] = [
      undefined,
      { ...driver([]), connection: 'lost' },
      { ...driver([]), members: null },
      driver([{ slot: '1' as unknown as number }]),
      { ...driver([]), visibleCount: '0' },
      { ...driver([]), receivedEmote: { kind: 'wave', sequence: 1, slot: 0 } },
      { ...driver([]), connectionFailure: 'oops' },
    ];
    for (const payload of bad) bridge.push('pelorine-presence-state', payload);
    expect(listener).not.toHaveBeenCalled();
    expect(presence.snapshot().members).toHaveLength(1);
  });

  it('answers the summary with a boolean and ignores fire-and-forget failures', async () => {
    const bridge = createFakeBridge();
    const presence = createShellPresencePort(bridge);
    bridge.respond('presence_summary', () => {
      throw 'offline';
    });
    expect(await presence.summary()).toBe(false);
    bridge.respond('presence_summary', () => 'true');
    expect(await presence.summary()).toBe(false);
    bridge.respond('presence_summary', () => true);
    expect(await presence.summary()).toBe(true);

    bridge.respond('presence_send_emote', () => {
      throw { code: 'no_visit' };
    });
    expect(() => presence.sendEmote('kira')).not.toThrow();
    presence.changeState('rest');
    await flush();
    expect(bridge.calls.slice(-2).map((c) => c.args)).toEqual([{ kind: 'kira' }, { state: 'rest' }]);

    bridge.respond('presence_retry_connection', () => {
      throw 'refused';
    });
    await expect(presence.retryConnection!()).rejects.toBe('refused');
  });
});

describe('ui commands', () => {
  it('passes only well-formed pointer payloads', async () => {
    const bridge = createFakeBridge();
    const ui = createShellUiCommands(bridge);
    const moves: unknown[] = [];
    const overs: unknown[] = [];
    await ui.onPointerMove((p) => moves.push(p));
    await ui.onPointerOver((o) => overs.push(o));
    for (const payload of [{ x: 3 }, { x: 3, y: Infinity }, { x: 3, y: Number.NaN }, { x: '3', y: 4 }, null, [1, 2]]) {
      bridge.push('pelorine-pointer-move', payload);
    }
    bridge.push('pelorine-pointer-move', { x: 10, y: 5 });
    for (const payload of ['true', 1, null, { over: true }]) bridge.push('pelorine-pointer-over', payload);
    bridge.push('pelorine-pointer-over', false);
    expect(moves).toEqual([{ x: 10, y: 5 }]);
    expect(overs).toEqual([false]);
  });

  it('tells of a refused keyboard whatever the payload', async () => {
    const bridge = createFakeBridge();
    const refused = vi.fn();
    await createShellUiCommands(bridge).onKeyboardRefused?.(refused);
    bridge.push('pelorine-keyboard-refused');
    bridge.push('pelorine-keyboard-refused', { any: 1 });
    expect(refused).toHaveBeenCalledTimes(2);
  });

  it('releases a listener through the function it resolves with', async () => {
    const bridge = createFakeBridge();
    const ui = createShellUiCommands(bridge);
    const opened = vi.fn();
    const unlisten = await ui.onOpenSettings(opened);
    bridge.push('pelorine-open-settings');
    unlisten();
    bridge.push('pelorine-open-settings');
    expect(opened).toHaveBeenCalledTimes(1);
    expect(bridge.listenerCount('pelorine-open-settings')).toBe(0);
  });

  it('sends the PNG as a byte array and yields no version on failure', async () => {
    const bridge = createFakeBridge();
    const ui = createShellUiCommands(bridge);
    bridge.respond('share_image', () => ({ image: 'copied', savedName: null, browserOpened: true }));
    const record = { kind: 'today' as const, completedSessions: 2, focusedMinutes: 50 };
    await ui.shareImage!(record, new Uint8Array([137, 80, 78, 71]));
    expect(bridge.calls[0]!.args).toEqual({ record, png: [137, 80, 78, 71] });

    expect(await ui.appVersion!()).toBe('1.4.0');
    bridge.version = null;
    expect(await ui.appVersion!()).toBeNull();

    bridge.respond('app_quit', () => {
      throw 'quit failed';
    });
    expect(ui.quitApp!()).toBeUndefined();
    await ui.openHistoryWindow('capsule_dots');
    expect(bridge.calls.at(-1)!.args).toEqual({ entrySurface: 'capsule_dots' });
  });
});

describe('field relay', () => {
  const state = (view: FieldState['view']): FieldState => ({
    focusGeneration: 3,
    focusSequence: 2,
    presenceRevision: 10,
    presenceGeneration: 3,
    view,
    paused: false,
    strength: 'normal',
    members: [{ slot: 1, resting: false, stale: false, character: 'cat-tuxedo' }],
    selfEmote: null,
    selfCharacter: 'rabbit',
    selfCue: null,
  });

  /** Two windows whose targeted emits reach each other, as the shell routes them. */
  function connectWindows() {
    const windows: Record<string, FakeBridge> = {};
    const relay = async (label: string, event: string, payload: unknown) => {
      windows[label]?.push(event, payload);
    };
    const capsule = (windows.capsule = buildFakeBridge({ label: 'capsule', relay }));
    const overlay = (windows.overlay = buildFakeBridge({ label: 'overlay', relay }));
    return { capsule, overlay };
  }

  it('brings a late overlay the capsule state in answer to its request', async () => {
    const { capsule, overlay } = connectWindows();
    const capsuleRelay = createShellFieldRelay(capsule, 'capsule');
    await flush();
    expect(capsule.emitted).toHaveLength(1); // announced once listening, to nobody
    capsuleRelay.publish(state('focus'));

    const seen: string[] = [];
    await createShellFieldRelay(overlay, 'overlay').subscribe((s) => seen.push(s.view));
    await flush();
    expect(seen).toEqual(['idle', 'focus']);
    expect(overlay.emitted).toEqual([{ label: 'capsule', event: 'pelorine-field-state-request', payload: null }]);
  });

  it('lets a late capsule announce its state once on its own', async () => {
    const { capsule, overlay } = connectWindows();
    const overlayRelay = createShellFieldRelay(overlay, 'overlay');
    const seen: FieldState[] = [];
    await overlayRelay.subscribe((s) => seen.push(s));
    const capsuleRelay = createShellFieldRelay(capsule, 'capsule');
    await flush();
    expect(seen.map((s) => s.view)).toEqual(['idle', 'idle']);

    capsuleRelay.publish(state('breaking'));
    expect(seen.at(-1)).toEqual(state('breaking'));
    expect(overlayRelay.snapshot()).toEqual(state('breaking'));
    expect(capsule.emitted.filter((e) => e.event === 'pelorine-field-state')).toHaveLength(2);
  });

  it('ignores relayed payloads that are not a field state', async () => {
    const overlay = createFakeBridge('overlay');
    const relay = createShellFieldRelay(overlay, 'overlay');
    const listener = vi.fn();
    const unlisten = await relay.subscribe(listener);
    listener.mockClear();
    for (const payload of [null, { ...state('focus'), members: 'none' }, { ...state('focus'), view: 'dancing' }, { view: 'focus' }]) {
      overlay.push('pelorine-field-state', payload);
    }
    expect(listener).not.toHaveBeenCalled();
    unlisten();
    expect(overlay.listenerCount('pelorine-field-state')).toBe(0);
  });

  it('neither sends nor answers in the history and feedback windows', async () => {
    const history = createFakeBridge('history');
    const relay = createShellFieldRelay(history, 'none');
    relay.publish(state('focus'));
    await relay.subscribe(() => undefined);
    await flush();
    expect(history.emitted).toEqual([]);
    expect(history.listenerCount('pelorine-field-state-request')).toBe(0);
  });
});
