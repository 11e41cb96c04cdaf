// Installs the unit tests' fake bridge inside a page, before any page script runs.
// Targeted emits travel through the harness to the page with that label.
import { buildFakeBridge, type FakeBridge, type FakeBridgeOptions } from '../src/testing/fakeBridge';

export type PageFakeBridge = FakeBridge & { violations: string[] };

declare global {
  interface Window {
    __fakeBridge: PageFakeBridge;
    __fakeBridgeRelay(label: string, event: string, payload: unknown): Promise<void>;
  }
}

/** Runs in the page (serialised); keep it self-contained. */
function installInPage(build: typeof buildFakeBridge, options: FakeBridgeOptions): void {
  const fake = build({
    ...options,
    relay: (label, event, payload) => window.__fakeBridgeRelay(label, event, payload),
  }) as PageFakeBridge;
  fake.violations = [];
  Object.defineProperty(window, 'pelorineBridge', { value: fake, writable: false, configurable: false });
  Object.defineProperty(window, '__fakeBridge', { value: fake });
  document.addEventListener('securitypolicyviolation', (e) => {
    fake.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
}

/** The init script for a window with this label and these stored settings. */
export function fakeBridgeScript(label: string, settings: Record<string, string> = {}): string {
  return `(${installInPage.toString()})(${buildFakeBridge.toString()}, ${JSON.stringify({ label, settings })});`;
}
