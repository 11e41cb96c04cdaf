import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import type { Desktop } from './harness';
import type { AwaitingReason, TimerSnapshot } from '../src/ports/types';
import { focusingSnapshot, idleSnapshot } from '../src/testing/snapshots';
import { browserSession, matchesBaseline } from './session';

const session = browserSession({ checkViolations: true });
let desktop: Desktop;

const snapshot = (revision: number, extra: Partial<TimerSnapshot> = {}) => idleSnapshot(revision, { generation: 2, ...extra });
const focusing = (revision: number, extra: Partial<TimerSnapshot> = {}) =>
  focusingSnapshot(revision, { generation: 2, remaining: 1455, focused: 45, ...extra });

async function openCapsule(settings: Record<string, string> = { onboarding_done: 'true' }, prepare?: (page: Page) => Promise<void>) {
  desktop = await session.open();
  const page = await desktop.window('capsule', {
    settings,
    prepare: async (p) => {
      await p.addInitScript(`window.__fakeBridge.reply('timer_poll', true, ${JSON.stringify(snapshot(1))});
        window.__fakeBridge.reply('store_today_stats', true, { completedSessions: 0, focusedMinutes: 0, recentDays: [] });`);
      await prepare?.(p);
    },
  });
  // Events pushed before the page listens would be lost, as with the shell.
  await page.locator('main.widget-root > section.card').waitFor();
  return page;
}

describe('capsule window', () => {
  it('shows the waiting card with the stored companion once the onboarding is done', async () => {
    const page = await openCapsule({ onboarding_done: 'true', companion_character: 'dog-corgi' });
    const companion = page.locator('.waiting-card img.waiting-companion');
    await expect.poll(() => companion.getAttribute('data-character')).toBe('dog-corgi');
    expect(await companion.getAttribute('alt')).toBe('自分の相棒');
  });

  it('edits the rhythm by keyboard and returns the focus on Escape', async () => {
    const page = await openCapsule();
    const rhythm = page.getByRole('button', { name: '集中25分・休憩5分、長さを変える' });
    await rhythm.focus();
    await page.keyboard.press('Enter');
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe('集中と休憩の長さ');
    // Each stepper keeps its three columns on one row: "－", the input with "分", "＋".
    const rows = await page
      .locator('.rhythm-stepper')
      .evaluateAll((steppers) => steppers.map((s) => new Set([...s.children].map((c) => Math.round(c.getBoundingClientRect().top))).size));
    expect(rows).toEqual([1, 1]);
    const input = page.getByLabel('集中（分）');
    await input.fill('４５');
    await input.press('Enter');
    await expect.poll(() => input.inputValue()).toBe('45');
    expect(await page.locator('.rhythm-sheet__start').textContent()).toBe('45分 はじめる');
    expect(await page.getByRole('radio', { name: '集中50分' }).isChecked()).toBe(false);
    await page.keyboard.press('Escape');
    await page.locator('.waiting-card:not(.waiting-card--choosing)').waitFor();
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('集中25分・休憩5分、長さを変える');
  });

  it('sends one start for a double click and shrinks to the pill on a focusing snapshot', async () => {
    const page = await openCapsule();
    await desktop.hold('capsule', 'timer_start');
    await desktop.reply('capsule', 'timer_start', true, focusing(2));
    await page.getByRole('button', { name: '25分 はじめる' }).dblclick();
    await desktop.release('capsule', 'timer_start');
    await page.locator('section.focus-capsule').waitFor();
    expect(await desktop.calls('capsule', 'timer_start')).toHaveLength(1);
    expect((await desktop.calls('capsule', 'set_widget_surface')).map((c) => c.args)).toContainEqual({ surface: 'capsule' });
    expect(await page.locator('.focus-capsule__time').textContent()).toBe('24:15');
  });

  it('turns a native pointer move into the caption under that point', async () => {
    const page = await openCapsule();
    await desktop.push('capsule', 'timer-snapshot', focusing(2));
    await desktop.push('capsule', 'pelorine-pointer-over', true);
    const pause = page.locator('[data-caption="一時停止"]');
    await pause.waitFor();
    await expect.poll(async () => (await pause.boundingBox())?.width ?? 0).toBeGreaterThan(10);
    // The controls slide open (and the grip widens) over a quarter second: a
    // box measured mid-way is not where the button ends up.
    await page.waitForFunction(() => !document.getAnimations().some((a) => a instanceof CSSTransition && a.playState !== 'finished'));
    const box = (await pause.boundingBox())!;
    const height = await page.evaluate(() => window.innerHeight);
    const x = Math.round(box.x + box.width / 2);
    const y = height - Math.round(box.y + box.height / 2);
    await desktop.push('capsule', 'pelorine-pointer-move', { x, y });
    await expect.poll(() => page.locator('.control-caption').allTextContents()).toEqual(['一時停止']);
    // {x: 10, y: 5} looks at (10, innerHeight − 5): nothing with a caption there clears it.
    expect(await page.evaluate(() => document.elementFromPoint(10, window.innerHeight - 5)?.closest('[data-caption]') ?? null)).toBeNull();
    await desktop.push('capsule', 'pelorine-pointer-move', { x: 10, y: 5 });
    await expect.poll(() => page.locator('.control-caption').count()).toBe(0);
  });

  it('keeps the settings opened during a focus until closed, then shows the break card', async () => {
    const page = await openCapsule();
    await desktop.push('capsule', 'timer-snapshot', focusing(2));
    await page.locator('section.focus-capsule').waitFor();
    await desktop.push('capsule', 'pelorine-open-settings', null);
    await page.locator('section.settings-card[data-view="settings"]').waitFor();
    await desktop.push(
      'capsule',
      'timer-snapshot',
      snapshot(3, {
        state: 'ended',
        visit: 'awaiting_choice',
        outcome: { reason: 'elapsed', focused: 1500, completed: true },
        awaiting: { reason: 'focus_elapsed', since: 0, focused: 1500 },
      }),
    );
    expect(await page.locator('.settings-card').count()).toBe(1);
    await page.getByRole('button', { name: '閉じる' }).click();
    await page.locator('section.break-card').waitFor();
    expect(await page.locator('.break-card__ended').textContent()).toBe('25分の集中が終わりました · たった今');
  });

  it('decodes both loops and starts a bed after a click', { timeout: 60_000 }, async () => {
    const page = await openCapsule({ onboarding_done: 'true', ambient_sound: 'rain' }, async (p) => {
      await p.addInitScript(() => {
        const started: number[] = [];
        (window as unknown as { __bedStarts: number[] }).__bedStarts = started;
        const original = AudioBufferSourceNode.prototype.start;
        AudioBufferSourceNode.prototype.start = function (...args: Parameters<typeof original>) {
          started.push(this.buffer?.duration ?? 0);
          return original.apply(this, args);
        };
      });
    });
    const decoded = await page.evaluate(async () => {
      const ctx = new AudioContext();
      const out: [number, number][] = [];
      for (const name of ['rain', 'night']) {
        const bytes = await (await fetch(`/audio/ambient/${name}-bed.m4a`)).arrayBuffer();
        const buffer = await ctx.decodeAudioData(bytes);
        out.push([Math.round(buffer.duration * 10) / 10, buffer.numberOfChannels]);
      }
      await ctx.close();
      return out;
    });
    expect(decoded).toEqual([
      [71, 2],
      [71, 2],
    ]);
    await desktop.reply('capsule', 'timer_start', true, focusing(2));
    await page.getByRole('button', { name: '25分 はじめる' }).click();
    // Decoding 71 s of AAC takes a moment.
    await expect
      .poll(() => page.evaluate(() => (window as unknown as { __bedStarts: number[] }).__bedStarts), { timeout: 20_000 })
      .toEqual([expect.closeTo(71.02, 1)]);
  });
});

describe('symbols', () => {
  it('draws every symbol the capsule shows with a real glyph, not the missing-glyph box', async () => {
    const page = await openCapsule();
    await desktop.push('capsule', 'timer-snapshot', focusing(2));
    await page.locator('section.focus-capsule').waitFor();
    await page.evaluate(() => document.fonts.ready);
    const symbols = ['▶', '■', '●', '◐', '○', '…', '⠿', '✦', '♪', '›', '‹', '×', '〜'];
    const results = await page.evaluate((list) => {
      const family = getComputedStyle(document.querySelector('.focus-capsule')!).fontFamily;
      const canvas = document.createElement('canvas');
      canvas.width = 64;
      canvas.height = 64;
      const ctx = canvas.getContext('2d', { willReadFrequently: true })!;
      const draw = (text: string) => {
        ctx.clearRect(0, 0, 64, 64);
        ctx.font = `40px ${family}`;
        ctx.fillStyle = '#000';
        ctx.fillText(text, 8, 48);
        return Array.from(ctx.getImageData(0, 0, 64, 64).data).join(',');
      };
      // An unassigned code point draws the missing-glyph box (or nothing).
      const missing = draw('\u0378');
      const blank = draw(' ');
      return list.map((symbol) => {
        const drawn = draw(symbol);
        return [symbol, drawn !== missing && drawn !== blank];
      });
    }, symbols);
    expect(results.filter(([, ok]) => !ok)).toEqual([]);
    // The pause symbol is drawn as two bars.
    expect(await page.locator('.focus-capsule svg.pause-glyph rect').count()).toBe(2);
  });
});

describe('screenshots', () => {
  const breakSnapshot = (reason: AwaitingReason) =>
    snapshot(4, {
      state: 'ended',
      visit: 'awaiting_choice',
      outcome: { reason: 'elapsed', focused: reason === 'break_elapsed' ? 0 : 1500, completed: true },
      awaiting: { reason, since: 0, focused: reason === 'break_elapsed' ? 0 : 1500 },
    });

  it('matches the baselines of the cards and the pill', { timeout: 90_000 }, async () => {
    const page = await openCapsule({ onboarding_done: 'true', companion_character: 'rabbit', end_chime_invite: 'done' });
    await page.setViewportSize({ width: 360, height: 640 });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.evaluate(() => document.fonts.ready);
    const root = page.locator('main.widget-root');
    const shoot = async (name: string) => {
      await page.evaluate(() => document.fonts.ready);
      matchesBaseline(name, await root.screenshot({ animations: 'disabled', caret: 'hide' }));
    };

    await shoot('waiting-card');
    await page.getByRole('button', { name: /長さを変える$/ }).click();
    await page.getByRole('switch').click();
    await shoot('rhythm-sheet-open-ended');
    await page.getByRole('button', { name: '戻る' }).click();

    await desktop.push('capsule', 'timer-snapshot', breakSnapshot('focus_elapsed'));
    await page.locator('.break-card').waitFor();
    await shoot('break-card');
    await desktop.push('capsule', 'timer-snapshot', { ...breakSnapshot('break_elapsed'), revision: 5 });
    await expect.poll(() => page.locator('.break-card h2').textContent()).toBe('次はどうしますか');
    await shoot('break-card-over');

    await desktop.push('capsule', 'timer-snapshot', focusing(6));
    await page.locator('.focus-capsule').waitFor();
    await desktop.push('capsule', 'pelorine-pointer-over', false);
    await shoot('pill');
    await desktop.push('capsule', 'pelorine-pointer-over', true);
    await page.locator('.focus-capsule.is-hovered').waitFor();
    await shoot('pill-hovered');
  });
});
