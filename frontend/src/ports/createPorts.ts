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
    return {
      timer: createBrowserTimer(),
      presence: createBrowserPresencePort(),
      surface: createBrowserSurfacePort(),
      field: createBrowserFieldPort(),
      store: createBrowserStorePort(),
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
