import type { ReactNode } from 'react';
import { DesktopPortsProvider } from '../ports/context';
import { createDesktopPorts } from '../ports/createPorts';
import type { DesktopPorts } from '../ports/types';

/** `ui` under the in-browser ports, with the given ports in their place. */
export function withPorts(patch: Partial<DesktopPorts>, ui: ReactNode) {
  return <DesktopPortsProvider ports={{ ...createDesktopPorts(null), ...patch }}>{ui}</DesktopPortsProvider>;
}
