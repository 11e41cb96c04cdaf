import { useEffect, useRef } from 'react';
import { CapsuleApp } from './capsule/CapsuleApp';
import { CompanionField } from './field/CompanionField';
import { closeCurrentWindow, windowKind } from './ports/bridge';
import { DesktopPortsProvider, useDesktopPorts } from './ports/context';
import type { DesktopPorts } from './ports/types';
import { attachShapeReport } from './surface/shapeReport';
import { attachSurfaceAutoResize } from './surface/surfaceAutoResize';
import { FeedbackWindow } from './windows/FeedbackWindow';
import { HistoryWindow } from './windows/HistoryWindow';

/** Picks the window's content from its label; any label but the three others is the capsule. */
export function RootSwitch({
  label,
  ports,
  closeWindow = () => closeCurrentWindow(),
}: {
  label: string;
  ports: DesktopPorts;
  /** Closes the calling window (history, feedback). */
  closeWindow?: () => void;
}) {
  const kind = windowKind(label);
  return (
    <DesktopPortsProvider ports={ports}>
      {kind === 'overlay' ? (
        <CompanionField />
      ) : kind === 'history' ? (
        <HistoryWindow close={closeWindow} />
      ) : kind === 'feedback' ? (
        <FeedbackWindow send={sendFeedback(ports)} close={closeWindow} />
      ) : (
        <CapsuleRoot />
      )}
    </DesktopPortsProvider>
  );
}

const sendFeedback = (ports: DesktopPorts) => (message: string) =>
  ports.uiCommands.sendFeedback ? ports.uiCommands.sendFeedback(message) : Promise.reject(new Error('feedback command unavailable'));

function CapsuleRoot() {
  const { surface } = useDesktopPorts();
  const rootRef = useRef<HTMLElement>(null);

  useEffect(() => {
    const root = rootRef.current;
    if (!root || typeof ResizeObserver === 'undefined') return;
    const stopResize = attachSurfaceAutoResize(root, surface);
    const stopShape = attachShapeReport(root, surface);
    return () => {
      stopResize();
      stopShape();
    };
  }, [surface]);

  return (
    <main className="widget-root" data-window="capsule" ref={rootRef}>
      <CapsuleApp />
    </main>
  );
}
