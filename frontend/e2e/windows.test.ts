// Settings, onboarding, history and feedback against the fake bridge, with the page clock.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { idleSnapshot } from '../src/testing/snapshots';
import type { Desktop } from './harness';
import { browserSession, matchesBaseline } from './session';

const session = browserSession({ checkViolations: true });
let desktop: Desktop;

const status = { available: true, enabled: false, deletionStatus: 'none', pendingDeletionCount: 0 };
const idle = idleSnapshot(1, { generation: 1 });

async function capsule(settings: Record<string, string>, script = '') {
  desktop = await session.open();
  const page = await desktop.window('capsule', {
    settings,
    prepare: async (p) => {
      await p.clock.install({ time: new Date(2026, 2, 9, 10, 0) });
      await p.addInitScript(`
        window.__fakeBridge.reply('timer_poll', true, ${JSON.stringify(idle)});
        window.__fakeBridge.reply('timer_end', true, ${JSON.stringify(idle)});
        window.__fakeBridge.reply('measurement_status', true, ${JSON.stringify(status)});
        window.__fakeBridge.reply('measurement_set_enabled', true, ${JSON.stringify(status)});
        ${script}`);
    },
  });
  await page.setViewportSize({ width: 360, height: 720 });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.locator('main.widget-root > section').first().waitFor();
  return page;
}

const activeText = (page: Page) => page.evaluate(() => document.activeElement?.textContent ?? null);

describe('settings card', () => {
  it('holds the focus in the delete sheet and returns it; closes the sheet after 4 s', async () => {
    const page = await capsule({ onboarding_done: 'true' });
    await page.getByRole('button', { name: '設定' }).click();
    await page.locator('.settings-card').waitFor();
    await page.evaluate(() => document.fonts.ready);
    matchesBaseline('settings-card', await page.locator('main.widget-root').screenshot({ animations: 'disabled' }));
    // The sheet's own 4 s run only on the page clock from here.
    await page.clock.pauseAt(new Date(2026, 2, 9, 10, 5));
    // The scroll bar has its own gutter: nothing to click lies under it.
    const layout = await page.evaluate(() => {
      const body = document.querySelector('.settings-card__body')!;
      const contentRight = body.getBoundingClientRect().left + body.clientWidth;
      const rights = [...body.querySelectorAll('button, [role="switch"]')].map((e) => e.getBoundingClientRect().right);
      return { gutter: body.getBoundingClientRect().width - body.clientWidth, overlapping: rights.filter((r) => r > contentRight + 0.5) };
    });
    expect(layout.gutter).toBeGreaterThan(0);
    expect(layout.overlapping).toEqual([]);
    // Name and count on lines of their own; "詳しく" beside the heading, not inside it.
    expect(await page.locator('.companion-picker__name').evaluate((n) => n.getBoundingClientRect().bottom)).toBeLessThanOrEqual(
      await page.locator('.companion-picker__count').evaluate((n) => n.getBoundingClientRect().top),
    );
    expect(await page.locator('.settings-measurement h3').textContent()).toBe('利用状況の共有');
    const opener = page.getByRole('button', { name: 'データをすべて削除' });
    await opener.click();
    // Each confirmation is a sheet at the bottom of the card, styled as one.
    for (const kind of ['delete', 'report', 'measurement']) {
      if (kind !== 'delete') {
        await page.keyboard.press('Escape');
        await page.getByRole('button', { name: kind === 'report' ? '不具合を報告' : '詳しく' }).click();
      }
      const sheet = await page.locator('.settings-confirmation .settings-sheet').evaluate((el) => {
        const style = getComputedStyle(el);
        const card = el.closest('.settings-card')!.getBoundingClientRect();
        return {
          padding: style.padding,
          title: el.querySelector('h3') ? getComputedStyle(el.querySelector('h3')!).fontSize : null,
          text: getComputedStyle(el.querySelector('p')!).fontSize,
          atBottom: Math.abs(card.bottom - el.getBoundingClientRect().bottom) <= 2,
        };
      });
      expect(sheet, kind).toEqual({ padding: '18px 16px 16px', title: kind === 'report' ? null : '15px', text: '13px', atBottom: true });
    }
    await page.keyboard.press('Escape');
    await opener.click();
    expect(await activeText(page)).toBe('やめる');
    await page.keyboard.press('Tab');
    expect(await activeText(page)).toBe('削除する');
    await page.keyboard.press('Tab');
    expect(await activeText(page)).toBe('閉じる');
    await page.keyboard.press('Tab');
    expect(await activeText(page)).toBe('やめる');
    await page.keyboard.press('Escape');
    await expect.poll(() => activeText(page)).toBe('データをすべて削除');

    await opener.click();
    await page.clock.runFor(4_000);
    await expect.poll(() => page.locator('.settings-confirmation').count()).toBe(0);
    await expect.poll(() => activeText(page)).toBe('データをすべて削除');
  });

  it('resets to the onboarding after a delete whose key stayed, and keeps the card for another failure', async () => {
    const page = await capsule(
      { onboarding_done: 'true', companion_character: 'rabbit' },
      `window.__fakeBridge.reply('store_delete_all', false, { code: 'credential_delete_failed' });`,
    );
    await page.getByRole('button', { name: '設定' }).click();
    await page.getByRole('button', { name: 'データをすべて削除' }).click();
    await page.getByRole('button', { name: '削除する' }).click();
    await page.locator('section.onboarding').waitFor();
    await expect
      .poll(() => page.locator('main.widget-root > p[role="status"]').textContent())
      .toBe('この端末の記録を削除しました。鍵の削除だけ完了できませんでした。もう一度お試しください。サーバーへの削除依頼はありません。');
    await desktop.reply('capsule', 'store_delete_all', false, { code: 'local_delete_in_progress' });
    for (const step of ['次へ', '次へ', 'OK', '協力しない']) await page.getByRole('button', { name: step }).click();
    await page.locator('.waiting-card').waitFor();
    expect(await page.locator('.waiting-companion').getAttribute('data-character')).toBe('cat-tabby');
    await page.getByRole('button', { name: '設定' }).click();
    await page.getByRole('button', { name: 'データをすべて削除' }).click();
    await page.getByRole('button', { name: '削除する' }).click();
    await expect
      .poll(() => page.locator('main.widget-root > p[role="status"]').textContent())
      .toBe('削除を完了できませんでした。もう一度お試しください。');
    expect(await page.locator('.settings-card').count()).toBe(1);

    await desktop.reply('capsule', 'report_issue', true, 'exported');
    await page.getByRole('button', { name: '不具合を報告' }).click();
    await page.getByRole('button', { name: '送信する' }).click();
    await expect
      .poll(() => page.locator('.settings-help .settings-note').textContent())
      .toBe('送信できませんでした。診断ファイルをデスクトップに書き出しました。');
  });
});

describe('onboarding', () => {
  it('walks a first run to the waiting card, saying no to measurement', async () => {
    const page = await capsule({});
    for (const [i, step] of ['次へ', '次へ', 'OK'].entries()) {
      await page.evaluate(() => document.fonts.ready);
      matchesBaseline(`onboarding-${i + 1}`, await page.locator('.onboarding__window').screenshot({ animations: 'disabled' }));
      await page.getByRole('button', { name: step }).click();
    }
    await page.locator('.onboarding__window--measurement').waitFor();
    matchesBaseline('consent', await page.locator('.onboarding__window').screenshot({ animations: 'disabled' }));
    await page.getByRole('button', { name: '協力しない' }).click();
    await page.locator('.waiting-card').waitFor();
    expect((await desktop.calls('capsule', 'measurement_set_enabled')).map((c) => c.args)).toEqual([{ enabled: false }]);
    expect((await desktop.settings('capsule')).onboarding_done).toBe('true');
    const names = (await desktop.calls('capsule', 'event_record')).map((c) => (c.args as { event: { eventName: string } }).event.eventName);
    expect(names).toContain('onboarding_completed');
  });
});

describe('history window', () => {
  it('shows the month with inert future days and closes on Escape', async () => {
    desktop = await session.open();
    const days = Array.from({ length: 31 }, (_, i) => ({
      date: `2026-03-${String(i + 1).padStart(2, '0')}`,
      completedSessions: i === 1 ? 5 : i === 4 ? 1 : 0,
      focusedMinutes: i === 1 ? 130 : i === 4 ? 25 : 0,
    }));
    const page = await desktop.window('history', {
      settings: { companion_character: 'rabbit' },
      prepare: async (p) => {
        await p.clock.install({ time: new Date(2026, 2, 9, 10, 0) });
        await p.addInitScript(
          `window.__fakeBridge.reply('store_month_stats', true, ${JSON.stringify({ days, totalSessions: 6, totalMinutes: 155 })});`,
        );
      },
    });
    await page.setViewportSize({ width: 420, height: 580 });
    await page.locator('[data-date="2026-03-02"][data-level="3"]').waitFor();
    await page.evaluate(() => document.fonts.ready);
    matchesBaseline('history', await page.screenshot({ animations: 'disabled' }));
    expect(await page.getByRole('button', { name: '次の月' }).isDisabled()).toBe(true);
    expect(await page.locator('[data-date="2026-03-10"]').evaluate((e) => getComputedStyle(e).pointerEvents)).toBe('none');
    await page.locator('[data-date="2026-03-31"]').focus();
    await page.keyboard.press('ArrowRight');
    expect(await page.evaluate(() => (document.activeElement as HTMLElement).dataset.date)).toBe('2026-03-31');

    // Weeks as rows of the grid, the days in them in order.
    const rows = await page.evaluate(() =>
      [...document.querySelectorAll('[role=grid] > [role=row]')].map((r) =>
        [...r.querySelectorAll('[role=gridcell]')].map((c) => Number((c as HTMLElement).dataset.date!.slice(8))),
      ),
    );
    expect(rows.map((r) => [r[0], r.at(-1)])).toEqual([
      [1, 7],
      [8, 14],
      [15, 21],
      [22, 28],
      [29, 31],
    ]);
    // A day chosen with the pointer, then the arrows: the focused day shows the 2-px ring.
    await page.locator('[data-date="2026-03-02"]').click();
    await page.keyboard.press('ArrowRight');
    const ring = () =>
      page.evaluate(() => {
        const s = getComputedStyle(document.activeElement!);
        return [(document.activeElement as HTMLElement).dataset.date, s.outlineStyle, s.outlineWidth];
      });
    expect(await ring()).toEqual(['2026-03-03', 'solid', '2px']);
    await page.locator('[data-date="2026-03-04"]').click();
    expect((await ring())[1]).toBe('none');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.evaluate(() => window.__fakeBridge.closed)).toBe(1);
  });
});

describe('feedback window', () => {
  it('sends the trimmed text and empties the field', async () => {
    desktop = await session.open();
    const page = await desktop.window('feedback');
    await page.setViewportSize({ width: 420, height: 500 });
    const field = page.getByLabel('フィードバック本文');
    await field.fill('   ');
    expect(await page.getByRole('button', { name: '送信' }).isDisabled()).toBe(true);
    await field.fill('\n静かで良いです\n');
    await page.evaluate(() => document.fonts.ready);
    matchesBaseline('feedback', await page.screenshot({ animations: 'disabled' }));
    await page.getByRole('button', { name: '送信' }).click();
    await expect.poll(() => page.locator('.feedback-window__count').textContent()).toBe('0 / 2000');
    expect((await desktop.calls('feedback', 'send_feedback')).map((c) => c.args)).toEqual([{ message: '静かで良いです' }]);
    await page.getByRole('button', { name: '閉じる' }).click();
    await expect.poll(() => page.evaluate(() => window.__fakeBridge.closed)).toBe(1);
  });
});

describe('quiet snapshots', () => {
  it('touches no DOM node for a snapshot that changes nothing visible', async () => {
    const page = await capsule({ onboarding_done: 'true' });
    const running = { ...idle, state: 'running', visit: 'focusing', planned: 1500, remaining: 1400, focused: 100, focus_sequence: 1 };
    await desktop.push('capsule', 'timer-snapshot', { ...running, revision: 2 });
    await page.locator('.focus-capsule').waitFor();
    await page.evaluate(() => {
      const w = window as unknown as { __mutations: number };
      w.__mutations = 0;
      new MutationObserver((records) => (w.__mutations += records.length)).observe(document.body, {
        subtree: true,
        childList: true,
        attributes: true,
        characterData: true,
      });
    });
    for (let revision = 3; revision < 8; revision += 1) {
      await desktop.push('capsule', 'timer-snapshot', { ...running, revision });
    }
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    expect(await page.evaluate(() => (window as unknown as { __mutations: number }).__mutations)).toBe(0);
  });
});

describe('consent answers', () => {
  const saveError = '共有設定を保存できませんでした。状態を確認して、もう一度お試しください。';
  const defer = '今は案内を閉じる';
  const throughPages = async (page: Page) => {
    for (const step of ['次へ', '次へ', 'OK']) await page.getByRole('button', { name: step }).click();
    await page.locator('.onboarding__window--measurement').waitFor();
  };

  it.each([
    ['"協力する" answered disabled', '協力する', `{ ...s, enabled: false }`, false],
    ['"協力しない" answered enabled', '協力しない', `{ ...s, enabled: true }`, true],
    ['"協力しない" failing', '協力しない', null, true],
  ])('keeps the consent step when %s', async (_name, choice, answer, defers) => {
    const s = JSON.stringify(status);
    const page = await capsule(
      {},
      answer === null
        ? `window.__fakeBridge.reply('measurement_set_enabled', false, { code: 'x' });`
        : `window.__fakeBridge.respond('measurement_set_enabled', () => { const s = ${s}; return ${answer}; });`,
    );
    await throughPages(page);
    await page.getByRole('button', { name: choice, exact: true }).click();
    await expect.poll(() => page.getByRole('alert').textContent()).toBe(saveError);
    expect((await desktop.settings('capsule')).onboarding_done).toBeUndefined();
    expect(await page.getByRole('button', { name: '協力する', exact: true }).isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: defer }).count()).toBe(defers ? 1 : 0);
    if (defers) {
      await page.evaluate(() => document.fonts.ready);
      matchesBaseline('consent-save-failed', await page.locator('.onboarding__window').screenshot({ animations: 'disabled' }));
      await page.getByRole('button', { name: defer }).click();
      await page.locator('.waiting-card').waitFor();
      expect(await page.locator('main.widget-root > p[role="status"]').textContent()).toBe(
        '共有設定の保存は未完了です。設定から再確認してください。次回起動時にもう一度案内します。',
      );
      expect((await desktop.settings('capsule')).onboarding_done).toBeUndefined();
    }
  });

  it('offers only "協力しない" when this version cannot measure', async () => {
    const page = await capsule(
      {},
      `window.__fakeBridge.reply('measurement_status', true, ${JSON.stringify({ ...status, available: false })});`,
    );
    await throughPages(page);
    await page.getByText('この版では共有を有効にできません。協力しないで始められます。').waitFor();
    expect(await page.getByRole('button', { name: '協力する', exact: true }).isDisabled()).toBe(true);
    await page.getByRole('button', { name: '協力しない' }).click();
    await page.locator('.waiting-card').waitFor();
    expect((await desktop.settings('capsule')).onboarding_done).toBe('true');
  });

  it('replays the three pages from the settings without writing anything', async () => {
    const page = await capsule({ onboarding_done: 'true' });
    await page.getByRole('button', { name: '設定' }).click();
    await page.getByRole('button', { name: '使い方をもう一度見る' }).click();
    for (const step of ['次へ', '次へ', 'OK']) await page.getByRole('button', { name: step }).click();
    await page.locator('.waiting-card').waitFor();
    expect(await desktop.calls('capsule', 'store_settings_set')).toEqual([]);
    const names = (await desktop.calls('capsule', 'event_record')).map((c) => (c.args as { event: { eventName: string } }).event.eventName);
    expect(names.filter((n) => n.startsWith('onboarding'))).toEqual(['onboarding_viewed', 'onboarding_viewed', 'onboarding_viewed']);
  });

  it('switches measurement by the status the shell answers, and keeps it when the change fails', async () => {
    const page = await capsule(
      { onboarding_done: 'true' },
      `window.__fakeBridge.respond('measurement_set_enabled', (args) => ({ ...${JSON.stringify(status)}, enabled: args.enabled }));`,
    );
    await page.getByRole('button', { name: '設定' }).click();
    const toggle = page.getByRole('switch', { name: '利用状況を共有する' });
    expect(await toggle.getAttribute('aria-checked')).toBe('false');
    await toggle.click();
    await expect.poll(() => toggle.getAttribute('aria-checked')).toBe('true');
    await desktop.reply('capsule', 'measurement_set_enabled', false, { code: 'x' });
    await toggle.click();
    await expect
      .poll(() => page.getByRole('alert').textContent())
      .toBe('共有設定を変更できませんでした。状態を確認して、もう一度お試しください。');
    expect(await toggle.getAttribute('aria-checked')).toBe('true');
  });
});

describe('history and feedback answers', () => {
  it('drops a stale month answer and reads again on focus', async () => {
    desktop = await session.open();
    const page = await desktop.window('history', {
      prepare: async (p) => {
        await p.clock.install({ time: new Date(2026, 2, 9, 10, 0) });
        await p.addInitScript(`
          window.__fakeBridge.respond('store_month_stats', ({ year, month }) => {
            const length = new Date(year, month, 0).getDate();
            const days = Array.from({ length }, (_, i) => ({
              date: year + '-' + String(month).padStart(2, '0') + '-' + String(i + 1).padStart(2, '0'),
              completedSessions: i === 0 ? (month === 3 ? 5 : 1) : 0,
              focusedMinutes: i === 0 ? (month === 3 ? 130 : 25) : 0,
            }));
            return { days, totalSessions: month === 3 ? 5 : 1, totalMinutes: month === 3 ? 130 : 25 };
          });
          window.__fakeBridge.hold('store_month_stats');`);
      },
    });
    await page.setViewportSize({ width: 420, height: 580 });
    await expect.poll(() => page.evaluate(() => window.__fakeBridge.heldCount('store_month_stats'))).toBe(1);
    await page.getByRole('button', { name: '前の月' }).click();
    await expect.poll(() => page.evaluate(() => window.__fakeBridge.heldCount('store_month_stats'))).toBe(2);
    await page.evaluate(() => window.__fakeBridge.unhold('store_month_stats'));
    await page.evaluate(() => window.__fakeBridge.release('store_month_stats'));
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    expect(await page.locator('[data-date="2026-02-01"]').getAttribute('data-level')).not.toBe('3');
    await page.evaluate(() => window.__fakeBridge.release('store_month_stats'));
    await page.locator('[data-date="2026-02-01"][data-level="1"]').waitFor();
    expect(await page.locator('[data-date^="2026-03"]').count()).toBe(0);

    const before = (await desktop.calls('history', 'store_month_stats')).length;
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await expect.poll(async () => (await desktop.calls('history', 'store_month_stats')).length).toBe(before + 1);
  });

  it('keeps the text after a failed send and clears the failure on an edit', async () => {
    desktop = await session.open();
    const page = await desktop.window('feedback', {
      prepare: async (p) => {
        await p.addInitScript(`window.__fakeBridge.reply('send_feedback', false, { code: 'delivery_failed' });`);
      },
    });
    await page.setViewportSize({ width: 420, height: 500 });
    const field = page.getByLabel('フィードバック本文');
    await field.fill('\n ありがとう \n');
    await page.getByRole('button', { name: '送信' }).click();
    await expect.poll(() => page.getByRole('status').textContent()).toBe('送信できませんでした。時間をおいてもう一度お試しください。');
    expect(await field.inputValue()).toBe('\n ありがとう \n');
    await page.evaluate(() => document.fonts.ready);
    matchesBaseline('feedback-failed', await page.screenshot({ animations: 'disabled' }));
    await field.fill('ありがとう!');
    expect(await page.getByRole('status').count()).toBe(0);
    expect((await desktop.calls('feedback', 'send_feedback')).map((c) => c.args)).toEqual([{ message: 'ありがとう' }]);
  });
});
