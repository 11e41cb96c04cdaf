// The overlay's companion field in Chromium: field states pushed into the
// overlay page through the fake bridge, drawing checked on screenshots, walks
// driven by the page clock, and the display answers with real paint.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { TimerSnapshot } from '../src/ports/types';
import { focusingSnapshot } from '../src/testing/snapshots';
import type { Desktop } from './harness';
import { browserSession } from './session';
import { decodePng, maxAlpha, type Rgba } from './png';

const session = browserSession({ checkViolations: true });
let desktop: Desktop;

const member = (slot: number, extra: Record<string, unknown> = {}) => ({
  slot,
  resting: false,
  stale: false,
  character: 'dog-shiba',
  ...extra,
});

const focus = (extra: Record<string, unknown> = {}) => ({
  focusGeneration: 3,
  focusSequence: 2,
  presenceRevision: 7,
  presenceGeneration: 3,
  view: 'focus',
  paused: false,
  strength: 'normal',
  members: [] as unknown[],
  selfEmote: null,
  selfCharacter: 'cat-tabby',
  ...extra,
});

const challengeFor = (state: ReturnType<typeof focus>, request = 1) => ({
  request,
  focusGeneration: state.focusGeneration,
  focusSequence: state.focusSequence,
  displayEpoch: 5,
  presenceRevision: state.presenceRevision,
});

/** The overlay window alone, 320 x 264 like the real one. */
async function openOverlay(options: { reducedMotion?: boolean; clock?: boolean } = {}): Promise<Page> {
  desktop = await session.open({
    viewport: { width: 320, height: 264 },
    reducedMotion: options.reducedMotion ? 'reduce' : 'no-preference',
  });
  const page = await desktop.context.newPage();
  if (options.clock) await page.clock.install({ time: 0 });
  await desktop.window('overlay', { page });
  await page.locator('main.field').waitFor({ state: 'attached' });
  return page;
}

const push = (state: unknown) => desktop.push('overlay', 'pelorine-field-state', state);

const screenshot = async (page: Page): Promise<Rgba> => decodePng(await page.screenshot({ omitBackground: true }));

/** Highest alpha over a companion's 48 x 48 box at field position (x, y). */
const companionAlpha = (image: Rgba, x: number, y: number) => maxAlpha(image, x, y + 44, 48, 48);

/** Computed opacities of the field and its companion images, settled once they reach their targets. */
const opacities = (page: Page) =>
  page.$$eval('main.field, main.field img[data-testid]', (elements) =>
    elements.map((el) => [el.getAttribute('data-testid') ?? 'field', getComputedStyle(el).opacity]),
  );

describe('companion field drawing', () => {
  it('draws companions at full strength, weak, hidden and stale', async () => {
    const page = await openOverlay({ reducedMotion: true });
    const near = (value: number, target: number) => Math.abs(value - target) <= 3;

    await push(focus({ members: [member(0), member(5, { resting: true })] }));
    await expect
      .poll(() => opacities(page))
      .toEqual([
        ['field', '1'],
        ['field-member', '1'],
        ['field-member', '1'],
        ['field-self', '1'],
      ]);
    let shot = await screenshot(page);
    expect(companionAlpha(shot, 200, 148)).toBe(255);
    expect(companionAlpha(shot, 18, 48)).toBe(255);
    expect(companionAlpha(shot, 250, 132)).toBe(255);
    // Nothing but companions: the field leaves the rest of the window transparent.
    expect(maxAlpha(shot, 80, 0, 60, 60)).toBe(0);

    await push(focus({ members: [member(0), member(5, { resting: true })], strength: 'weak' }));
    await expect
      .poll(() => opacities(page))
      .toEqual([
        ['field', '1'],
        ['field-member', '0.32'],
        ['field-member', '0.28'],
        ['field-self', '0.32'],
      ]);
    shot = await screenshot(page);
    expect(near(companionAlpha(shot, 200, 148), 82)).toBe(true);
    expect(near(companionAlpha(shot, 18, 48), 82)).toBe(true);
    expect(near(companionAlpha(shot, 250, 132), 71)).toBe(true);

    await push(focus({ members: [member(0), member(5, { resting: true })], strength: 'hidden' }));
    await expect.poll(async () => maxAlpha(await screenshot(page), 0, 0, 320, 264)).toBe(0);

    await push(focus({ members: [member(0, { stale: true }), member(5)] }));
    await expect
      .poll(() => opacities(page))
      .toEqual([
        ['field', '1'],
        ['field-member', '0.28'],
        ['field-member', '1'],
        ['field-self', '1'],
      ]);
    shot = await screenshot(page);
    expect(near(companionAlpha(shot, 18, 48), 71)).toBe(true);
    expect(companionAlpha(shot, 250, 132)).toBe(255);
  });

  it('fades the whole field out for the settings card', async () => {
    const page = await openOverlay({ reducedMotion: true });
    await push(focus({ members: [member(0)] }));
    await expect.poll(() => page.$eval('main.field', (el) => getComputedStyle(el).opacity)).toBe('1');
    await push(focus({ members: [member(0)], view: 'settings' }));
    await expect.poll(() => page.$eval('main.field', (el) => getComputedStyle(el).opacity)).toBe('0');
    expect(await page.$eval('main.field', (el) => el.getAttribute('aria-hidden'))).toBe('true');
    expect(maxAlpha(await screenshot(page), 0, 0, 320, 264)).toBe(0);
  });

  it('places companions at their start spots and emote chips above them', async () => {
    const page = await openOverlay({ reducedMotion: true });
    const members = [0, 1, 9, 3, 4, 5, 6, 7].map((slot) => member(slot));
    members[2] = member(9, { emote: { kind: 'kira', sequence: 4, slot: 9 } });
    await push(focus({ members, selfEmote: { kind: 'dots', sequence: 1 } }));
    await page.locator('[data-testid="field-emote-self"]').waitFor();

    const boxes = await page.$$eval('main.field img[data-testid]', (images) =>
      images.map((img) => {
        const box = img.getBoundingClientRect();
        return [box.x, box.y, box.width, box.height];
      }),
    );
    expect(boxes).toEqual([
      [18, 92, 48, 48],
      [112, 58, 48, 48],
      [224, 100, 48, 48],
      [158, 148, 48, 48],
      [54, 170, 48, 48],
      [250, 176, 48, 48],
      [14, 208, 48, 48],
      [200, 192, 48, 48],
    ]);

    const chip = (id: string) =>
      page.$eval(`[data-testid="${id}"]`, (el) => {
        const box = el.getBoundingClientRect();
        const glyph = el.querySelector('img')!.getBoundingClientRect();
        return [box.x, box.y, box.width, box.height, glyph.x - box.x, glyph.y - box.y, glyph.width, glyph.height];
      });
    expect(await chip('field-emote-self')).toEqual([201, 164, 46, 22, 5, 5, 36, 12]);
    expect(await chip('field-emote-member')).toEqual([229.5, 57, 37, 37, 5, 5, 27, 27]);
    // The chip lasts 2,200 ms.
    await page.locator('[data-testid="field-emote-self"]').waitFor({ state: 'detached', timeout: 4_000 });
  });

  it('glides a walk over exactly its computed duration', async () => {
    const page = await openOverlay({ clock: true });
    // Only the steps below move the page's time: left to run with real time, a
    // loaded machine could let a whole walk pass between two looks. The field
    // stays empty until the push, so the jump ahead finds no walk due.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60_000);
    await push(focus());
    const self = page.locator('[data-testid="field-self"]');
    expect(await self.getAttribute('data-pose')).toBe('stand');
    // The first walk starts 5 to 18 s after the field starts, unless a sit
    // holds the companion when it comes due: then it comes later, from the
    // same spot.
    const step = 250;
    let sat = false;
    for (let waited = 0; waited < (sat ? 120_000 : 18_000 + step); waited += step) {
      const pose = await self.getAttribute('data-pose');
      if (pose === 'walk') break;
      sat ||= pose === 'sit';
      await page.clock.runFor(step);
    }
    expect(await self.getAttribute('data-pose')).toBe('walk');
    const walk = await page.$eval('[data-testid="field-self"]', (img) => {
      const box = img.parentElement!;
      const style = getComputedStyle(box);
      return {
        transform: box.style.transform,
        duration: style.transitionDuration,
        property: style.transitionProperty,
        timing: style.transitionTimingFunction,
      };
    });
    const [, x, y] = walk.transform.match(/^translate\((\d+)px, (\d+)px\)$/)!.map(Number);
    const expected = Math.round((1.6 + Math.hypot(x! - 200, y! - 44 - 148) / 55) * 1_000);
    expect(walk).toMatchObject({ duration: `${expected / 1_000}s`, property: 'transform', timing: 'ease-in-out' });
    // The walk began within the last step: it lasts until at least one step
    // short of its duration from here, and is over one duration from here.
    await page.clock.runFor(expected - step - 1);
    expect(await self.getAttribute('data-pose')).toBe('walk');
    await page.clock.runFor(step + 1);
    expect(await self.getAttribute('data-pose')).not.toBe('walk');
  });
});

describe('display answers', () => {
  const receipts = async () =>
    (await desktop.calls('overlay', 'measurement_display_receipt')).map(
      (c) => (c.args as { receipt: { challenge: unknown; state: string } }).receipt,
    );
  const trail = async () =>
    (await desktop.pages.get('overlay')!.evaluate(() => window.__fakeBridge.calls))
      .filter((c) => c.command.startsWith('measurement_display'))
      .map((c) =>
        c.command === 'measurement_display_challenge' ? 'ask' : `receipt ${(c.args as { receipt: { state: string } }).receipt.state}`,
      );

  it('answers "drawn_normal" for a member that was really painted', async () => {
    await openOverlay({ reducedMotion: true });
    const state = focus({ members: [member(1), member(2, { stale: true })] });
    await push(state);
    await desktop.reply('overlay', 'measurement_display_challenge', true, challengeFor(state));
    await expect.poll(receipts, { timeout: 5_000 }).not.toEqual([]);
    expect((await receipts())[0]).toEqual({ challenge: challengeFor(state), state: 'drawn_normal' });
  });

  it('answers "empty" when every member is stale and "hidden" during a break', async () => {
    await openOverlay({ reducedMotion: true });
    const stale = focus({ members: [member(1, { stale: true })] });
    await push(stale);
    await desktop.reply('overlay', 'measurement_display_challenge', true, challengeFor(stale));
    await expect.poll(async () => (await receipts()).map((r) => r.state)[0], { timeout: 5_000 }).toBe('empty');
    const resting = focus({ members: [member(1)], view: 'breaking', presenceRevision: 8 });
    await desktop.reply('overlay', 'measurement_display_challenge', true, challengeFor(resting));
    await push(resting);
    await expect.poll(async () => (await receipts()).map((r) => r.state).at(-1), { timeout: 5_000 }).toBe('hidden');
  });

  it('cancels the challenge waiting for paint when the presence revision changes, then asks again', async () => {
    const page = await openOverlay({ reducedMotion: true, clock: true });
    await page.clock.pauseAt(10_000);
    const before = focus({ members: [member(1)] });
    await push(before);
    await desktop.reply('overlay', 'measurement_display_challenge', true, challengeFor(before));
    await page.clock.runFor(1_000);
    // Frames wait for the paused clock: the challenge waits for paint.
    await expect.poll(trail).toEqual(expect.arrayContaining(['ask']));
    const asked = (await trail()).length;
    expect((await trail()).at(-1)).toBe('ask');

    const after = { ...before, presenceRevision: 8 };
    await desktop.reply('overlay', 'measurement_display_challenge', true, challengeFor(after, 2));
    await push(after);
    await expect.poll(async () => (await trail()).slice(asked)).toEqual(['receipt cancelled', 'ask']);
    await page.clock.runFor(100);
    await expect.poll(async () => (await trail()).slice(asked)).toEqual(['receipt cancelled', 'ask', 'receipt drawn_normal']);
    expect((await receipts()).at(-2)!.challenge).toEqual(challengeFor(before));
  });

  it('asks once a second while measurement issues nothing', async () => {
    const page = await openOverlay({ clock: true });
    await page.clock.pauseAt(10_000);
    await push(focus({ members: [member(1)] }));
    await expect.poll(async () => (await trail()).length).toBeGreaterThan(0);
    const start = (await trail()).length;
    await page.clock.runFor(5_000);
    await expect.poll(async () => (await trail()).length - start).toBe(5);
    expect(await trail()).toEqual(Array((await trail()).length).fill('ask'));
  });
});

describe('field fed by the capsule', () => {
  it('leaves both pages untouched by deliveries that change nothing, and relays only changed field states', async () => {
    desktop = await session.open({ reducedMotion: 'reduce' });
    const capsule = await desktop.window('capsule', { settings: { onboarding_done: 'true' } });
    await capsule.locator('.waiting-card').waitFor();
    const overlayPage = await desktop.context.newPage();
    await overlayPage.setViewportSize({ width: 320, height: 264 });
    const overlay = await desktop.window('overlay', { page: overlayPage });
    const running = (revision: number, extra: Partial<TimerSnapshot> = {}) => focusingSnapshot(revision, { focus_sequence: 2, ...extra });
    const presence = (visibleCount: number) => ({
      connection: 'connected',
      visibleCount,
      members: [
        { slot: 1, resting: false, stale: false },
        { slot: 4, resting: false, stale: false },
      ].slice(0, visibleCount),
      receivedEmote: null,
      measurementRevision: 7,
      visitGeneration: 3,
    });
    // One worker cycle as the shell delivers it: the snapshot and the presence state to every window.
    const cycle = async (revision: number, count: number, extra: object = {}) => {
      for (const label of ['capsule', 'overlay']) {
        await desktop.push(label, 'timer-snapshot', running(revision, extra));
        await desktop.push(label, 'pelorine-presence-state', presence(count));
      }
    };
    await cycle(5, 1);
    await capsule.locator('.focus-capsule').waitFor();
    await expect.poll(() => overlay.locator('main.field img[data-testid="field-member"]').count()).toBe(1);

    const watch = (page: Page) =>
      page.evaluate(() => {
        const w = window as unknown as { __mutations: number };
        w.__mutations = 0;
        new MutationObserver((records) => (w.__mutations += records.length)).observe(document.body, {
          subtree: true,
          childList: true,
          attributes: true,
          characterData: true,
        });
      });
    const settled = async (page: Page) => {
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      return page.evaluate(() => (window as unknown as { __mutations: number }).__mutations);
    };
    const relayed = () => overlay.evaluate(() => window.__fakeBridge.delivered.filter((d) => d.event === 'pelorine-field-state').length);
    await watch(capsule);
    await watch(overlay);
    const relays = await relayed();

    for (let revision = 6; revision < 14; revision += 1) await cycle(revision, 1);
    expect(await settled(capsule)).toBe(0);
    expect(await settled(overlay)).toBe(0);
    expect(await relayed()).toBe(relays);

    // A second of focus passes: the capsule shows it, the field has nothing new.
    await cycle(14, 1, { remaining: 1399, focused: 101 });
    expect(await settled(capsule)).toBeGreaterThan(0);
    expect(await settled(overlay)).toBe(0);
    expect(await relayed()).toBe(relays);

    // Another member comes: one relay, drawn in the field.
    await cycle(15, 2, { remaining: 1399, focused: 101 });
    await expect.poll(() => overlay.locator('main.field img[data-testid="field-member"]').count()).toBe(2);
    expect(await relayed()).toBe(relays + 1);
  });
  it('draws the members of the presence snapshots the capsule page relays', async () => {
    desktop = await session.open({ reducedMotion: 'reduce' });
    const capsule = await desktop.window('capsule', { settings: { onboarding_done: 'true', companion_character: 'rabbit' } });
    await capsule.locator('.waiting-card').waitFor();
    const overlayPage = await desktop.context.newPage();
    await overlayPage.setViewportSize({ width: 320, height: 264 });
    const overlay = await desktop.window('overlay', { page: overlayPage });

    await desktop.push('capsule', 'timer-snapshot', focusingSnapshot(5, { focus_sequence: 2 }));
    const presence = (receivedEmote: unknown, revision: number) => ({
      connection: 'connected',
      visibleCount: 2,
      members: [
        { slot: 7, resting: false, stale: false },
        { slot: 2, resting: true, stale: false },
      ],
      receivedEmote,
      measurementRevision: revision,
      visitGeneration: 3,
    });
    await desktop.push('capsule', 'pelorine-presence-state', presence(null, 7));

    const drawn = () =>
      overlay.$$eval('main.field img[data-testid]', (images) =>
        images.map((img) => [img.getAttribute('data-testid'), img.getAttribute('data-character'), img.getAttribute('data-pose')]),
      );
    await expect.poll(drawn).toEqual([
      ['field-member', 'dog-shiba', 'stand'],
      ['field-member', 'bird-sparrow', 'rest'],
      ['field-self', 'rabbit', 'stand'],
    ]);
    expect(await overlay.$eval('main.field', (el) => el.getAttribute('aria-hidden'))).toBeNull();

    // An emote received for slot 2 shows above that member.
    await desktop.push('capsule', 'pelorine-presence-state', presence({ kind: 'note', sequence: 4, slot: 2 }, 8));
    await expect
      .poll(() =>
        overlay.$$eval('[data-testid="field-emote-member"]', (chips) =>
          chips.map((chip) => chip.parentElement!.querySelector('img[data-testid]')!.getAttribute('data-character')),
        ),
      )
      .toEqual(['bird-sparrow']);
  });
});
