import { useEffect, useRef } from 'react';
import { CompanionField } from './field/CompanionField';
import { windowKind } from './ports/bridge';
import { DesktopPortsProvider, useDesktopPorts } from './ports/context';
import type { DesktopPorts } from './ports/types';
import { attachSurfaceAutoResize } from './surface/surfaceAutoResize';

/** Picks the window's content from its label; any label but the three others is the capsule. */
export function RootSwitch({ label, ports }: { label: string; ports: DesktopPorts }) {
  const kind = windowKind(label);
  return (
    <DesktopPortsProvider ports={ports}>
      {kind === 'overlay' ? (
        <CompanionField />
      ) : kind === 'history' || kind === 'feedback' ? (
        <main className="window-placeholder" data-window={kind}>
          {kind}
        </main>
      ) : (
        <CapsuleRoot />
      )}
    </DesktopPortsProvider>
  );
}

function CapsuleRoot() {
  const { surface } = useDesktopPorts();
  const rootRef = useRef<HTMLElement>(null);

  useEffect(() => {
    const root = rootRef.current;
    if (!root || typeof ResizeObserver === 'undefined') return;
    return attachSurfaceAutoResize(root, surface);
  }, [surface]);

  return (
    <main className="widget-root" ref={rootRef}>
      <p className="window-placeholder" data-window="capsule">
        capsule
      </p>
    </main>
  );
}
