import { shellBridge, windowKind, type PelorineBridge } from './bridge';
import {
  createBrowserFieldPort,
  createBrowserMeasurementPort,
  createBrowserPresencePort,
  createBrowserStorePort,
  createBrowserSurfacePort,
  createBrowserUiCommands,
} from './browser';
import { createBrowserTimer } from './browserTimer';
import {
  createShellDisplayMeasurementPort,
  createShellFieldRelay,
  createShellMeasurementPort,
  createShellPresencePort,
  createShellStorePort,
  createShellSurfacePort,
  createShellTimerPort,
  createShellUiCommands,
  type FieldRelayRole,
} from './shell';
import type { DesktopPorts } from './types';

function relayRole(label: string): FieldRelayRole {
  const kind = windowKind(label);
  return kind === 'overlay' || kind === 'capsule' ? kind : 'none';
}

/** Built once per window when the page script starts. */
export function createDesktopPorts(bridge: PelorineBridge | null = shellBridge()): DesktopPorts {
  if (!bridge) {
    // Wired as the native side wires its timer: presence follows the visit, a
    // delete-all ends it, and the session events go to the store's recorder
    // (the in-browser store has none).
    const presence = createBrowserPresencePort();
    const store = createBrowserStorePort(undefined, () => void timer.end());
    const recordEvent = store.recordEvent?.bind(store);
    const timer = createBrowserTimer(undefined, {
      presence,
      record: recordEvent && ((event) => void recordEvent(event).catch(() => undefined)),
    });
    return {
      timer,
      presence,
      surface: createBrowserSurfacePort(),
      field: createBrowserFieldPort(),
      store,
      measurement: createBrowserMeasurementPort(),
      uiCommands: createBrowserUiCommands(),
    };
  }
  const ports: DesktopPorts = {
    timer: createShellTimerPort(bridge),
    presence: createShellPresencePort(bridge),
    surface: createShellSurfacePort(bridge),
    field: createShellFieldRelay(bridge, relayRole(bridge.label)),
    store: createShellStorePort(bridge),
    measurement: createShellMeasurementPort(bridge),
    uiCommands: createShellUiCommands(bridge),
  };
  if (windowKind(bridge.label) === 'overlay') {
    // Keep the documented member order: displayMeasurement sits before uiCommands.
    const { uiCommands, ...rest } = ports;
    return { ...rest, displayMeasurement: createShellDisplayMeasurementPort(bridge), uiCommands };
  }
  return ports;
}
