// The views' way to the ports' values and events: each hook registers with the
// port while the view is shown and releases it when the view goes (StrictMode's
// second mount included); a registration that completes late is released at once.
import { useCallback, useMemo, useSyncExternalStore } from 'react';
import { useDesktopPorts } from '../ports/context';
import { holdRegistration } from '../ports/registration';
import type {
  DisplayMeasurementPort,
  FieldState,
  PresencePort,
  PresenceSnapshot,
  StorePort,
  SurfacePort,
  TimerSnapshot,
  UiCommands,
} from '../ports/types';
import { steady } from './steady';
import { timerSnapshotStore, type TimerSnapshotStore } from './timerStore';

export { timerSnapshotStore, type TimerSnapshotStore };
export { useTimerActions, type TimerActions } from './timerActions';
export { useShellEvent, type ShellRegistration } from './shellEvent';
export {
  useMonthStats,
  usePointerMove,
  usePointerOver,
  useStoredCompanion,
  useTextInputFocus,
  useKeyboardRefused,
  useTodayStats,
  useWindowDrag,
} from './tasks';

export function useTimerStore(): TimerSnapshotStore {
  return timerSnapshotStore(useDesktopPorts().timer);
}

/** The latest timer snapshot: delivered by the port or accepted from a command's reply. */
export function useTimerSnapshot(): TimerSnapshot {
  const store = useTimerStore();
  return useSyncExternalStore(store.subscribe, store.get);
}

/** The window's commands and shell events (menus, pointer, windows). */
export function useUiCommands(): UiCommands {
  return useDesktopPorts().uiCommands;
}

/** The overlay's display measurement; absent in other windows. */
export function useDisplayMeasurement(): DisplayMeasurementPort | undefined {
  return useDesktopPorts().displayMeasurement;
}

/** The local store: settings, statistics, deletion and events. */
export function useStorePort(): StorePort {
  return useDesktopPorts().store;
}

/** The panel's surface (pill or card). */
export function useSurfacePort(): SurfacePort {
  return useDesktopPorts().surface;
}

/** The presence commands (summary, state, emotes, retry). */
export function usePresencePort(): PresencePort {
  return useDesktopPorts().presence;
}

export function usePresence(): PresenceSnapshot {
  const { presence } = useDesktopPorts();
  const subscribe = useCallback((onChange: () => void) => presence.subscribe(() => onChange()), [presence]);
  // Presence is republished every 250 ms whether or not it changed.
  const snapshot = useMemo(() => steady(presence.snapshot), [presence]);
  return useSyncExternalStore(subscribe, snapshot);
}

/**
 * The relayed field state. A state equal to the one shown (a repeated answer
 * to a request, say) keeps the shown object, so the view does not render again.
 */
export function useFieldState(): FieldState {
  const { field } = useDesktopPorts();
  const subscribe = useCallback((onChange: () => void) => holdRegistration(field.subscribe(() => onChange())), [field]);
  const snapshot = useMemo(() => steady(field.snapshot), [field]);
  return useSyncExternalStore(subscribe, snapshot);
}
