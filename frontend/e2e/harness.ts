import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type BrowserContextOptions, type Page } from 'playwright-core';
import { fakeBridgeScript } from './fakeBridge';
import { servePage, type PageServer } from './server';

export const DIST = fileURLToPath(new URL('../dist', import.meta.url));

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // The shell's web views let the page play sound without a gesture too.
  '--autoplay-policy=no-user-gesture-required',
];

export interface Harness {
  server: PageServer;
  browser: Browser;
  close(): Promise<void>;
}

/** `scrollbars`: draw scroll bars as a desktop browser does (headless hides them). */
export async function startHarness(options: { scrollbars?: boolean } = {}): Promise<Harness> {
  if (!existsSync(`${DIST}/index.html`)) throw new Error('dist/ is missing: run `npm run build` first');
  const server = await servePage(DIST);
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    ignoreDefaultArgs: options.scrollbars ? ['--hide-scrollbars'] : undefined,
  });
  return {
    server,
    browser,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

/** Windows of one desktop session: targeted emits reach the page with that label. */
export class Desktop {
  readonly pages = new Map<string, Page>();
  readonly problems: string[] = [];
  private constructor(
    readonly context: BrowserContext,
    private readonly origin: string,
  ) {}

  static async open(harness: Harness, options: BrowserContextOptions = {}): Promise<Desktop> {
    const context = await harness.browser.newContext(options);
    const desktop = new Desktop(context, harness.server.origin);
    await context.exposeBinding('__fakeBridgeRelay', async (_source, label: string, event: string, payload: unknown) => {
      const target = desktop.pages.get(label);
      if (!target) return;
      await target.evaluate(([e, p]) => window.__fakeBridge.push(e as string, p), [event, payload] as const);
    });
    return desktop;
  }

  /**
   * Opens the page in a window with the given label and stored settings;
   * `prepare` runs before the page script.
   */
  async window(
    label: string,
    options: { settings?: Record<string, string>; prepare?: (page: Page) => Promise<void>; page?: Page } = {},
  ): Promise<Page> {
    const page = options.page ?? (await this.context.newPage());
    page.on('console', (message) => {
      // Failed loads are judged by their responses below.
      if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) {
        this.problems.push(`[${label}] console: ${message.text()}`);
      }
    });
    page.on('response', (response) => {
      const path = new URL(response.url()).pathname;
      // The browser asks for a favicon on its own; the page never refers to one.
      if (response.status() >= 400 && path !== '/favicon.ico') {
        this.problems.push(`[${label}] ${response.status()} ${path}`);
      }
    });
    page.on('pageerror', (error) => this.problems.push(`[${label}] page error: ${error.message}`));
    await page.addInitScript(fakeBridgeScript(label, options.settings));
    await options.prepare?.(page);
    this.pages.set(label, page);
    await page.goto(`${this.origin}/index.html`);
    return page;
  }

  /** Delivers an event to the page of that window, as the shell's emit would. */
  push(label: string, event: string, payload: unknown): Promise<number> {
    return this.pages.get(label)!.evaluate(([e, p]) => window.__fakeBridge.push(e as string, p), [event, payload] as const);
  }

  /**
   * Scripts the answer to every later invocation of a command in that window
   * (only those whose arguments hold `match`, when given).
   */
  reply(label: string, command: string, ok: boolean, value: unknown, match?: Record<string, unknown>): Promise<void> {
    return this.pages
      .get(label)!
      .evaluate(([c, o, v, m]) => window.__fakeBridge.reply(c as string, o as boolean, v, m as Record<string, unknown> | undefined), [
        command,
        ok,
        value,
        match,
      ] as const);
  }

  /** Holds the answers of later invocations of the command until `release`. */
  hold(label: string, command: string): Promise<void> {
    return this.pages.get(label)!.evaluate((c) => window.__fakeBridge.hold(c), command);
  }

  release(label: string, command: string): Promise<void> {
    return this.pages.get(label)!.evaluate((c) => window.__fakeBridge.release(c), command);
  }

  /** The recorded invocations of a command in that window. */
  calls(label: string, command: string): Promise<{ command: string; args: unknown; withArgs: boolean }[]> {
    return this.pages.get(label)!.evaluate((c) => window.__fakeBridge.callsOf(c), command);
  }

  settings(label: string): Promise<Record<string, string>> {
    return this.pages.get(label)!.evaluate(() => ({ ...window.__fakeBridge.settings }));
  }

  /** Policy violations seen by any page, plus console errors and page errors. */
  async violations(): Promise<string[]> {
    const seen = [...this.problems];
    for (const [label, page] of this.pages) {
      const list = await page.evaluate(() => window.__fakeBridge.violations);
      seen.push(...list.map((v) => `[${label}] policy: ${v}`));
    }
    return seen;
  }

  close(): Promise<void> {
    return this.context.close();
  }
}
