// Adapters that carry the ports over the desktop shell's bridge.
import type { PelorineBridge } from './bridge';
import { initialFieldState, initialPresenceSnapshot, initialTimerSnapshot } from './defaults';
import { isPointerPosition, parseFieldState, parsePresenceSnapshot, parseTimerSnapshot } from './payloads';
import type {
  AnalyticsEvent,
  DisplayChallenge,
  DisplayMeasurementPort,
  FieldPort,
  FieldState,
  MeasurementPort,
  MeasurementStatus,
  MonthStats,
  PresencePort,
  PresenceSnapshot,
  ShareResult,
  StorePort,
  SurfacePort,
  TimerPort,
  TimerSnapshot,
  TodayStats,
  UiCommands,
} from './types';

const ignore = () => undefined;

function invoke(bridge: PelorineBridge, command: string, args?: object): Promise<unknown> {
  // Commands without arguments are invoked without an argument object at all.
  return args === undefined ? bridge.invoke(command) : bridge.invoke(command, args);
}

function fireAndForget(bridge: PelorineBridge, command: string, args?: object): void {
  try {
    invoke(bridge, command, args).catch(ignore);
  } catch {
    // A bridge that throws synchronously is treated like a failed command.
  }
}

function generationArgs(generation: number | undefined): { generation: number } | undefined {
  return generation == null ? undefined : { generation };
}

export function createShellTimerPort(bridge: PelorineBridge): TimerPort {
  let lastSnapshot: TimerSnapshot = initialTimerSnapshot();

  // Revision filter: whichever of a command reply and the event with the same
  // revision arrives second is dropped; an older event never wins.
  const remember = (snapshot: TimerSnapshot): TimerSnapshot => {
    const held = lastSnapshot.revision;
    if (typeof snapshot.revision === 'number' && typeof held === 'number' && snapshot.revision <= held) {
      return lastSnapshot;
    }
    lastSnapshot = snapshot;
    return snapshot;
  };

  const call = async (command: string, args?: object): Promise<TimerSnapshot> => {
    const snapshot = parseTimerSnapshot(await invoke(bridge, command, args));
    if (!snapshot) throw new Error(`${command} answered a malformed snapshot`);
    return remember(snapshot);
  };

  const poll = async (): Promise<TimerSnapshot> => {
    try {
      return await call('timer_poll');
    } catch {
      return lastSnapshot;
    }
  };

  // A failed pause, resume, end or split reports what the timer says now.
  const orPoll = async (command: string, args?: object): Promise<TimerSnapshot> => {
    try {
      return await call(command, args);
    } catch {
      return poll();
    }
  };

  return {
    poll,
    async start(minutes, recordSession = true, generation, entrySurface, rhythm) {
      const args: Record<string, unknown> = { minutes, recordSession };
      if (generation != null) args.generation = generation;
      if (entrySurface != null) args.entrySurface = entrySurface;
      if (rhythm) {
        args.breakMinutes = rhythm.breakMinutes;
        args.open = rhythm.open;
      }
      try {
        return await call('timer_start', args);
      } catch {
        const polled = await poll();
        return { ...polled, rejected: true };
      }
    },
    pause: (generation) => orPoll('timer_pause', generationArgs(generation)),
    resume: (generation) => orPoll('timer_resume', generationArgs(generation)),
    end: (generation) => orPoll('timer_end', generationArgs(generation)),
    split: (generation) => orPoll('timer_split', { generation }),
    async subscribe(listener) {
      let unlisten: () => void = ignore;
      try {
        unlisten = await bridge.listen('timer-snapshot', (payload) => {
          const snapshot = parseTimerSnapshot(payload);
          if (snapshot && remember(snapshot) === snapshot) listener(snapshot);
        });
      } catch {
        // Without the event the views still get the polled snapshot below.
      }
      listener(await poll());
      return unlisten;
    },
  };
}

export function createShellPresencePort(bridge: PelorineBridge): PresencePort {
  let held: PresenceSnapshot = initialPresenceSnapshot();
  const listeners = new Set<(snapshot: PresenceSnapshot) => void>();

  bridge
    .listen('pelorine-presence-state', (payload) => {
      const snapshot = parsePresenceSnapshot(payload);
      if (!snapshot) return;
      held = snapshot;
      for (const listener of [...listeners]) listener(snapshot);
    })
    .catch(ignore);

  return {
    snapshot: () => held,
    subscribe(listener) {
      listeners.add(listener);
      listener(held);
      return () => {
        listeners.delete(listener);
      };
    },
    async retryConnection() {
      return (await bridge.invoke('presence_retry_connection')) === true;
    },
    async summary() {
      try {
        return (await bridge.invoke('presence_summary')) === true;
      } catch {
        return false;
      }
    },
    sendEmote: (kind) => fireAndForget(bridge, 'presence_send_emote', { kind }),
    changeState: (state) => fireAndForget(bridge, 'presence_change_state', { state }),
  };
}

export function createShellSurfacePort(bridge: PelorineBridge): SurfacePort {
  let requestGeneration = 0;

  return {
    async setSurface(surface, height) {
      const generation = ++requestGeneration;
      const args = height == null ? { surface } : { surface, height };
      try {
        await bridge.invoke('set_widget_surface', args);
        return true;
      } catch {
        // Repeat once, unless a newer request has been made meanwhile.
      }
      if (generation !== requestGeneration) return false;
      try {
        await bridge.invoke('set_widget_surface', args);
        return true;
      } catch {
        return false;
      }
    },
    onRemeasureRequested: (callback) => bridge.listen('pelorine-surface-remeasure', () => callback()),
  };
}

export type FieldRelayRole = 'capsule' | 'overlay' | 'none';

/**
 * The capsule sends its field state to the overlay; the overlay asks for it
 * when it subscribes. No acknowledgement exists: a late overlay asks, a late
 * capsule announces, so both orders of loading converge.
 */
export function createShellFieldRelay(bridge: PelorineBridge, role: FieldRelayRole): FieldPort {
  let held: FieldState = initialFieldState();
  const localListeners = new Set<(state: FieldState) => void>();

  const sendHeld = () => {
    try {
      bridge.emitTo('overlay', 'pelorine-field-state', held).catch(ignore);
    } catch {
      // A lost update is repaired by the next publish.
    }
  };

  if (role === 'capsule') {
    bridge.listen('pelorine-field-state-request', () => sendHeld()).then(sendHeld, ignore);
  }

  const subscribeLocally = async (listener: (state: FieldState) => void) => {
    localListeners.add(listener);
    listener(held);
    return () => {
      localListeners.delete(listener);
    };
  };

  return {
    snapshot: () => held,
    publish(state) {
      held = state;
      if (role === 'capsule') sendHeld();
      for (const listener of [...localListeners]) listener(state);
    },
    async subscribe(listener) {
      if (role !== 'overlay') return subscribeLocally(listener);
      listener(held);
      let unlisten: () => void;
      try {
        unlisten = await bridge.listen('pelorine-field-state', (payload) => {
          const state = parseFieldState(payload);
          if (!state) return;
          held = state;
          listener(state);
        });
      } catch {
        return ignore;
      }
      try {
        bridge.emitTo('capsule', 'pelorine-field-state-request', null).catch(ignore);
      } catch {
        // The capsule announces its state once it loads anyway.
      }
      return unlisten;
    },
  };
}

export function createShellStorePort(bridge: PelorineBridge): StorePort {
  let eventTail: Promise<unknown> = Promise.resolve();

  return {
    async getSetting(key) {
      const value = await bridge.invoke('store_settings_get', { key });
      return typeof value === 'string' ? value : null;
    },
    async setSetting(key, value) {
      await bridge.invoke('store_settings_set', { key, value });
    },
    todayStats: () => bridge.invoke('store_today_stats') as Promise<TodayStats>,
    monthStats: (year, month) => bridge.invoke('store_month_stats', { year, month }) as Promise<MonthStats>,
    async deleteAll() {
      await bridge.invoke('store_delete_all');
    },
    recordEvent(event: AnalyticsEvent) {
      // One event at a time, in recording order; a failure rejects only its own caller.
      const sent = eventTail.then(() => bridge.invoke('event_record', { event }));
      eventTail = sent.catch(ignore);
      return sent.then(ignore);
    },
  };
}

export function createShellMeasurementPort(bridge: PelorineBridge): MeasurementPort {
  return {
    status: () => bridge.invoke('measurement_status') as Promise<MeasurementStatus>,
    setEnabled: (enabled) => bridge.invoke('measurement_set_enabled', { enabled }) as Promise<MeasurementStatus>,
  };
}

export function createShellDisplayMeasurementPort(bridge: PelorineBridge): DisplayMeasurementPort {
  return {
    async challenge(request) {
      const challenge = await bridge.invoke('measurement_display_challenge', { request });
      return (challenge ?? null) as DisplayChallenge | null;
    },
    async receipt(challenge, state) {
      await bridge.invoke('measurement_display_receipt', { receipt: { challenge, state } });
    },
  };
}

export function createShellUiCommands(bridge: PelorineBridge): UiCommands {
  const run = async (command: string, args?: object) => {
    await invoke(bridge, command, args);
  };
  return {
    shareImage: (record, png) => bridge.invoke('share_image', { record, png: Array.from(png) }) as Promise<ShareResult>,
    beginWindowDrag: () => run('begin_window_drag'),
    setTextInputFocus: (focused) => run('set_text_input_focus', { focused }),
    quitApp: () => fireAndForget(bridge, 'app_quit'),
    reportIssue: () => bridge.invoke('report_issue') as Promise<string>,
    openFeedbackWindow: () => run('open_feedback_window_command'),
    openPrivacyPolicy: () => run('open_privacy_policy'),
    openHistoryWindow: (entrySurface) => run('open_history_window_command', { entrySurface }),
    sendFeedback: (message) => run('send_feedback', { message }),
    async appVersion() {
      try {
        const version = await bridge.appVersion();
        return typeof version === 'string' ? version : null;
      } catch {
        return null;
      }
    },
    onOpenSettings: (callback) => bridge.listen('pelorine-open-settings', () => callback()),
    onPointerOver: (callback) =>
      bridge.listen('pelorine-pointer-over', (payload) => {
        if (typeof payload === 'boolean') callback(payload);
      }),
    onPointerMove: (callback) =>
      bridge.listen('pelorine-pointer-move', (payload) => {
        if (isPointerPosition(payload)) callback({ x: payload.x, y: payload.y });
      }),
  };
}
