import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createBrowserStorePort } from '../ports/browser';
import type { MonthStats, StorePort } from '../ports/types';
import { createShellUiCommands } from '../ports/shell';
import { createFakeBridge, deferred, flush } from '../testing/fakeBridge';
import { expectPhrased } from '../testing/phrased';
import { withPorts } from '../testing/withPorts';
import { PAGE_LIMIT_MS } from '../hooks/pageLimit';
import { capsuleTexts, feedbackTexts, historyTexts } from '../texts';
import { clampDay, daysInMonth, firstColumn, shiftMonth } from './calendar';
import { FeedbackWindow } from './FeedbackWindow';
import { HistoryWindow } from './HistoryWindow';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('month grid', () => {
  it.each([
    [{ year: 2026, month: 3 }, 0, 31],
    [{ year: 2026, month: 2 }, 0, 28],
    [{ year: 2024, month: 2 }, 4, 29],
    [{ year: 2026, month: 4 }, 3, 30],
    [{ year: 2026, month: 8 }, 6, 31],
  ])('%j starts in column %i with %i days', (month, column, days) => {
    expect(firstColumn(month)).toBe(column);
    expect(daysInMonth(month)).toBe(days);
  });

  it('moves over year ends and clamps arrow moves to the month', () => {
    expect(shiftMonth({ year: 2026, month: 1 }, -1)).toEqual({ year: 2025, month: 12 });
    expect(shiftMonth({ year: 2025, month: 12 }, 1)).toEqual({ year: 2026, month: 1 });
    expect(clampDay(31, { year: 2026, month: 4 })).toBe(30);
    expect(clampDay(-5, { year: 2026, month: 4 })).toBe(1);
  });
});

function month(year: number, m: number, hits: Record<number, [number, number]>): MonthStats {
  const days = Array.from({ length: daysInMonth({ year, month: m }) }, (_, i) => {
    const [s, min] = hits[i + 1] ?? [0, 0];
    return {
      date: `${year}-${String(m).padStart(2, '0')}-${String(i + 1).padStart(2, '0')}`,
      completedSessions: s,
      focusedMinutes: min,
    };
  });
  return {
    days,
    totalSessions: days.reduce((a, d) => a + d.completedSessions, 0),
    totalMinutes: days.reduce((a, d) => a + d.focusedMinutes, 0),
  };
}

describe('history window', () => {
  const openOn = async (date: Date, store: Partial<StorePort>) => {
    const close = vi.fn();
    const full = { ...createBrowserStorePort(), ...store } as StorePort;
    const view = render(withPorts({ store: full }, <HistoryWindow close={close} now={() => date} />));
    await act(() => flush(10));
    return { view, close };
  };

  it('shows the month with ripples, future days inert, no next month, and closes on Escape', async () => {
    const { view, close } = await openOn(new Date(2026, 2, 9, 23, 30), {
      monthStats: async (y, m) => month(y, m, { 2: [5, 130], 9: [1, 25] }),
      getSetting: async () => 'rabbit',
    });
    const cell = (d: number) => view.container.querySelector(`[data-date="2026-03-${String(d).padStart(2, '0')}"]`)!;
    expect(cell(2).getAttribute('data-level')).toBe('3');
    expect(cell(2).getAttribute('aria-label')).toBe('3月2日 月曜日 5回 2時間10分');
    expect(cell(10).classList.contains('history-day--future')).toBe(true);
    expect(cell(10).getAttribute('aria-label')).toBe('3月10日 火曜日');
    expect(cell(9).getAttribute('tabindex')).toBe('0');
    expect((screen.getByLabelText(historyTexts.nextMonth) as HTMLButtonElement).disabled).toBe(true);
    expect(view.container.querySelector('.history-shore img')!.getAttribute('data-character')).toBe('rabbit');
    expect(view.container.querySelector('.history-detail')!.textContent).toBe('3月9日・今日1回・25分静かに作業した時間');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(close).toHaveBeenCalledTimes(1);
  });

  // The empty state's lines break only between phrases (残りま/す。 did not).
  it.each([
    ['an empty current month', new Date(2026, 2, 9), '.history-window :is(p, .history-empty strong)'],
    ['an empty past month', new Date(2026, 3, 9), '.history-summary p'],
  ])('marks the phrases of %s', async (name, date, selector) => {
    const { view } = await openOn(date, { monthStats: async (y, m) => month(y, m, {}) });
    if (name.includes('past')) fireEvent.click(screen.getByLabelText(historyTexts.previousMonth));
    await act(() => flush(10));
    expectPhrased(view.container, selector);
  });

  it('selects nothing in a shorter month and keeps Right on the last day', async () => {
    const { view } = await openOn(new Date(2026, 2, 31), { monthStats: async (y, m) => month(y, m, {}) });
    fireEvent.click(screen.getByLabelText(historyTexts.previousMonth));
    fireEvent.click(screen.getByLabelText(historyTexts.previousMonth));
    fireEvent.click(screen.getByLabelText(historyTexts.nextMonth));
    await act(() => flush(10));
    // February: nothing selected, the 1st is the tab stop.
    expect(view.container.querySelector('[aria-selected="true"]')).toBeNull();
    expect(view.container.querySelector('[tabindex="0"]')!.getAttribute('data-date')).toBe('2026-02-01');
    expect(view.container.querySelector('.history-summary')!.textContent).toBe(historyTexts.monthEmpty);
    const last = view.container.querySelector<HTMLButtonElement>('[data-date="2026-02-28"]')!;
    last.focus();
    fireEvent.keyDown(last, { key: 'ArrowRight' });
    expect(document.activeElement).toBe(last);
    fireEvent.keyDown(last, { key: 'ArrowUp' });
    expect((document.activeElement as HTMLElement).dataset.date).toBe('2026-02-21');
  });

  it('drops a stale month answer and reads again on focus', async () => {
    const answers: ReturnType<typeof deferred<MonthStats>>[] = [];
    const { view } = await openOn(new Date(2026, 2, 9), {
      monthStats: () => {
        const d = deferred<MonthStats>();
        answers.push(d);
        return d.promise;
      },
    });
    fireEvent.click(screen.getByLabelText(historyTexts.previousMonth));
    answers[0]!.resolve(month(2026, 3, { 1: [2, 50] }));
    answers[1]!.resolve(month(2026, 2, { 1: [1, 25] }));
    await act(() => flush(10));
    expect(view.container.querySelector('[data-date="2026-02-01"]')!.getAttribute('data-level')).toBe('1');
    act(() => void window.dispatchEvent(new Event('focus')));
    expect(answers).toHaveLength(3);
  });
});

describe('feedback window', () => {
  it('sends the trimmed text, keeps it after a failure, and clears after success', async () => {
    const send = vi.fn<(m: string) => Promise<void>>();
    send.mockRejectedValueOnce({ code: 'delivery_failed' }).mockResolvedValueOnce(undefined);
    const view = render(<FeedbackWindow send={send} close={() => undefined} />);
    const field = screen.getByLabelText(feedbackTexts.messageLabel) as HTMLTextAreaElement;
    const sendButton = () => screen.getByRole('button', { name: feedbackTexts.send }) as HTMLButtonElement;
    expect(field.maxLength).toBe(2000);
    fireEvent.change(field, { target: { value: '   ' } });
    expect(sendButton().disabled).toBe(true);
    fireEvent.change(field, { target: { value: '\n ありがとう \n' } });
    expect(view.container.querySelector('.feedback-window__count')!.textContent).toBe('9 / 2000');
    fireEvent.click(sendButton());
    await act(() => flush(10));
    expect(send).toHaveBeenCalledWith('ありがとう');
    expect(screen.getByRole('status').textContent).toBe(feedbackTexts.failed);
    expect(field.value).toBe('\n ありがとう \n');
    fireEvent.change(field, { target: { value: 'ありがとう!' } });
    expect(screen.queryByRole('status')).toBeNull();
    fireEvent.click(sendButton());
    await act(() => flush(10));
    expect(screen.getByRole('status').textContent).toBe(feedbackTexts.sent);
    expect(view.container.querySelector('.feedback-window__count')!.textContent).toBe('0 / 2000');
  });

  it('marks the phrases of its note and of a failed sending', async () => {
    const view = render(<FeedbackWindow send={() => Promise.reject({ code: 'delivery_failed' })} close={() => undefined} />);
    fireEvent.change(screen.getByLabelText(feedbackTexts.messageLabel), { target: { value: 'ありがとう' } });
    fireEvent.click(screen.getByRole('button', { name: feedbackTexts.send }));
    await act(() => flush(10));
    expect(screen.getByRole('status').textContent).toBe(feedbackTexts.failed);
    expectPhrased(view.container, '.feedback-window p:not(.feedback-window__count)');
  });

  it('takes no typing while a message is sent, and gives the field back when no answer comes', async () => {
    vi.useFakeTimers();
    const pending = deferred<void>();
    const bridge = createFakeBridge();
    bridge.hold('send_feedback');
    const send = vi
      .fn<(m: string) => Promise<void>>()
      .mockReturnValueOnce(pending.promise)
      // Later sends go through the shell port, which bounds them; the bridge never answers.
      .mockImplementation(createShellUiCommands(bridge).sendFeedback!);
    render(<FeedbackWindow send={send} close={() => undefined} />);
    const field = screen.getByLabelText(feedbackTexts.messageLabel) as HTMLTextAreaElement;
    fireEvent.change(field, { target: { value: '静かです' } });
    fireEvent.click(screen.getByRole('button', { name: feedbackTexts.send }));
    expect(field.readOnly).toBe(true);
    fireEvent.change(field, { target: { value: '静かです。もうひとつ' } });
    expect(field.value).toBe('静かです');
    pending.resolve();
    await act(() => flush(10));
    expect([field.readOnly, field.value, screen.getByRole('status').textContent]).toEqual([false, '', feedbackTexts.sent]);

    // An answer that never comes: past the bound the text stays for another try.
    fireEvent.change(field, { target: { value: 'もうひとつ' } });
    fireEvent.click(screen.getByRole('button', { name: feedbackTexts.send }));
    await act(() => vi.advanceTimersByTimeAsync(PAGE_LIMIT_MS.feedback));
    expect([field.readOnly, field.value, screen.getByRole('status').textContent]).toEqual([false, 'もうひとつ', capsuleTexts.noAnswer]);
    expect((screen.getByRole('button', { name: feedbackTexts.send }) as HTMLButtonElement).disabled).toBe(false);
  });
});
