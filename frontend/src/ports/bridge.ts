// The desktop shell installs `window.pelorineBridge` at document start in every
// window; its presence is how the page knows it runs inside the shell.

export type WindowLabel = 'capsule' | 'overlay' | 'history' | 'feedback' | (string & {});

export const WINDOW_KINDS = ['capsule', 'overlay', 'history', 'feedback'] as const;
export type WindowKind = (typeof WINDOW_KINDS)[number];

/** What a window is, from its label: any label but the three others is the capsule. */
export function windowKind(label: string): WindowKind {
  return label === 'overlay' || label === 'history' || label === 'feedback' ? label : 'capsule';
}

export interface PelorineBridge {
  readonly label: string;
  invoke(command: string, args?: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  emitTo(label: string, event: string, payload?: unknown): Promise<void>;
  closeWindow(): Promise<void>;
  appVersion(): Promise<string>;
}

declare global {
  interface Window {
    pelorineBridge?: PelorineBridge;
  }
}

export function shellBridge(): PelorineBridge | null {
  if (typeof window === 'undefined') return null;
  const bridge = window.pelorineBridge;
  return bridge && typeof bridge.invoke === 'function' ? bridge : null;
}

/** The window's label: the shell's, else `?window=` in a plain browser, else "capsule". */
export function currentWindowLabel(bridge: PelorineBridge | null = shellBridge()): WindowLabel {
  if (bridge) return bridge.label;
  const fromQuery = new URLSearchParams(window.location.search).get('window');
  return fromQuery || 'capsule';
}

/** Closes the calling window (history, feedback). Failures are ignored. */
export function closeCurrentWindow(bridge: PelorineBridge | null = shellBridge()): void {
  if (bridge) {
    bridge.closeWindow().catch(() => undefined);
  } else {
    window.close();
  }
}
