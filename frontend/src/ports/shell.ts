// Adapters that carry the ports over the desktop shell's bridge.
import { ignore } from '../ignore';
import type { PelorineBridge } from './bridge';
import { invoke, type Commands } from './commands';
import { isNoAnswer } from './pageLimit';
import { initialFieldState, initialPresenceSnapshot, initialTimerSnapshot } from './defaults';
import { POINTER_OVER, POINTER_POSITION, parseFieldState, parsePresenceSnapshot, parseTimerSnapshot } from './payloads';
import type {
  AnalyticsEvent,
  DisplayMeasurementPort,
  FieldPort,
  FieldState,
  MeasurementPort,
  PresencePort,
  PresenceSnapshot,
  StorePort,
  SurfacePort,
  TimerPort,
  TimerSnapshot,
  UiCommands,
} from './types';

/** Sends a command whose answer nobody waits for; a failure, even a thrown one, is dropped. */
function fireAndForget(send: () => Promise<unknown>): void {
  try {
    send().catch(ignore);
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

  const call = async (send: () => Promise<TimerSnapshot>): Promise<TimerSnapshot> => remember(await send());

  const poll = async (): Promise<TimerSnapshot> => {
    try {
      return await call(() => invoke(bridge, 'timer_poll'));
    } catch {
      return lastSnapshot;
    }
  };

  // A failed pause, resume, end or split reports what the timer says now.
  const orPoll = async (send: () => Promise<TimerSnapshot>): Promise<TimerSnapshot> => {
    try {
      return await call(send);
    } catch {
      return poll();
    }
  };

  return {
    poll,
    async start(minutes, recordSession = true, generation, entrySurface, rhythm) {
      const args: Commands['timer_start']['args'] = { minutes, recordSession };
      if (generation != null) args.generation = generation;
      if (entrySurface != null) args.entrySurface = entrySurface;
      if (rhythm) {
        args.breakMinutes = rhythm.breakMinutes;
        args.open = rhythm.open;
      }
      try {
        return await call(() => invoke(bridge, 'timer_start', args));
      } catch (error) {
        // Past its bound the answer is dropped, and the caller hears so.
        if (isNoAnswer(error)) throw error;
        const polled = await poll();
        return { ...polled, rejected: true };
      }
    },
    pause: (generation) => orPoll(() => invoke(bridge, 'timer_pause', generationArgs(generation))),
    resume: (generation) => orPoll(() => invoke(bridge, 'timer_resume', generationArgs(generation))),
    end: (generation) => orPoll(() => invoke(bridge, 'timer_end', generationArgs(generation))),
    split: (generation) => orPoll(() => invoke(bridge, 'timer_split', { generation })),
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
      return invoke(bridge, 'presence_retry_connection');
    },
    async summary() {
      try {
        return await invoke(bridge, 'presence_summary');
      } catch {
        return false;
      }
    },
    sendEmote: (kind) => fireAndForget(() => invoke(bridge, 'presence_send_emote', { kind })),
    changeState: (state) => fireAndForget(() => invoke(bridge, 'presence_change_state', { state })),
  };
}

export function createShellSurfacePort(bridge: PelorineBridge): SurfacePort {
  let requestGeneration = 0;

  return {
    async setSurface(surface, height) {
      const generation = ++requestGeneration;
      const args = height == null ? { surface } : { surface, height };
      try {
        await invoke(bridge, 'set_widget_surface', args);
        return true;
      } catch {
        // Repeat once, unless a newer request has been made meanwhile.
      }
      if (generation !== requestGeneration) return false;
      try {
        await invoke(bridge, 'set_widget_surface', args);
        return true;
      } catch {
        return false;
      }
    },
    async reportShape(rects) {
      try {
        return await invoke(bridge, 'set_widget_shape', { rects });
      } catch {
        return null;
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
    getSetting: (key) => invoke(bridge, 'store_settings_get', { key }),
    async setSetting(key, value) {
      await invoke(bridge, 'store_settings_set', { key, value });
    },
    todayStats: () => invoke(bridge, 'store_today_stats'),
    monthStats: (year, month) => invoke(bridge, 'store_month_stats', { year, month }),
    async deleteAll() {
      await invoke(bridge, 'store_delete_all');
    },
    recordEvent(event: AnalyticsEvent) {
      // One event at a time, in recording order; a failure rejects only its own caller.
      const sent = eventTail.then(() => invoke(bridge, 'event_record', { event }));
      eventTail = sent.catch(ignore);
      return sent.then(ignore);
    },
  };
}

export function createShellMeasurementPort(bridge: PelorineBridge): MeasurementPort {
  return {
    status: () => invoke(bridge, 'measurement_status'),
    setEnabled: (enabled) => invoke(bridge, 'measurement_set_enabled', { enabled }),
  };
}

export function createShellDisplayMeasurementPort(bridge: PelorineBridge): DisplayMeasurementPort {
  return {
    challenge: (request) => invoke(bridge, 'measurement_display_challenge', { request }),
    async receipt(challenge, state) {
      await invoke(bridge, 'measurement_display_receipt', { receipt: { challenge, state } });
    },
  };
}

export function createShellUiCommands(bridge: PelorineBridge): UiCommands {
  const run = async (sent: Promise<null>) => {
    await sent;
  };
  return {
    shareImage: (record, png) => invoke(bridge, 'share_image', { record, png: Array.from(png) }),
    beginWindowDrag: () => run(invoke(bridge, 'begin_window_drag')),
    setTextInputFocus: (focused) => run(invoke(bridge, 'set_text_input_focus', { focused })),
    quitApp: () => fireAndForget(() => invoke(bridge, 'app_quit')),
    reportIssue: () => invoke(bridge, 'report_issue'),
    openFeedbackWindow: () => run(invoke(bridge, 'open_feedback_window_command')),
    openPrivacyPolicy: () => run(invoke(bridge, 'open_privacy_policy')),
    openHistoryWindow: (entrySurface) => run(invoke(bridge, 'open_history_window_command', { entrySurface })),
    sendFeedback: (message) => run(invoke(bridge, 'send_feedback', { message })),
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
        const over = POINTER_OVER.read(payload);
        if (over !== null) callback(over);
      }),
    onPointerMove: (callback) =>
      bridge.listen('pelorine-pointer-move', (payload) => {
        const position = POINTER_POSITION.read(payload);
        if (position) callback(position);
      }),
    onKeyboardRefused: (callback) => bridge.listen('pelorine-keyboard-refused', () => callback()),
  };
}
