import { describe, expect, it } from 'vitest';
import { IMAGES } from '../src/sprites/images.generated';
import type { Desktop } from './harness';
import { browserSession } from './session';
import { decodePng } from './png';

const session = browserSession();
let desktop: Desktop;

const today = { completedSessions: 3, focusedMinutes: 75, recentDays: [] };

async function openWaitingCard() {
  desktop = await session.open();
  const page = await desktop.window('capsule', {
    settings: { onboarding_done: 'true', companion_character: 'rabbit' },
    prepare: async (p) => {
      await p.addInitScript(`window.__fakeBridge.reply('store_today_stats', true, ${JSON.stringify(today)});`);
    },
  });
  await page.locator('.waiting-card .share-action').waitFor();
  return page;
}

const hex = (png: ReturnType<typeof decodePng>, x: number, y: number) => {
  const at = (y * png.width + x) * 4;
  return '#' + [0, 1, 2].map((c) => png.data[at + c]!.toString(16).padStart(2, '0')).join('');
};

describe('share image', () => {
  it('hands the record and the drawn card to share_image once per press', async () => {
    const page = await openWaitingCard();
    await desktop.hold('capsule', 'share_image');
    await desktop.reply('capsule', 'share_image', true, { image: 'copied', savedName: null, browserOpened: true });
    await page.getByRole('button', { name: 'Xに投稿' }).dblclick();
    await expect.poll(() => desktop.calls('capsule', 'share_image').then((c) => c.length), { timeout: 15_000 }).toBe(1);
    await desktop.release('capsule', 'share_image');
    await expect.poll(() => page.locator('.share-action__summary').count()).toBe(1);
    expect(await page.locator('.share-action [role="status"]').textContent()).toBe('画像をコピーしました XでCtrl+Vを押して貼り付け');

    const [call] = await desktop.calls('capsule', 'share_image');
    const { record, png } = call!.args as { record: unknown; png: number[] };
    expect(record).toEqual({ kind: 'today', completedSessions: 3, focusedMinutes: 75 });
    const card = decodePng(Buffer.from(png));
    expect([card.width, card.height]).toEqual([1200, 675]);
    expect(hex(card, 10, 10)).toBe('#142532');
    expect(hex(card, 10, 600)).toBe('#202936');
    // The rabbit's sit-a sprite, 4 px per sprite pixel, in its own colours; its margin is transparent.
    const sprite = decodePng(Buffer.from(IMAGES['characters/sprites/rabbit/sit-a.png']!.split(',')[1]!, 'base64'));
    expect(hex(card, 840, 318)).toBe('#142532');
    let opaque = 0;
    for (let y = 0; y < sprite.height; y += 1) {
      for (let x = 0; x < sprite.width; x += 1) {
        if (sprite.data[(y * sprite.width + x) * 4 + 3] !== 255) continue;
        opaque += 1;
        const scale = 192 / sprite.width;
        expect(hex(card, 840 + x * scale + 1, 318 + y * scale + 1)).toBe(hex(sprite, x, y));
      }
    }
    expect(opaque).toBeGreaterThan(100);
    expect(await desktop.violations()).toEqual([]);
  });

  it('says the image failed without a colour token, and busy for a busy shell', async () => {
    const page = await openWaitingCard();
    await page.evaluate(() => document.documentElement.style.setProperty('--pelorine-mist-400', ' '));
    await page.getByRole('button', { name: 'Xに投稿' }).click();
    await expect
      .poll(() => page.locator('.share-action__status').textContent(), { timeout: 15_000 })
      .toBe('画像を作れませんでした。もう一度押してください');
    expect(await desktop.calls('capsule', 'share_image')).toEqual([]);

    await page.evaluate(() => document.documentElement.style.removeProperty('--pelorine-mist-400'));
    await desktop.reply('capsule', 'share_image', false, 'share_busy');
    await page.getByRole('button', { name: 'Xに投稿' }).click();
    await expect.poll(() => page.locator('.share-action__status').textContent(), { timeout: 15_000 }).toBe('処理中です');
  });
});
