// The set-up the browser test files share: one Chromium and page server per
// file, the desktops (browser contexts) a test opens closed after it, and the
// screenshot baselines.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { BrowserContextOptions } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import { Desktop, startHarness, type Harness } from './harness';
import { decodePng } from './png';

export interface BrowserSession {
  /** The file's browser and page server, once its tests run. */
  readonly harness: Harness;
  /** Opens a desktop that closes after the current test. */
  open(options?: BrowserContextOptions): Promise<Desktop>;
}

/**
 * Registers the file's hooks. `checkViolations`: after each test, the
 * desktops it opened must have seen no policy violation, console error or
 * page error.
 */
export function browserSession(options: { scrollbars?: boolean; checkViolations?: boolean } = {}): BrowserSession {
  let harness: Harness | undefined;
  let desktops: Desktop[] = [];
  const started = () => {
    if (!harness) throw new Error('the browser session has not started');
    return harness;
  };

  beforeAll(async () => {
    harness = await startHarness({ scrollbars: options.scrollbars });
  });
  afterAll(async () => {
    await harness?.close();
  });
  afterEach(async () => {
    const open = desktops;
    desktops = [];
    try {
      if (options.checkViolations) {
        for (const desktop of open) expect(await desktop.violations()).toEqual([]);
      }
    } finally {
      await Promise.all(open.map((desktop) => desktop.close()));
    }
  });

  return {
    get harness() {
      return started();
    },
    async open(contextOptions: BrowserContextOptions = {}) {
      const desktop = await Desktop.open(started(), contextOptions);
      desktops.push(desktop);
      return desktop;
    },
  };
}

// Baselines live in e2e/baselines; a missing one is written (UPDATE_BASELINES=1 rewrites all).
const BASELINES = fileURLToPath(new URL('./baselines/', import.meta.url));

/** Compares a screenshot with its baseline, allowing a few anti-aliased edge pixels. */
export function matchesBaseline(name: string, png: Buffer) {
  const path = `${BASELINES}${name}.png`;
  if (process.env.UPDATE_BASELINES === '1' || !existsSync(path)) {
    mkdirSync(BASELINES, { recursive: true });
    writeFileSync(path, png);
    return;
  }
  const shot = decodePng(png);
  const base = decodePng(readFileSync(path));
  expect([shot.width, shot.height], name).toEqual([base.width, base.height]);
  let differing = 0;
  for (let i = 0; i < shot.data.length; i += 4) {
    if ([0, 1, 2, 3].some((c) => Math.abs(shot.data[i + c]! - base.data[i + c]!) > 24)) differing += 1;
  }
  // Anti-aliasing may move a few edge pixels; a changed layout moves many.
  expect(differing / (shot.width * shot.height), name).toBeLessThan(0.005);
}
