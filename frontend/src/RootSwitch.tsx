import { useEffect, useRef, useState } from 'react';
import { DesktopPortsProvider, useDesktopPorts } from './ports/context';
import { holdRegistration } from './ports/registration';
import type { DesktopPorts, FieldState } from './ports/types';
import { attachSurfaceAutoResize } from './surface/surfaceAutoResize';

/** Picks the window's content from its label; any label but the three others is the capsule. */
export function RootSwitch({ label, ports }: { label: string; ports: DesktopPorts }) {
  return (
    <DesktopPortsProvider ports={ports}>
      {label === 'overlay' ? (
        <OverlayWindow />
      ) : label === 'history' || label === 'feedback' ? (
        <main className="window-placeholder" data-window={label}>
          {label}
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

// Stands in for the companion field until it lands: follows the relayed field state.
function OverlayWindow() {
  const { field } = useDesktopPorts();
  const [state, setState] = useState<FieldState>(() => field.snapshot());

  useEffect(() => holdRegistration(field.subscribe(setState)), [field]);

  return (
    <main className="window-placeholder" data-window="overlay" data-field-view={state.view} data-field-strength={state.strength}>
      overlay
    </main>
  );
}
