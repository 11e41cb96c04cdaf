// Commands whose answer is late or never comes: the start latch and its busy
// buttons, the page's bounds on the other waits, and what late answers may
// no longer change. Every bound is a timer, run on fake timers.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { PAGE_LIMIT_MS } from '../hooks/pageLimit';
import { DesktopPortsProvider } from '../ports/context';
import { createDesktopPorts } from '../ports/createPorts';
import { createFakeBridge, flush, type FakeBridge } from '../testing/fakeBridge';
import { failedPresence, focusingSnapshot, idleSnapshot } from '../testing/snapshots';
import { silentEngine } from '../testing/silentEngine';
import {
  capsuleTexts,
  consentTexts,
  focusCapsuleTexts,
  onboardingTexts,
  measurementTexts,
  reportTexts,
  settingsTexts,
  sheetTexts,
} from '../texts';
import { CapsuleApp } from './CapsuleApp';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const status = { available: true, enabled: false, deletionStatus: 'none', pendingDeletionCount: 0 };

async function mount(prepare?: (b: FakeBridge) => void, settings: Record<string, string> = { onboarding_done: 'true' }) {
  vi.useFakeTimers();
  const bridge = createFakeBridge('capsule', settings);
  bridge.respond('timer_poll', () => idleSnapshot(1));
  bridge.respond('measurement_status', () => status);
  prepare?.(bridge);
  const view = render(
    <DesktopPortsProvider ports={createDesktopPorts(bridge)}>
      <CapsuleApp createEngine={silentEngine} />
    </DesktopPortsProvider>,
  );
  await act(() => flush(20));
  return { bridge, view };
}

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const statusLine = (view: ReturnType<typeof render>) => [...view.container.querySelectorAll('p[role="status"]')].map((p) => p.textContent);
const press = async (name: string | RegExp) => {
  fireEvent.click(screen.getByRole('button', { name }));
  await act(() => flush(20));
};
const openSettings = async (bridge: FakeBridge) => {
  act(() => void bridge.push('pelorine-open-settings'));
  await act(() => flush(20));
};

describe('the start latch', () => {
  it('shows the busy start and is released by a snapshot proving the visit moved on', async () => {
    const { bridge, view } = await mount((b) => {
      b.hold('timer_start');
      // An answer computed before the snapshots below: the revision filter drops it.
      b.respond('timer_start', () => focusingSnapshot(2, { generation: 4 }));
    });
    await press('25分 はじめる');
    expect(screen.getByRole('button', { name: '25分 はじめる' }).getAttribute('aria-busy')).toBe('true');
    await press('25分 はじめる');
    expect(bridge.callsOf('timer_start')).toHaveLength(1);

    // The visit started and ended while the answer stayed away.
    act(() => void bridge.push('timer-snapshot', focusingSnapshot(3, { generation: 4 })));
    act(() => void bridge.push('timer-snapshot', idleSnapshot(4, { generation: 4, focus_sequence: 1 })));
    await act(() => flush(20));
    expect(view.container.querySelector('.waiting-card')).not.toBeNull();
    expect(screen.getByRole('button', { name: '25分 はじめる' }).getAttribute('aria-busy')).toBeNull();
    await press('25分 はじめる');
    expect(bridge.callsOf('timer_start')).toHaveLength(2);

    // The first answer comes at last and brings nothing back.
    await act(() => bridge.release('timer_start'));
    await act(() => flush(20));
    expect(view.container.querySelector('.waiting-card')).not.toBeNull();
  });

  it('is released after its bound with the status line, and the late answer is dropped', async () => {
    const { bridge, view } = await mount((b) => {
      b.hold('timer_start');
      // An answer without a visit would move the view by itself.
      b.respond('timer_start', () => ({ state: 'running', planned: 1500, remaining: 1500, focused: 0, outcome: null }));
    });
    fireEvent.click(screen.getByRole('button', { name: /集中25分・休憩5分/ }));
    fireEvent.click(screen.getByRole('button', { name: '集中を5分長く' }));
    await press('30分 はじめる');
    expect(screen.getByRole('button', { name: '30分 はじめる' }).getAttribute('aria-busy')).toBe('true');
    await advance(PAGE_LIMIT_MS.start - 1);
    expect(statusLine(view)).toEqual([]);
    await advance(1);
    expect(statusLine(view)).toEqual([capsuleTexts.noAnswer]);
    expect(screen.getByRole('button', { name: '30分 はじめる' }).getAttribute('aria-busy')).toBeNull();

    await act(() => bridge.release('timer_start'));
    await act(() => flush(20));
    expect(view.container.querySelector('.focus-capsule')).toBeNull();
    expect(bridge.callsOf('store_settings_set')).toEqual([]);
    await press('30分 はじめる');
    expect(bridge.callsOf('timer_start')).toHaveLength(2);
  });
});

describe('bounded waits in the settings card', () => {
  it('releases the measurement switch after its bound and drops the late answer', async () => {
    const { bridge, view } = await mount((b) => {
      b.hold('measurement_set_enabled');
      b.reply('measurement_set_enabled', true, { ...status, enabled: true });
    });
    await openSettings(bridge);
    const toggle = () => screen.getByRole('switch', { name: measurementTexts.switchLabel }) as HTMLButtonElement;
    fireEvent.click(toggle());
    await act(() => flush(20));
    expect(screen.getByText(measurementTexts.changing)).toBeTruthy();
    expect((screen.getByRole('button', { name: settingsTexts.deleteAll }) as HTMLButtonElement).disabled).toBe(true);

    await advance(PAGE_LIMIT_MS.measurement);
    expect(screen.queryByText(measurementTexts.changing)).toBeNull();
    expect(toggle().disabled).toBe(false);
    expect((screen.getByRole('button', { name: settingsTexts.deleteAll }) as HTMLButtonElement).disabled).toBe(false);
    expect(statusLine(view)).toContain(capsuleTexts.noAnswer);

    await act(() => bridge.release('measurement_set_enabled'));
    await act(() => flush(20));
    expect(toggle().getAttribute('aria-checked')).toBe('false');
  });

  it('releases delete-all after its bound and keeps the page as it was', async () => {
    const { bridge, view } = await mount((b) => b.hold('store_delete_all'), { onboarding_done: 'true', companion_character: 'rabbit' });
    await openSettings(bridge);
    await press(settingsTexts.deleteAll);
    await press(sheetTexts.confirmDelete);
    expect(screen.getByText(settingsTexts.deleting)).toBeTruthy();

    await advance(PAGE_LIMIT_MS.deleteAll);
    expect(screen.queryByText(settingsTexts.deleting)).toBeNull();
    expect((screen.getByRole('button', { name: settingsTexts.deleteAll }) as HTMLButtonElement).disabled).toBe(false);
    expect(statusLine(view)[0]).toBe(capsuleTexts.noAnswer);

    await act(() => bridge.release('store_delete_all'));
    await act(() => flush(20));
    expect(view.container.querySelector('.settings-card')).not.toBeNull();
    expect(view.container.querySelector('.settings-companion__image')!.getAttribute('data-character')).toBe('rabbit');
  });

  it('sends one issue report at a time and releases it after its bound', async () => {
    const { bridge } = await mount((b) => {
      b.hold('report_issue');
      b.reply('report_issue', true, 'sent');
    });
    await openSettings(bridge);
    await press(settingsTexts.reportIssue);
    await press(sheetTexts.confirmReport);
    await press(settingsTexts.reportIssue);
    const confirm = screen.getByRole('button', { name: sheetTexts.confirmReport }) as HTMLButtonElement;
    expect(confirm.disabled).toBe(true);
    fireEvent.click(confirm);
    await act(() => flush(20));
    expect(bridge.callsOf('report_issue')).toHaveLength(1);

    // Closing and opening the card again does not make a second report possible.
    await press(sheetTexts.dismiss);
    await press(settingsTexts.close);
    await openSettings(bridge);
    await press(settingsTexts.reportIssue);
    expect((screen.getByRole('button', { name: sheetTexts.confirmReport }) as HTMLButtonElement).disabled).toBe(true);
    await press(sheetTexts.dismiss);

    // Past the bound the report can be sent again; one unanswered there says so.
    await advance(PAGE_LIMIT_MS.report);
    await press(settingsTexts.reportIssue);
    await press(sheetTexts.confirmReport);
    expect(bridge.callsOf('report_issue')).toHaveLength(2);
    await advance(PAGE_LIMIT_MS.report);
    expect(screen.getByText(capsuleTexts.noAnswer)).toBeTruthy();
    await act(() => bridge.release('report_issue'));
    await act(() => bridge.release('report_issue'));
    await act(() => flush(20));
    expect(screen.queryByText(reportTexts.sent)).toBeNull();

    bridge.unhold('report_issue');
    await press(settingsTexts.reportIssue);
    await press(sheetTexts.confirmReport);
    expect(bridge.callsOf('report_issue')).toHaveLength(3);
    expect(screen.getByText(reportTexts.sent)).toBeTruthy();
  });
});

describe('other bounded waits', () => {
  it('shows the waiting card with zero counts when today never answers, and reads it again', async () => {
    const { bridge, view } = await mount((b) => b.hold('store_today_stats'), {
      onboarding_done: 'true',
      companion_character: 'rabbit',
    });
    expect(view.container.querySelector('.waiting-card')).toBeNull();
    await advance(PAGE_LIMIT_MS.storeRead);
    expect(view.container.querySelector('.waiting-companion')!.getAttribute('data-character')).toBe('rabbit');
    expect(view.container.querySelector('.today-stats')).toBeNull();

    bridge.respond('store_today_stats', () => ({ completedSessions: 2, focusedMinutes: 50, recentDays: [] }));
    expect(bridge.callsOf('store_today_stats')).toHaveLength(2);
    await act(() => bridge.release('store_today_stats'));
    await act(() => bridge.release('store_today_stats'));
    await act(() => flush(20));
    expect(view.container.querySelector('.today-stats')!.textContent).toContain('今日 2回・50分');
  });

  it('gives the onboarding back its buttons when the completion is not written in time', async () => {
    const { bridge } = await mount((b) => {
      b.respond('measurement_status', () => ({ ...status, enabled: true }));
      b.hold('store_settings_set', { key: 'onboarding_done' });
    }, {});
    await press('次へ');
    await press('次へ');
    await press('OK');
    expect((screen.getByRole('button', { name: 'OK' }) as HTMLButtonElement).disabled).toBe(true);
    await advance(PAGE_LIMIT_MS.storeWrite);
    expect((screen.getByRole('button', { name: 'OK' }) as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getByText(onboardingTexts.completeError)).toBeTruthy();
    expect(bridge.callsOf('store_settings_set')).toHaveLength(1);
  });

  it('gives the privacy link back when opening the page never answers', async () => {
    const { bridge } = await mount((b) => b.hold('open_privacy_policy'), {});
    await press('次へ');
    await press('次へ');
    await press('OK');
    const link = () => screen.getByText(consentTexts.privacyPolicy);
    fireEvent.click(link());
    await act(() => flush(10));
    expect(link().getAttribute('aria-disabled')).toBe('true');
    await advance(PAGE_LIMIT_MS.privacy);
    expect(link().getAttribute('aria-disabled')).toBeNull();
    expect(screen.getByText(consentTexts.privacyError)).toBeTruthy();
    fireEvent.click(link());
    expect(bridge.callsOf('open_privacy_policy')).toHaveLength(2);
  });

  it('gives the presence retry back after its bound as a failed retry', async () => {
    const { bridge, view } = await mount((b) => b.hold('presence_retry_connection'));
    act(() => void bridge.push('timer-snapshot', focusingSnapshot(2)));
    act(() => void bridge.push('pelorine-presence-state', failedPresence('network_unavailable')));
    const retry = () => screen.getByRole('button', { name: focusCapsuleTexts.retryLabel }) as HTMLButtonElement;
    fireEvent.click(retry());
    await act(() => flush(10));
    expect([retry().disabled, retry().textContent]).toEqual([true, focusCapsuleTexts.retrying]);
    await advance(PAGE_LIMIT_MS.retry);
    expect([retry().disabled, retry().textContent]).toEqual([false, focusCapsuleTexts.retry]);
    expect(view.container.querySelector('.presence-failure')!.textContent).toContain(focusCapsuleTexts.retryFailed);
  });
});
