// In-browser ports: the page renders every view without a native side.
import { initialFieldState } from './defaults';
import type {
  DailyStats,
  FieldPort,
  FieldState,
  MeasurementPort,
  MeasurementStatus,
  MonthStats,
  PresencePort,
  PresenceSnapshot,
  StorePort,
  SurfacePort,
  UiCommands,
} from './types';

const noopRelease = async () => () => undefined;

export function createBrowserPresencePort(): PresencePort {
  const held: PresenceSnapshot = { connection: 'connecting', visibleCount: 0, members: [], receivedEmote: null };
  return {
    snapshot: () => held,
    subscribe(listener) {
      listener(held);
      return () => undefined;
    },
    summary: async () => false,
    sendEmote: () => undefined,
    changeState: () => undefined,
  };
}

export function createBrowserSurfacePort(): SurfacePort {
  return { setSurface: async () => true };
}

export function createBrowserFieldPort(): FieldPort {
  let held: FieldState = initialFieldState();
  const listeners = new Set<(state: FieldState) => void>();
  return {
    snapshot: () => held,
    publish(state) {
      held = state;
      for (const listener of [...listeners]) listener(state);
    },
    async subscribe(listener) {
      listeners.add(listener);
      listener(held);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

const pad2 = (n: number) => String(n).padStart(2, '0');

/** Sample month: day 1 of the current month and day 3 of two months back carry sessions. */
function sampleMonth(year: number, month: number, today: Date): MonthStats {
  const daysInMonth = new Date(year, month, 0).getDate();
  const monthsBack = (today.getFullYear() - year) * 12 + (today.getMonth() + 1 - month);
  const sample = monthsBack === 0 ? { day: 1, sessions: 1, minutes: 25 } : monthsBack === 2 ? { day: 3, sessions: 2, minutes: 50 } : null;
  const days: DailyStats[] = [];
  for (let day = 1; day <= daysInMonth; day += 1) {
    const hit = sample?.day === day;
    days.push({
      date: `${String(year).padStart(4, '0')}-${pad2(month)}-${pad2(day)}`,
      completedSessions: hit ? sample.sessions : 0,
      focusedMinutes: hit ? sample.minutes : 0,
    });
  }
  return { days, totalSessions: sample?.sessions ?? 0, totalMinutes: sample?.minutes ?? 0 };
}

/** `onDeleteAll` runs with each delete-all, as the native one also ends the running visit. */
export function createBrowserStorePort(today: () => Date = () => new Date(), onDeleteAll: () => void = () => undefined): StorePort {
  const settings = new Map<string, string>();
  return {
    getSetting: async (key) => settings.get(key) ?? null,
    async setSetting(key, value) {
      settings.set(key, value);
    },
    todayStats: async () => ({ completedSessions: 0, focusedMinutes: 0, recentDays: [] }),
    monthStats: async (year, month) => sampleMonth(year, month, today()),
    async deleteAll() {
      onDeleteAll();
      settings.clear();
    },
  };
}

export function createBrowserMeasurementPort(): MeasurementPort {
  const status = (): MeasurementStatus => ({
    available: false,
    enabled: false,
    deletionStatus: 'none',
    pendingDeletionCount: 0,
  });
  return {
    status: async () => status(),
    async setEnabled(enabled) {
      if (enabled) throw { code: 'measurement_unavailable' };
      return status();
    },
  };
}

export function createBrowserUiCommands(): UiCommands {
  return {
    openFeedbackWindow: async () => undefined,
    openHistoryWindow: async () => undefined,
    sendFeedback: async () => undefined,
    reportIssue: async () => 'sent',
    onOpenSettings: noopRelease,
    onPointerOver: noopRelease,
    onPointerMove: noopRelease,
  };
}
