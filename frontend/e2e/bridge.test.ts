// The shell's document-start bridge script (the text the native side injects)
// in Chromium: how a batch of events from one main-loop turn reaches listeners.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { browserSession } from './session';

const SCRIPT = readFileSync(fileURLToPath(new URL('../../src/shell/bridge_page.js', import.meta.url)), 'utf8')
  .replace("'%LABEL%'", JSON.stringify('capsule'))
  .replace("'%VERSION%'", JSON.stringify('1.4.0'))
  .replace("'%HANDLER%'", JSON.stringify('pelorine'));

type Entry = [string, unknown];
declare global {
  interface Window {
    __pelorineDeliver(batch: string): void;
    __seen: string[];
  }
}

const session = browserSession();

async function bridgePage(): Promise<{ page: Page; errors: string[]; close(): Promise<void> }> {
  const context = await session.harness.browser.newContext();
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.setContent('<!doctype html><title>bridge</title>');
  await page.evaluate(SCRIPT);
  await page.evaluate(() => {
    window.__seen = [];
  });
  return { page, errors, close: () => context.close() };
}

/** Registers a listener that records `<who>:<event>:<payload.n>`; `throwOn` makes it throw for that n. */
function listen(page: Page, who: string, event: string, throwOn?: number): Promise<void> {
  return page.evaluate(
    async ([w, e, t]) => {
      await window.pelorineBridge!.listen(e as string, (payload) => {
        const n = (payload as { n: number }).n;
        window.__seen.push(`${w}:${e}:${n}`);
        if (n === t) throw new Error(`listener ${w} failed on ${n}`);
      });
    },
    [who, event, throwOn ?? null] as const,
  );
}

const deliver = (page: Page, batch: Entry[] | string) =>
  page.evaluate((text) => window.__pelorineDeliver(text), typeof batch === 'string' ? batch : JSON.stringify(batch));
const seen = (page: Page) => page.evaluate(() => [...window.__seen]);

describe('bridge script batches', () => {
  it('hands a batch to every listener in order, past a listener that throws', async () => {
    const { page, errors, close } = await bridgePage();
    for (const who of ['a', 'b']) {
      await listen(page, who, 'tick', who === 'a' ? 1 : undefined);
      await listen(page, who, 'tock');
    }
    await deliver(page, [
      ['tick', { n: 1 }],
      ['tock', { n: 2 }],
      ['unheard', { n: 0 }],
      ['tick', { n: 3 }],
    ]);
    expect(await seen(page)).toEqual(['a:tick:1', 'b:tick:1', 'a:tock:2', 'b:tock:2', 'a:tick:3', 'b:tick:3']);
    // The failure is reported, not swallowed.
    await expect.poll(() => errors).toEqual(['listener a failed on 1']);
    await close();
  });

  it('gives a listener added between two batches only the later one, and one added by a listener the rest of its batch', async () => {
    const { page, close } = await bridgePage();
    await listen(page, 'a', 'tick');
    await deliver(page, [['tick', { n: 1 }]]);
    await listen(page, 'late', 'tick');
    await deliver(page, [['tick', { n: 2 }]]);
    expect(await seen(page)).toEqual(['a:tick:1', 'a:tick:2', 'late:tick:2']);

    await page.evaluate(async () => {
      window.__seen = [];
      let added = false;
      await window.pelorineBridge!.listen('first', () => {
        if (added) return;
        added = true;
        void window.pelorineBridge!.listen('second', (p) => window.__seen.push(`added:${(p as { n: number }).n}`));
      });
    });
    await deliver(page, [
      ['first', null],
      ['second', { n: 5 }],
    ]);
    expect(await seen(page)).toEqual(['added:5']);
    await close();
  });

  it('passes every payload as sent and ignores what is not a batch', async () => {
    const { page, close } = await bridgePage();
    const payloads = await page.evaluate(async () => {
      const got: unknown[] = [];
      await window.pelorineBridge!.listen('e', (p) => got.push(p));
      const deliverText = (t: string) => window.__pelorineDeliver(t);
      deliverText('not json');
      deliverText('{"e":1}');
      deliverText('[["e",null],[5,1],"x",["e",{"text":"こんにちは \\"</script>","list":[1,2]}],["e",false]]');
      return got;
    });
    expect(payloads).toEqual([null, { text: 'こんにちは "</script>', list: [1, 2] }, false]);
    await close();
  });
});
