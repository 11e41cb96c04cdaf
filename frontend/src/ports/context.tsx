import { createContext, useContext, type ReactNode } from 'react';
import type { DesktopPorts } from './types';

const DesktopPortsContext = createContext<DesktopPorts | null>(null);

export function DesktopPortsProvider({ ports, children }: { ports: DesktopPorts; children: ReactNode }) {
  return <DesktopPortsContext.Provider value={ports}>{children}</DesktopPortsContext.Provider>;
}

export function useDesktopPorts(): DesktopPorts {
  const ports = useContext(DesktopPortsContext);
  if (!ports) throw new Error('Desktop ports were not provided');
  return ports;
}
