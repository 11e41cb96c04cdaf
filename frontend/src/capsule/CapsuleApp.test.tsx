import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { SoundEngine } from '../audio/soundEngine';
import { createBrowserTimer } from '../ports/browserTimer';
import { DesktopPortsProvider } from '../ports/context';
import { createDesktopPorts } from '../ports/createPorts';
import type { DesktopPorts, FieldState, TimerSnapshot } from '../ports/types';
import { createFakeBridge, flush, type FakeBridge } from '../testing/fakeBridge';
import { failedPresence, focusingSnapshot, idleSnapshot } from '../testing/snapshots';
import { breakTexts, capsuleTexts, focusCapsuleTexts, waitingTexts } from '../texts';
import { CapsuleApp } from './CapsuleApp';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function recordingEngine() {
  const calls: string[] = [];
  const engine: SoundEngine = {
    unlock: async () => void calls.push('unlock'),
    start: async (sound, volume) => void calls.push(`start ${sound} ${volume}`),
    stop: () => void calls.push('stop'),
    setVolume: (v) => void calls.push(`volume ${v}`),
    setAttenuated: (a) => void calls.push(`attenuated ${a}`),
    playChime: async (voice, melody, volume) => void calls.push(`chime ${voice} ${melody} ${volume}`),
    cancelChimes: () => void calls.push('cancelChimes'),
    dispose: () => void calls.push('dispose'),
  };
  return { engine, calls };
}

const snap = idleSnapshot;
const focusing = focusingSnapshot;
const awaiting = (revision: number, extra: Partial<TimerSnapshot> = {}) =>
  snap(revision, {
    state: 'ended',
    visit: 'awaiting_choice',
    focused: 1500,
    outcome: { reason: 'elapsed', focused: 1500, completed: true },
    awaiting: { reason: 'focus_elapsed', since: 30, focused: 1500 },
    focus_sequence: 1,
    ...extra,
  });

const events = (bridge: FakeBridge) =>
  bridge.callsOf('event_record').map((c) => (c.args as { event: { eventName: string; properties: object } }).event);

async function mountShell(settings: Record<string, string> = { onboarding_done: 'true' }, prepare?: (b: FakeBridge) => void) {
  const bridge = createFakeBridge('capsule', settings);
  bridge.respond('timer_poll', () => snap(1));
  bridge.respond('store_today_stats', () => ({ completedSessions: 0, focusedMinutes: 0, recentDays: [] }));
  prepare?.(bridge);
  const ports = createDesktopPorts(bridge);
  const { engine, calls } = recordingEngine();
  const view = render(
    <StrictMode>
      <DesktopPortsProvider ports={ports}>
        <CapsuleApp createEngine={() => engine} />
      </DesktopPortsProvider>
    </StrictMode>,
  );
  await act(() => flush(20));
  return { bridge, ports, calls, view };
}

const field = (bridge: FakeBridge): FieldState =>
  bridge.emitted.filter((e) => e.event === 'pelorine-field-state').at(-1)!.payload as FieldState;

describe('start-up', () => {
  it('shows the waiting card with the stored companion and records app_opened once', async () => {
    const { bridge, view } = await mountShell({ onboarding_done: 'true', companion_character: 'rabbit' });
    const companion = view.container.querySelector('.waiting-companion')!;
    expect(companion.getAttribute('data-character')).toBe('rabbit');
    expect(events(bridge).filter((e) => e.eventName === 'app_opened')).toEqual([
      { eventName: 'app_opened', properties: { launchSource: 'direct' } },
    ]);
    expect(field(bridge)).toMatchObject({ view: 'idle', selfCharacter: 'rabbit', strength: 'normal' });
  });

  it('shows the onboarding when today cannot be read, and records each failed read', async () => {
    const { bridge, view } = await mountShell({ onboarding_done: 'true' }, (b) => {
      b.reply('store_today_stats', false, { code: 'local_store_unavailable' });
      b.reply('store_settings_get', false, { code: 'local_store_unavailable' }, { key: 'strength' });
    });
    expect(view.container.querySelector('section.onboarding')).not.toBeNull();
    const startup = events(bridge).filter((e) => e.eventName === 'error_observed');
    expect(startup).toEqual([
      { eventName: 'error_observed', properties: { errorCode: 'local_store_unavailable', surface: 'startup' } },
      { eventName: 'error_observed', properties: { errorCode: 'local_store_unavailable', surface: 'startup' } },
    ]);
  });
});

describe('starting', () => {
  it('sends one timer_start for a double press and shows the pill', async () => {
    const { bridge, view } = await mountShell();
    bridge.hold('timer_start');
    bridge.respond('timer_start', () => focusing(2));
    const start = screen.getByText('25分 はじめる');
    fireEvent.click(start);
    fireEvent.click(start);
    expect(bridge.callsOf('timer_start')).toHaveLength(1);
    expect(bridge.callsOf('timer_start')[0]!.args).toEqual({
      minutes: 25,
      recordSession: true,
      entrySurface: 'waiting_card',
      breakMinutes: 5,
      open: false,
    });
    await act(() => bridge.release('timer_start'));
    await act(() => flush(10));
    expect(view.container.querySelector('.focus-capsule')).not.toBeNull();
    expect(bridge.callsOf('set_widget_surface').map((c) => c.args)).toContainEqual({ surface: 'capsule' });
    // The same rhythm as stored writes nothing.
    expect(bridge.callsOf('store_settings_set')).toEqual([]);
  });

  it('leaves the waiting card in place and records nothing for a refused start', async () => {
    const { bridge, view } = await mountShell();
    bridge.reply('timer_start', false, { code: 'restart_pending' });
    fireEvent.click(screen.getByText('25分 はじめる'));
    await act(() => flush(20));
    expect(view.container.querySelector('.waiting-card')).not.toBeNull();
    expect(events(bridge).map((e) => e.eventName)).toEqual(['app_opened']);
  });

  it('continues and rests from the break card with the visit generation', async () => {
    const { bridge, view } = await mountShell();
    act(() => void bridge.push('timer-snapshot', awaiting(5)));
    expect(screen.getByText('25分の集中が終わりました · たった今')).toBeTruthy();
    bridge.respond('timer_start', () => focusing(6, { generation: 3 }));
    fireEvent.click(screen.getByText(breakTexts.continue));
    await act(() => flush(10));
    expect(bridge.callsOf('timer_start')[0]!.args).toEqual({
      minutes: 25,
      recordSession: true,
      generation: 3,
      entrySurface: 'break_continue',
      breakMinutes: 5,
      open: false,
    });
    act(() => void bridge.push('timer-snapshot', awaiting(7)));
    bridge.respond('timer_start', () => snap(8, { state: 'running', visit: 'resting' }));
    fireEvent.click(screen.getByText(breakTexts.rest(5)));
    await act(() => flush(10));
    expect(bridge.callsOf('timer_start')[1]!.args).toEqual({
      minutes: 5,
      recordSession: false,
      generation: 3,
      entrySurface: 'break_continue',
    });
    expect(view.container.querySelector('.focus-capsule--break')).not.toBeNull();
    expect(events(bridge).at(-1)).toEqual({ eventName: 'break_started', properties: { plannedMinutes: 5 } });
  });
});

describe('snapshots and chimes', () => {
  it('keeps the settings open while the visit moves on, then shows the break card', async () => {
    const { bridge, view } = await mountShell();
    act(() => void bridge.push('timer-snapshot', focusing(2)));
    act(() => void bridge.push('pelorine-open-settings'));
    expect(view.container.querySelector('.settings-card[data-view="settings"]')).not.toBeNull();
    act(() => void bridge.push('timer-snapshot', awaiting(3)));
    expect(view.container.querySelector('.settings-card')).not.toBeNull();
    fireEvent.click(screen.getByText('閉じる'));
    expect(view.container.querySelector('.break-card')).not.toBeNull();
  });

  it.each([
    ['age 5 on the first snapshot plays', 5, 'wood', ['chime wood focus 0.6'], true],
    ['age 6 on the first snapshot is only remembered', 6, 'wood', [], false],
    ['chime none still cues the stretch', 0, 'none', [], true],
  ])('%s', async (_name, age, chime, chimes, cue) => {
    const { bridge, calls } = await mountShell({ onboarding_done: 'true', end_chime: chime }, (b) =>
      b.respond('timer_poll', () => awaiting(9, { end_notice: { id: 4, kind: 'focus', audible: true, age } })),
    );
    expect(calls.filter((c) => c.startsWith('chime'))).toEqual(chimes);
    expect(field(bridge).selfCue ?? null).toEqual(cue ? { kind: 'stretch', sequence: 4 } : null);
    // The same notice again never plays; a newer one plays whatever its age.
    act(() => void bridge.push('timer-snapshot', awaiting(10, { end_notice: { id: 4, kind: 'focus', audible: true, age: 1 } })));
    act(() => void bridge.push('timer-snapshot', awaiting(11, { end_notice: { id: 5, kind: 'break', audible: true, age: 99 } })));
    expect(calls.filter((c) => c.startsWith('chime'))).toEqual(chime === 'none' ? [] : [...chimes, 'chime wood break 0.6']);
  });

  it("reads today's numbers again once per focus outcome", async () => {
    const { bridge, view } = await mountShell();
    let sessions = 0;
    bridge.respond('store_today_stats', () => ({ completedSessions: sessions, focusedMinutes: sessions * 25, recentDays: [] }));
    const reads = () => bridge.callsOf('store_today_stats').length;
    const atStart = reads();
    const push = async (snapshot: TimerSnapshot) => {
      act(() => void bridge.push('timer-snapshot', snapshot));
      await act(() => flush(10));
    };
    await push(focusing(2));
    sessions = 1;
    await push(awaiting(3));
    // The same outcome, shown again with the prompt's time moved on, is no new one.
    await push(awaiting(4, { awaiting: { reason: 'focus_elapsed', since: 31, focused: 1500 } }));
    expect(reads()).toBe(atStart + 1);
    await push(snap(5));
    expect(view.container.textContent).toContain(waitingTexts.today(1, 25));
    // The next focus's outcome reads again.
    await push(focusing(7, { focus_sequence: 2 }));
    sessions = 2;
    await push(awaiting(8, { focus_sequence: 2 }));
    await push(snap(9, { focus_sequence: 2 }));
    expect(reads()).toBe(atStart + 2);
    expect(view.container.textContent).toContain(waitingTexts.today(2, 50));
  });

  it('starts the bed in focus, halves it while paused, stops it on the waiting card', async () => {
    const { bridge, calls } = await mountShell({ onboarding_done: 'true', ambient_sound: 'rain', ambient_sound_volume: '0.5' });
    act(() => void bridge.push('timer-snapshot', focusing(2)));
    expect(calls.slice(-2)).toEqual(['start rain 0.5', 'attenuated false']);
    act(() => void bridge.push('timer-snapshot', focusing(3, { state: 'paused' })));
    expect(calls.slice(-2)).toEqual(['volume 0.5', 'attenuated true']);
    act(() => void bridge.push('timer-snapshot', snap(4)));
    expect(calls.at(-1)).toBe('stop');
  });
});

describe('the in-browser timer', () => {
  /** The capsule on the browser ports with the given settings; `advance` moves the page's and the timer's clock together. */
  async function mountWithBrowserTimer(settings: Record<string, string>) {
    vi.useFakeTimers();
    let clock = 0;
    const base = createDesktopPorts(null);
    for (const [key, value] of Object.entries(settings)) await base.store.setSetting(key, value);
    const ports: DesktopPorts = { ...base, timer: createBrowserTimer(() => clock) };
    const { engine, calls } = recordingEngine();
    const view = render(
      <DesktopPortsProvider ports={ports}>
        <CapsuleApp createEngine={() => engine} now={() => 1_000_000 + clock} />
      </DesktopPortsProvider>,
    );
    const advance = async (ms: number) => {
      clock += ms;
      await act(() => vi.advanceTimersByTimeAsync(ms));
    };
    await advance(0);
    return { ports, view, calls, advance };
  }

  it('follows pause timeout and elapsed ends', async () => {
    const { view, calls, advance } = await mountWithBrowserTimer({ onboarding_done: 'true', end_chime: 'bell' });
    fireEvent.click(screen.getByText('25分 はじめる'));
    await advance(0);
    expect(view.container.querySelector('.focus-capsule')).not.toBeNull();
    fireEvent.click(screen.getByLabelText(focusCapsuleTexts.pauseCaption));
    await advance(900_000);
    await advance(1_000);
    expect(view.container.querySelector('.waiting-card')).not.toBeNull();
    const status = view.container.firstElementChild!;
    expect([status.tagName, status.getAttribute('role'), status.textContent]).toEqual(['P', 'status', capsuleTexts.pauseTimeoutStatus]);

    fireEvent.click(screen.getByText('25分 はじめる'));
    await advance(0);
    await advance(1_500_000);
    await advance(1_000);
    expect(calls.filter((c) => c.startsWith('chime'))).toEqual(['chime bell focus 0.6']);
    expect(view.container.querySelector('.break-card')).not.toBeNull();
    expect(screen.getByText('25分の集中が終わりました · たった今')).toBeTruthy();
    await advance(120_000);
    expect(screen.getByText('25分の集中が終わりました · 2分前')).toBeTruthy();
  });
  it('splits an open focus onto the break card, rests and ends the visit', async () => {
    const { ports, view, advance } = await mountWithBrowserTimer({ onboarding_done: 'true', focus_mode: 'open' });
    fireEvent.click(screen.getByText('時間を決めずに はじめる'));
    await advance(700_000);
    fireEvent.click(screen.getByLabelText(focusCapsuleTexts.splitCaption));
    fireEvent.click(screen.getByLabelText(focusCapsuleTexts.splitArmed));
    await advance(0);
    expect(view.container.querySelector('.break-card')).not.toBeNull();
    expect(screen.getByText('11分の集中を区切りました')).toBeTruthy();
    fireEvent.click(screen.getByText(breakTexts.rest(5)));
    await advance(0);
    expect(view.container.querySelector('.focus-capsule--break')).not.toBeNull();
    fireEvent.click(screen.getByLabelText(focusCapsuleTexts.endCaption));
    fireEvent.click(screen.getByLabelText(focusCapsuleTexts.endArmed));
    await advance(0);
    expect(view.container.querySelector('.waiting-card')).not.toBeNull();
    expect(await ports.timer.poll()).toMatchObject({ visit: 'absent', generation: 1, focus_sequence: 1 });
  });
});

describe('cards and the capsule over time', () => {
  it('quits only on a second press within 4 s; a press elsewhere or Escape disarms', async () => {
    vi.useFakeTimers();
    const { bridge } = await mountShellFake();
    const quit = () => screen.getByLabelText(/PELORINEを終了$/);
    fireEvent.click(quit());
    expect(screen.getByText(waitingTexts.quitConfirm)).toBeTruthy();
    expect(screen.queryByText(waitingTexts.settings)).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(4_000));
    expect(screen.queryByText(waitingTexts.quitConfirm)).toBeNull();
    fireEvent.click(quit());
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByText(waitingTexts.quitConfirm)).toBeNull();
    fireEvent.click(quit());
    fireEvent.pointerDown(document.body);
    expect(screen.queryByText(waitingTexts.quitConfirm)).toBeNull();
    fireEvent.click(quit());
    fireEvent.click(quit());
    expect(bridge.commands()).toContain('app_quit');
  });

  it('shows captions for 4 s, closes the palette after 8 s and sends emotes only at normal strength', async () => {
    vi.useFakeTimers();
    const { bridge, view } = await mountShellFake();
    act(() => void bridge.push('timer-snapshot', focusing(2)));
    const capsule = view.container.querySelector('.focus-capsule')!;
    fireEvent.pointerEnter(capsule);
    fireEvent.pointerEnter(screen.getByLabelText(focusCapsuleTexts.pauseCaption));
    expect(capsule.querySelector('.control-caption')!.textContent).toBe(focusCapsuleTexts.pauseCaption);
    await act(() => vi.advanceTimersByTimeAsync(4_000));
    expect(capsule.querySelector('.control-caption')).toBeNull();

    fireEvent.click(screen.getByLabelText(focusCapsuleTexts.emoteCaption));
    expect(view.container.querySelector('.emote-palette')).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(8_000));
    expect(view.container.querySelector('.emote-palette')).toBeNull();

    fireEvent.click(screen.getByLabelText(focusCapsuleTexts.emoteCaption));
    fireEvent.click(screen.getByLabelText('♪'));
    expect(bridge.callsOf('presence_send_emote').map((c) => c.args)).toEqual([{ kind: 'note' }]);
    await act(() => flush());
    expect(field(bridge).selfEmote).toEqual({ kind: 'note', sequence: 1 });
    await act(() => vi.advanceTimersByTimeAsync(2_200));
    expect(field(bridge).selfEmote).toBeNull();

    fireEvent.click(screen.getByLabelText(focusCapsuleTexts.strengthCaption.normal));
    expect(capsule.querySelector('.control-caption')!.textContent).toBe(focusCapsuleTexts.strengthCaption.weak);
    expect((screen.getByLabelText(focusCapsuleTexts.emoteDisabled) as HTMLButtonElement).disabled).toBe(true);
    await act(() => flush(10));
    expect(events(bridge).at(-1)).toEqual({ eventName: 'presence_visibility_changed', properties: { mode: 'weak' } });
    expect(bridge.settings.strength).toBe('weak');
  });

  it('keeps a strength whose write failed and records the failure', async () => {
    const { bridge } = await mountShellFake((b) => b.reply('store_settings_set', false, { code: 'local_store_unavailable' }));
    act(() => void bridge.push('timer-snapshot', focusing(2)));
    fireEvent.click(screen.getByLabelText(focusCapsuleTexts.strengthCaption.normal));
    await act(() => flush(10));
    expect(screen.getByLabelText(focusCapsuleTexts.strengthCaption.weak)).toBeTruthy();
    expect(events(bridge).at(-1)).toEqual({
      eventName: 'error_observed',
      properties: { errorCode: 'local_store_unavailable', surface: 'settings' },
    });
  });

  it('shows the emote feedback for 2.5 s on the break card', async () => {
    vi.useFakeTimers();
    const { bridge, view } = await mountShellFake();
    act(() => void bridge.push('timer-snapshot', awaiting(2)));
    fireEvent.click(screen.getByLabelText('zz'));
    const feedback = view.container.querySelector('.break-emotes__feedback')!;
    expect(feedback.textContent).toBe('zz');
    await act(() => vi.advanceTimersByTimeAsync(2_500));
    expect(feedback.textContent).toBe('');
  });

  it('shows the failure notice and the retry that failed', async () => {
    const { bridge, view } = await mountShellFake();
    act(() => void bridge.push('timer-snapshot', focusing(2)));
    bridge.reply('presence_retry_connection', true, false);
    act(() => void bridge.push('pelorine-presence-state', failedPresence('network_unavailable')));
    const notice = view.container.querySelector('.presence-failure')!;
    expect(notice.textContent).toContain('ネットワークに接続できません。');
    fireEvent.click(screen.getByLabelText(focusCapsuleTexts.retryLabel));
    await act(() => flush(10));
    expect(notice.textContent).toContain(focusCapsuleTexts.retryFailed);
    act(
      () =>
        void bridge.push('pelorine-presence-state', {
          measurementRevision: 1,
          visitGeneration: 1,
          connection: 'offline',
          connectionFailure: 'rate_limited',
          connectionRetryable: false,
          visibleCount: 0,
          members: [],
          receivedEmote: null,
        }),
    );
    const fresh = view.container.querySelector('.presence-failure')!;
    expect(fresh.textContent).toBe(
      '少し待ってから接続をお試しください。タイマーはそのまま使えます。設定のお問い合わせからご連絡ください。',
    );
  });
});

describe('keys and captions anywhere in the window', () => {
  it('closes the rhythm sheet on Escape wherever the focus is, and only the sheet', async () => {
    const { view } = await mountShellFake();
    fireEvent.click(screen.getByRole('button', { name: /長さを変える$/ }));
    expect(view.container.querySelector('.rhythm-sheet')).not.toBeNull();
    // A click on a legend leaves the focus on the body.
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(view.container.querySelector('.rhythm-sheet')).toBeNull();
    expect(view.container.querySelector('.waiting-card')).not.toBeNull();
    expect(document.activeElement!.getAttribute('aria-label')).toMatch(/長さを変える$/);
  });

  it("shows an emote item's caption on pointer entry and on focus", async () => {
    const { bridge, view } = await mountShellFake();
    act(() => void bridge.push('timer-snapshot', focusing(2)));
    const capsule = view.container.querySelector('.focus-capsule')!;
    fireEvent.pointerEnter(capsule);
    fireEvent.click(screen.getByLabelText(focusCapsuleTexts.emoteCaption));
    const caption = () => capsule.querySelector('.control-caption')?.textContent;
    fireEvent.pointerEnter(screen.getByLabelText('zz'));
    expect(caption()).toBe('zz');
    fireEvent.focus(screen.getByLabelText('✦'));
    expect(caption()).toBe('✦');
  });
});

// The shell mount for tests that run on fake timers (no StrictMode double timers to reason about).
async function mountShellFake(prepare?: (b: FakeBridge) => void) {
  const bridge = createFakeBridge('capsule', { onboarding_done: 'true' });
  bridge.respond('timer_poll', () => snap(1));
  bridge.respond('store_today_stats', () => ({ completedSessions: 0, focusedMinutes: 0, recentDays: [] }));
  prepare?.(bridge);
  const ports = createDesktopPorts(bridge);
  const { engine, calls } = recordingEngine();
  const view = render(
    <DesktopPortsProvider ports={ports}>
      <CapsuleApp createEngine={() => engine} />
    </DesktopPortsProvider>,
  );
  await act(() => flush(20));
  return { bridge, view, calls };
}
