// Where things land in the capsule window: the window is given the size the
// native side would give for the page's last surface request (the pill's
// 120, a card's height clamped to 120..560), and presses go to screen points.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import type { TimerSnapshot } from '../src/ports/types';
import type { Desktop } from './harness';
import { browserSession } from './session';
import { decodePng } from './png';
import { focusingSnapshot, idleSnapshot } from '../src/testing/snapshots';

// The probes the native page tests use too (`linesOf`: how many lines a text is drawn on).
const PAGE_PROBES = readFileSync(fileURLToPath(new URL('../../tests/support/page_probes.js', import.meta.url)), 'utf8');

const session = browserSession({ scrollbars: true, checkViolations: true });
let desktop: Desktop;

const snapshot = idleSnapshot;
const focusing = focusingSnapshot;

async function openCapsule(
  settings: Record<string, string>,
  today = { completedSessions: 0, focusedMinutes: 0, recentDays: [] },
  script = '',
) {
  desktop = await session.open({ viewport: { width: 360, height: 560 }, reducedMotion: 'reduce' });
  const page = await desktop.window('capsule', {
    settings,
    prepare: async (p) => {
      await p.addInitScript(`window.__fakeBridge.reply('timer_poll', true, ${JSON.stringify(snapshot(1))});
        window.__fakeBridge.reply('store_today_stats', true, ${JSON.stringify(today)});
        ${script}`);
    },
  });
  await page.locator('main.widget-root > :is(section.card, section.onboarding)').waitFor();
  return page;
}

/** The window height the native side gives the page's last surface request. */
async function wantedHeight(): Promise<number> {
  const calls = await desktop.calls('capsule', 'set_widget_surface');
  const last = calls.at(-1)?.args as { surface: string; height?: number } | undefined;
  if (!last) return 560;
  if (last.surface === 'capsule') return 120;
  return Math.min(Math.max(last.height ?? 320, 120), 560);
}

/** Resizes the window as the native side would until the page asks for no other size. */
async function fitWindow(page: Page) {
  for (let round = 0; round < 20; round += 1) {
    // The page measures 100 ms after its last change.
    await page.waitForTimeout(250);
    const height = await wantedHeight();
    if (page.viewportSize()?.height === height) return;
    await page.setViewportSize({ width: 360, height });
  }
  throw new Error('the window never settled');
}

const box = async (locator: Locator) => {
  const b = await locator.boundingBox();
  if (!b) throw new Error('not shown');
  return { top: b.y, bottom: b.y + b.height, left: b.x, right: b.x + b.width, width: b.width, height: b.height };
};

async function expectInsideWindow(page: Page, locator: Locator) {
  const b = await box(locator);
  const { width, height } = page.viewportSize()!;
  expect(b.top).toBeGreaterThanOrEqual(0);
  expect(b.left).toBeGreaterThanOrEqual(0);
  expect(b.bottom).toBeLessThanOrEqual(height);
  expect(b.right).toBeLessThanOrEqual(width);
}

/** Shown whole inside the window and not clipped by anything that scrolls: nothing to scroll to reach it. */
async function expectInView(page: Page, locator: Locator, name: string) {
  const b = await box(locator);
  const { width, height } = page.viewportSize()!;
  expect([b.top >= 0, b.left >= 0, b.bottom <= height, b.right <= width], name).toEqual([true, true, true, true]);
  const reachable = await locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    // Both ends of the element are drawn, not scrolled away inside a box.
    return [r.top + 2, r.bottom - 2].every((y) => {
      const hit = document.elementFromPoint(r.left + r.width / 2, y);
      return hit !== null && (el === hit || el.contains(hit));
    });
  });
  expect(reachable, name).toBe(true);
}

describe('status line', () => {
  it('stands above the onboarding inside the window after delete-all', async () => {
    const page = await openCapsule({ onboarding_done: 'true' });
    await desktop.push('capsule', 'pelorine-open-settings', null);
    await page.getByRole('button', { name: 'データをすべて削除' }).click();
    await page.getByRole('button', { name: '削除する' }).click();
    const status = page.locator('main.widget-root > p[role="status"]');
    await expect.poll(() => status.textContent()).toMatch(/^この端末の記録を削除しました。サーバー/);
    await page.locator('.onboarding').waitFor();
    await fitWindow(page);
    await expectInsideWindow(page, status);
    const panel = await box(page.locator('.onboarding__window'));
    expect((await box(status)).bottom).toBeLessThanOrEqual(panel.top);
    // Still centred in the window.
    expect(Math.abs(panel.left + panel.width / 2 - 180)).toBeLessThanOrEqual(1);
    await page.getByRole('button', { name: '次へ' }).click();
    await page.getByRole('button', { name: '次へ' }).click();
    await page.getByRole('button', { name: 'OK' }).click();
    await page.locator('.onboarding__window--measurement').waitFor();
    await fitWindow(page);
    await expectInsideWindow(page, status);
    await expectInsideWindow(page, page.locator('.onboarding__window'));
    expect((await box(status)).bottom).toBeLessThanOrEqual((await box(page.locator('.onboarding__window'))).top);
  });

  it('takes its room out of a settings card as tall as the window', async () => {
    const page = await openCapsule({ onboarding_done: 'true', ambient_sound: 'rain', end_chime: 'wood' });
    await desktop.reply('capsule', 'store_delete_all', false, { code: 'local_store_unavailable' });
    await desktop.push('capsule', 'pelorine-open-settings', null);
    await page.getByRole('button', { name: 'データをすべて削除' }).click();
    await page.getByRole('button', { name: '削除する' }).click();
    const status = page.locator('main.widget-root > p[role="status"]');
    await expect.poll(() => status.textContent()).toBe('削除を完了できませんでした。もう一度お試しください。');
    await fitWindow(page);
    expect(page.viewportSize()!.height).toBe(560);
    await expectInsideWindow(page, status);
    const card = page.locator('.settings-card');
    await expectInsideWindow(page, card);
    expect((await box(status)).bottom).toBeLessThanOrEqual((await box(card)).top);
    // The card's own bottom row is still there to press.
    await expectInsideWindow(page, page.getByRole('button', { name: 'データをすべて削除' }));
  });
});

describe('pill', () => {
  const failure = (code: string, retryable: boolean) => ({
    measurementRevision: 1,
    visitGeneration: 1,
    connection: 'offline',
    connectionFailure: code,
    connectionRetryable: retryable,
    visibleCount: 0,
    members: [],
    receivedEmote: null,
  });

  it('fits every failure notice above the pill inside its 120-px window, the pill staying put', async () => {
    const page = await openCapsule({ onboarding_done: 'true' });
    await desktop.push('capsule', 'timer-snapshot', focusing(2));
    const pill = page.locator('section.focus-capsule');
    await pill.waitFor();
    await fitWindow(page);
    expect(page.viewportSize()!.height).toBe(120);
    const alone = await box(pill);
    for (const code of ['capacity_reached', 'network_unavailable', 'credential_unavailable', 'rate_limited', 'service_unavailable']) {
      for (const retryable of [true, false]) {
        await desktop.push('capsule', 'pelorine-presence-state', failure(code, retryable));
        const notice = page.locator('.presence-failure');
        await expect.poll(() => notice.locator('.presence-failure__retry').count()).toBe(retryable ? 1 : 0);
        await expectInsideWindow(page, notice);
        expect(await box(pill), `${code} ${retryable}`).toEqual(alone);
        expect((await box(notice)).bottom).toBeLessThanOrEqual(alone.top);
      }
    }
    // A retry that failed says so in the same room.
    await desktop.reply('capsule', 'presence_retry_connection', true, false);
    await desktop.push('capsule', 'pelorine-presence-state', failure('network_unavailable', true));
    await page.getByRole('button', { name: '部屋への接続を再試行' }).click();
    await expect.poll(() => page.locator('.presence-failure').textContent()).toContain('再試行できませんでした。');
    await expectInsideWindow(page, page.locator('.presence-failure'));
  });

  it.each([
    ['a fixed focus', { mode: 'fixed' }, false],
    ['an open-ended focus', { mode: 'open', focus_planned: 1500 }, false],
    ['a break', { visit: 'resting', focus_sequence: 1, planned: 300, remaining: 250 }, true],
  ])('resumes %s when pause is pressed twice at one point', async (_name, extra, breaking) => {
    const page = await openCapsule({ onboarding_done: 'true' });
    const running = focusing(2, extra as Partial<TimerSnapshot>);
    await desktop.push('capsule', 'timer-snapshot', running);
    await page.locator(breaking ? 'section.focus-capsule--break' : 'section.focus-capsule').waitFor();
    await fitWindow(page);
    await desktop.reply('capsule', 'timer_pause', true, { ...running, state: 'paused', revision: 3 });
    await desktop.reply('capsule', 'timer_resume', true, { ...running, revision: 4 });
    // The pointer enters the pill, which opens its controls.
    const pill = await box(page.locator('section.focus-capsule'));
    await page.mouse.move(pill.right - 20, pill.top + pill.height / 2);
    const pause = page.getByRole('button', { name: '一時停止' });
    await pause.waitFor();
    const at = await box(pause);
    const x = at.left + at.width / 2;
    const y = at.top + at.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.click(x, y);
    await expect.poll(() => page.locator('.focus-capsule__mode').textContent()).toBe('一時停止中');
    await page.getByRole('button', { name: '再開' }).waitFor();
    await page.mouse.click(x, y);
    await expect.poll(() => desktop.calls('capsule', 'timer_resume').then((c) => c.length)).toBe(1);
    expect(await desktop.calls('capsule', 'timer_pause')).toHaveLength(1);
    expect(await desktop.calls('capsule', 'timer_end')).toEqual([]);
    expect(await desktop.calls('capsule', 'timer_split')).toEqual([]);
    expect((await desktop.settings('capsule')).strength).toBeUndefined();
  });
});

describe('settings card', () => {
  async function openSettings() {
    const page = await openCapsule({ onboarding_done: 'true' });
    await desktop.push('capsule', 'pelorine-open-settings', null);
    await page.locator('.settings-card').waitFor();
    await fitWindow(page);
    return page;
  }

  // WebKitGTK lays an overlay scroll bar over the body's right edge, taking no
  // room; Chromium draws the styled classic one beside the rows. Either way
  // the rows, their switches and links end before a bar up to 10 px wide
  // (the bar once lay over 夜, 鈴, the switches and 詳しく).
  it('ends its rows before the scroll bar', async () => {
    const page = await openCapsule({ onboarding_done: 'true', ambient_sound: 'rain', end_chime: 'wood' });
    await desktop.push('capsule', 'pelorine-open-settings', null);
    await page.locator('.settings-card').waitFor();
    await fitWindow(page);
    const body = page.locator('.settings-card__body');
    const bar = await body.evaluate((b) => {
      const r = b.getBoundingClientRect();
      return { scrolls: b.scrollHeight > b.clientHeight, left: Math.min(r.left + b.clientLeft + b.clientWidth, r.right - 10) };
    });
    expect(bar.scrolls).toBe(true);
    const ends = await page
      .locator('.settings-card__body :is(.settings-row, .settings-segment label, [role="switch"], .settings-link, .settings-note)')
      .evaluateAll((all) => all.map((e) => [e.textContent!.slice(0, 6), Math.round(e.getBoundingClientRect().right * 10) / 10] as const));
    expect(ends.length).toBeGreaterThan(10);
    expect(ends.filter(([, right]) => right > bar.left + 0.5)).toEqual([]);
  });

  it('shows the report result where the user looks', async () => {
    const page = await openSettings();
    await desktop.reply('capsule', 'report_issue', true, 'exported');
    const body = page.locator('.settings-card__body');
    await body.evaluate((b) => (b.scrollTop = b.scrollHeight));
    await page.getByRole('button', { name: '不具合を報告' }).click();
    await page.getByRole('button', { name: '送信する' }).click();
    const result = page.locator('.settings-help [role="status"]');
    await expect.poll(() => result.textContent()).toBe('送信できませんでした。診断ファイルをデスクトップに書き出しました。');
    await expect
      .poll(async () => {
        const [shown, line] = [await box(body), await box(result)];
        return line.top >= shown.top - 1 && line.bottom <= shown.bottom + 1;
      })
      .toBe(true);
  });

  it("puts the sheets' 閉じる where the card's own stood", async () => {
    const page = await openSettings();
    const own = await box(page.locator('.settings-card__header .settings-card__close'));
    for (const opener of ['不具合を報告', 'データをすべて削除']) {
      if (opener === 'データをすべて削除') await page.locator('.settings-card__body').evaluate((b) => (b.scrollTop = 0));
      await page.getByRole('button', { name: opener }).click();
      const close = await box(page.locator('.settings-confirmation__close'));
      expect(close.top, opener).toBeCloseTo(own.top, 0);
      expect(close.right, opener).toBeCloseTo(own.right, 0);
      await page.getByRole('button', { name: 'やめる' }).click();
      await page.locator('.settings-confirmation').waitFor({ state: 'detached' });
    }
  });

  it('draws the support links as rows and the radios in the card’s colours', async () => {
    const page = await openSettings();
    const row = page.locator('.settings-help .settings-nav');
    const rowBox = await box(row);
    const rowFont = await row.evaluate((e) => getComputedStyle(e).fontSize);
    for (const name of ['不具合を報告', '使い方をもう一度見る']) {
      const link = page.getByRole('button', { name });
      const b = await box(link);
      expect(b.left, name).toBeCloseTo(rowBox.left, 0);
      expect(b.width, name).toBeCloseTo(rowBox.width, 0);
      expect(b.height, name).toBeGreaterThanOrEqual(30);
      expect(await link.evaluate((e) => [getComputedStyle(e).fontSize, getComputedStyle(e).textAlign])).toEqual([rowFont, 'left']);
      // The text starts at the row's left edge, as the row's own does.
      const textLeft = await link.evaluate((e) => {
        const r = document.createRange();
        r.selectNodeContents(e);
        return r.getBoundingClientRect().left;
      });
      expect(textLeft, name).toBeCloseTo(rowBox.left, 0);
    }
    const colours = await page.evaluate(() => {
      const probe = document.createElement('span');
      document.body.append(probe);
      const of = (v: string) => {
        probe.style.color = `var(${v})`;
        return getComputedStyle(probe).color;
      };
      const out = { accent: of('--accent'), raised: of('--raised') };
      probe.remove();
      return out;
    });
    const radios = page.locator('.settings-row input[type="radio"]');
    expect(await radios.count()).toBe(6);
    for (const radio of await radios.all()) {
      const look = await radio.evaluate((e) => {
        const s = getComputedStyle(e);
        return {
          appearance: s.appearance,
          border: s.borderTopColor,
          checked: (e as HTMLInputElement).checked,
          image: s.backgroundImage,
          colour: s.backgroundColor,
        };
      });
      expect(look.appearance).toBe('none');
      if (look.checked) {
        expect(look.border).toBe(colours.accent);
        expect(look.image).toContain(colours.accent);
      } else {
        expect(look.colour).toBe(colours.raised);
      }
    }
  });
});

describe('onboarding', () => {
  it('breaks its lines only between phrases', async () => {
    const page = await openCapsule({});
    await page.getByRole('button', { name: '次へ' }).click();
    await page.getByRole('button', { name: '次へ' }).click();
    await page.locator('.onboarding__consent').waitFor();
    await fitWindow(page);
    const words = ['取得しません。', '使っている', '利用者だけです。', '別途同意した', '場合だけ', '行います。'];
    const split = await page.evaluate(`(() => {
      ${PAGE_PROBES}
      const panel = document.querySelector('.onboarding__window');
      return [panel.innerText.length > 0, ...${JSON.stringify(words)}.map((w) => [w, linesOf(panel, w)])];
    })()`);
    expect(split).toEqual([
      true,
      ['取得しません。', 1],
      ['使っている', 1],
      ['利用者だけです。', 1],
      ['別途同意した', 1],
      ['場合だけ', 1],
      ['行います。', 1],
    ]);
  });
});

describe('waiting card with a share result', () => {
  it('keeps its scroll bar off the rounded corners, drawn in the card’s colours', async () => {
    const page = await openCapsule(
      { onboarding_done: 'true', companion_character: 'rabbit' },
      { completedSessions: 3, focusedMinutes: 75, recentDays: [] },
    );
    await desktop.reply('capsule', 'share_image', true, { image: 'copied', savedName: null, browserOpened: true });
    await page.getByRole('button', { name: 'Xに投稿' }).click();
    await page.locator('.share-action__preview').waitFor();
    await fitWindow(page);
    const card = page.locator('.waiting-card');
    expect(await card.evaluate((c) => c.scrollHeight > c.clientHeight)).toBe(true);
    const b = await box(card);
    const shot = decodePng(await page.screenshot());
    const pixel = (x: number, y: number) => {
      const at = (Math.round(y) * shot.width + Math.round(x)) * 4;
      return '#' + [0, 1, 2].map((c) => shot.data[at + c]!.toString(16).padStart(2, '0')).join('');
    };
    // The bar's thumb (at the top, the card not yet scrolled) starts below the rounded corner.
    const thumb = '#4a5665';

    const column = b.right - 3;
    expect(pixel(column, b.top + 6)).not.toBe(thumb);
    expect(pixel(column, b.top + 30)).toBe(thumb);
  });
});

describe('error states at the largest window', () => {
  const measurementStatus = { available: true, enabled: false, deletionStatus: 'none', pendingDeletionCount: 0 };
  const statusLine = 'main.widget-root > p[role="status"]';
  type Failing = 'status' | 'choice' | 'privacy' | 'completion';

  /** Opens the capsule on a first run, or after a delete-all (which puts a status line above the onboarding). */
  async function openConsent(afterDeleteAll: boolean, failing: Failing[]) {
    const status = failing.includes('status') ? `false, { code: 'x' }` : `true, ${JSON.stringify(measurementStatus)}`;
    const choice = failing.includes('choice') ? `false, { code: 'x' }` : `true, ${JSON.stringify(measurementStatus)}`;
    const page = await openCapsule(
      afterDeleteAll ? { onboarding_done: 'true' } : {},
      undefined,
      `window.__fakeBridge.reply('measurement_status', ${status});
        window.__fakeBridge.reply('measurement_set_enabled', ${choice});`,
    );
    if (afterDeleteAll) {
      await desktop.push('capsule', 'pelorine-open-settings', null);
      await page.getByRole('button', { name: 'データをすべて削除' }).click();
      await page.getByRole('button', { name: '削除する' }).click();
      await page.locator('.onboarding').waitFor();
    }
    for (const step of ['次へ', '次へ', 'OK']) await page.getByRole('button', { name: step }).click();
    await page.locator('.onboarding__window--measurement').waitFor();
    if (failing.includes('completion')) {
      await desktop.reply('capsule', 'store_settings_set', false, { code: 'x' }, { key: 'onboarding_done' });
    }
    if (failing.includes('privacy')) {
      await desktop.reply('capsule', 'open_privacy_policy', false, { code: 'x' });
      await page.getByRole('link', { name: 'プライバシーポリシー' }).click();
      await page.getByText('プライバシーポリシーを開けませんでした。', { exact: false }).waitFor();
    }
    return page;
  }

  it.each<{ name: string; choice: string; afterDeleteAll: boolean; failing: Failing[] }>([
    { name: '"協力しない" failing', choice: '協力しない', afterDeleteAll: false, failing: ['choice'] },
    { name: '"協力する" failing', choice: '協力する', afterDeleteAll: false, failing: ['choice'] },
    {
      name: 'the status unreadable, then "協力しない" failing',
      choice: '協力しない',
      afterDeleteAll: false,
      failing: ['status', 'choice'],
    },
    { name: '"協力しない" failing below a status line', choice: '協力しない', afterDeleteAll: true, failing: ['choice'] },
    { name: 'the completion failing below a status line', choice: '協力しない', afterDeleteAll: true, failing: ['completion'] },
    {
      name: 'every error at once below a status line',
      choice: '協力しない',
      afterDeleteAll: true,
      failing: ['status', 'privacy', 'choice'],
    },
  ])('shows the consent step with $name whole', async ({ choice, afterDeleteAll, failing }) => {
    const page = await openConsent(afterDeleteAll, failing);
    await page.getByRole('button', { name: choice, exact: true }).click();
    if (failing.includes('choice')) {
      await page.getByText('共有設定を保存できませんでした。', { exact: false }).waitFor();
      // The retry and, after "協力しない", the way to close the step are there to press.
      await page.getByRole('button', { name: '状態を再確認' }).waitFor();
      expect(await page.getByRole('button', { name: '今は案内を閉じる' }).count()).toBe(choice === '協力しない' ? 1 : 0);
    } else {
      await page.getByText('案内の完了を保存できませんでした。', { exact: false }).waitFor();
      await page.getByRole('button', { name: '完了を再試行' }).waitFor();
    }
    await fitWindow(page);
    const panel = page.locator('.onboarding__window');
    const shown = [
      page.getByRole('heading', { name: '改善への協力を選ぶ' }),
      page.getByRole('link', { name: 'プライバシーポリシー' }),
      ...(await page.getByRole('button').all()),
      ...(await panel.getByRole('alert').all()),
      ...(await panel.getByRole('status').all()),
      ...(afterDeleteAll ? [page.locator(statusLine)] : []),
    ];
    for (const item of shown) await expectInView(page, item, (await item.textContent()) ?? '');
    if (afterDeleteAll) expect((await box(page.locator(statusLine))).bottom).toBeLessThanOrEqual((await box(panel)).top);
    if (failing.includes('choice')) {
      // Taller than the largest window: the window grows to it all the same.
      expect(page.viewportSize()!.height).toBe(560);
    }
  });

  it.each([
    ['the status unreadable', 'status'],
    ['the switch failing', 'change'],
  ])('keeps the settings card’s own rows in view with %s and a status line', async (_name, failing) => {
    const status = failing === 'status' ? `false, { code: 'x' }` : `true, ${JSON.stringify(measurementStatus)}`;
    const page = await openCapsule(
      { onboarding_done: 'true', ambient_sound: 'rain', end_chime: 'wood' },
      undefined,
      `window.__fakeBridge.reply('measurement_status', ${status});
        window.__fakeBridge.reply('measurement_set_enabled', false, { code: 'x' });
        window.__fakeBridge.reply('store_delete_all', false, { code: 'local_store_unavailable' });`,
    );
    await desktop.push('capsule', 'pelorine-open-settings', null);
    const card = page.locator('.settings-card');
    await card.waitFor();
    await page.getByRole('button', { name: 'データをすべて削除' }).click();
    await page.getByRole('button', { name: '削除する' }).click();
    await expect.poll(() => page.locator(statusLine).textContent()).toBe('削除を完了できませんでした。もう一度お試しください。');
    if (failing === 'change') await page.getByRole('switch', { name: '利用状況を共有する' }).click();
    const alert = card.getByRole('alert');
    await alert.waitFor();
    await fitWindow(page);
    for (const item of [
      page.locator(statusLine),
      card.locator('.settings-card__header .settings-card__close'),
      page.getByRole('button', { name: 'データをすべて削除' }),
    ]) {
      await expectInView(page, item, (await item.textContent()) ?? '');
    }
    expect((await box(page.locator(statusLine))).bottom).toBeLessThanOrEqual((await box(card)).top);
    // The error and its retry are a scroll of the body away, never cut off by the window.
    await alert.scrollIntoViewIfNeeded();
    await expectInView(page, alert, 'alert');
    const recheck = card.getByRole('button', { name: '共有設定を再確認' });
    await recheck.scrollIntoViewIfNeeded();
    await expectInView(page, recheck, 'recheck');
  });
});
