import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createBrowserStorePort } from '../ports/browser';
import type { ShareResult, StorePort } from '../ports/types';
import { createShellUiCommands } from '../ports/shell';
import { createFakeBridge, deferred, flush } from '../testing/fakeBridge';
import { expectPhrased } from '../testing/phrased';
import { withPorts } from '../testing/withPorts';
import { PAGE_LIMIT_MS } from '../hooks/pageLimit';
import { capsuleTexts, shareTexts } from '../texts';
import { ShareError, WEB_ADDRESS, bytesToBase64, durationRuns, failureText, resultTexts, shareRecord } from './composer';
import { ShareAction } from './ShareAction';

afterEach(cleanup);

const WINDOWS = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36';
const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15';
const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';

describe('share composer', () => {
  it.each([
    [
      '1時間15分',
      [
        ['1', true],
        ['時間', false],
        ['15', true],
        ['分', false],
      ],
    ],
    [
      '1時間',
      [
        ['1', true],
        ['時間', false],
      ],
    ],
    [
      '45分',
      [
        ['45', true],
        ['分', false],
      ],
    ],
  ])('splits %s into runs', (text, runs) => {
    expect(durationRuns(text).map((r) => [r.text, r.digits])).toEqual(runs);
  });

  it.each([
    [{ image: 'copied', savedName: null, browserOpened: true }, WINDOWS, shareTexts.copied, 'XでCtrl+Vを押して貼り付け'],
    [{ image: 'copied', savedName: null, browserOpened: true }, MAC, shareTexts.copied, 'Xでcommand+Vを押して貼り付け'],
    [{ image: 'copied', savedName: null, browserOpened: true }, LINUX, shareTexts.copied, 'XでCtrl+Vを押して貼り付け'],
    [{ image: 'copied', savedName: null, browserOpened: false }, LINUX, shareTexts.copied, shareTexts.browserNotOpened],
    [{ image: 'saved', savedName: 'pelorine-today.png', browserOpened: true }, LINUX, shareTexts.saved, 'pelorine-today.png'],
    [
      { image: 'saved', savedName: 'pelorine-today.png', browserOpened: false },
      MAC,
      shareTexts.saved,
      'pelorine-today.png。Xの投稿画面を開けませんでした',
    ],
  ] as [ShareResult, string, string, string][])('result %j on %s', (result, agent, primary, secondary) => {
    expect(resultTexts(result, agent)).toEqual({ primary, secondary });
  });

  it.each([
    ['share_no_record', 'native', shareTexts.noRecord],
    ['share_busy', 'image', shareTexts.busy],
    ['share_invalid_record', 'record', shareTexts.recordFailed],
    ['share_style_unavailable', 'image', shareTexts.imageFailed],
    ['clipboard_failed', 'native', shareTexts.nativeFailed],
  ] as const)('%s in stage %s', (code, stage, text) => {
    expect(failureText(code, stage)).toBe(text);
  });

  it('reads the record strictly', () => {
    expect(shareRecord(2, 50)).toEqual({ kind: 'today', completedSessions: 2, focusedMinutes: 50 });
    for (const [s, m, code] of [
      [0, 50, 'share_no_record'],
      [2, 0, 'share_no_record'],
      [2, 1441, 'share_invalid_record'],
      [1.5, 50, 'share_invalid_record'],
      ['2', 50, 'share_invalid_record'],
    ] as const) {
      expect(() => shareRecord(s, m)).toThrow(code);
    }
  });

  it('builds base64 in slices equal to the whole', () => {
    const bytes = new Uint8Array(100_000).map((_, i) => (i * 7919) % 256);
    expect(bytesToBase64(bytes)).toBe(Buffer.from(bytes).toString('base64'));
    expect(WEB_ADDRESS).toBe('pelorine.example');
  });
});

describe('share action', () => {
  const store = (sessions: number, minutes: number): StorePort => ({
    ...createBrowserStorePort(),
    todayStats: async () => ({ completedSessions: sessions, focusedMinutes: minutes, recentDays: [] }),
  });

  it('runs once at a time and shows the result with a preview', async () => {
    const answer = deferred<ShareResult>();
    const shareImage = vi.fn(() => answer.promise);
    const compose = vi.fn(async () => new Uint8Array([137, 80, 78, 71]));
    render(
      withPorts(
        { store: store(2, 50) },
        <ShareAction companion="rabbit" shareImage={shareImage} onNoRecord={() => undefined} compose={compose} userAgent={LINUX} />,
      ),
    );
    const button = screen.getByRole('button', { name: shareTexts.button });
    fireEvent.click(button);
    fireEvent.click(button);
    await act(() => flush(10));
    expect(shareImage).toHaveBeenCalledTimes(1);
    expect(compose).toHaveBeenCalledWith({ kind: 'today', completedSessions: 2, focusedMinutes: 50 }, 'rabbit');
    answer.resolve({ image: 'copied', savedName: null, browserOpened: true });
    await act(() => flush(10));
    expect(screen.getByRole('status').textContent).toBe('画像をコピーしました XでCtrl+Vを押して貼り付け');
    expectPhrased(document.body, '.share-action__status > span');
    expect(screen.getByAltText(shareTexts.copiedAlt).getAttribute('src')).toBe('data:image/png;base64,iVBORw==');
  });

  it.each([
    ['no record', store(2, 0), async () => ({}) as ShareResult, shareTexts.noRecord, true],
    ['busy', store(2, 50), () => Promise.reject('share_busy'), shareTexts.busy, false],
    ['native failure', store(2, 50), () => Promise.reject('clipboard_failed'), shareTexts.nativeFailed, false],
    [
      'unreadable today',
      { ...store(0, 0), todayStats: () => Promise.reject({ code: 'x' }) },
      async () => ({}) as ShareResult,
      shareTexts.recordFailed,
      false,
    ],
  ])('says %s', async (_name, s, shareImage, text, rereads) => {
    const onNoRecord = vi.fn();
    render(
      withPorts(
        { store: s },
        <ShareAction companion="rabbit" shareImage={shareImage} onNoRecord={onNoRecord} compose={async () => new Uint8Array([1])} />,
      ),
    );
    fireEvent.click(screen.getByRole('button', { name: shareTexts.button }));
    await act(() => flush(10));
    expect(screen.getByRole('status').textContent).toBe(text);
    expectPhrased(document.body, '.share-action__status');
    expect(onNoRecord).toHaveBeenCalledTimes(rereads ? 1 : 0);
  });

  it('gives the button back when the shell never answers', async () => {
    vi.useFakeTimers();
    try {
      // The shell port bounds the command; the bridge never answers it.
      const bridge = createFakeBridge();
      bridge.hold('share_image');
      const shareImage = vi.fn(createShellUiCommands(bridge).shareImage!);
      render(
        withPorts(
          { store: store(1, 25) },
          <ShareAction companion="rabbit" shareImage={shareImage} onNoRecord={() => undefined} compose={async () => new Uint8Array([1])} />,
        ),
      );
      const button = screen.getByRole('button', { name: shareTexts.button }) as HTMLButtonElement;
      fireEvent.click(button);
      await act(() => flush(10));
      expect(button.disabled).toBe(true);
      await act(() => vi.advanceTimersByTimeAsync(PAGE_LIMIT_MS.share));
      expect([button.disabled, screen.getByRole('status').textContent]).toEqual([false, capsuleTexts.noAnswer]);
      fireEvent.click(button);
      await act(() => flush(10));
      expect(shareImage).toHaveBeenCalledTimes(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it('fails in the image stage when composing fails', async () => {
    render(
      withPorts(
        { store: store(1, 25) },
        <ShareAction
          companion="rabbit"
          shareImage={async () => ({}) as ShareResult}
          onNoRecord={() => undefined}
          compose={async () => {
            throw new ShareError('share_style_unavailable');
          }}
        />,
      ),
    );
    fireEvent.click(screen.getByRole('button', { name: shareTexts.button }));
    await act(() => flush(10));
    expect(screen.getByRole('status').textContent).toBe(shareTexts.imageFailed);
  });
});
