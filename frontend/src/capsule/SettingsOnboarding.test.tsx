import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { SoundEngine } from '../audio/soundEngine';
import { DesktopPortsProvider } from '../ports/context';
import { createDesktopPorts } from '../ports/createPorts';
import type { MeasurementStatus } from '../ports/types';
import { createFakeBridge, flush, type FakeBridge } from '../testing/fakeBridge';
import { idleSnapshot } from '../testing/snapshots';
import { consentTexts, deleteAllTexts, measurementTexts, onboardingTexts, reportTexts, settingsTexts, sheetTexts } from '../texts';
import { CapsuleApp } from './CapsuleApp';
import { expectPhrased } from '../testing/phrased';
import { phrases } from '../phrases';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const idle = idleSnapshot(1, { generation: 1 });
const status = (extra: Partial<MeasurementStatus> = {}): MeasurementStatus => ({
  available: true,
  enabled: false,
  deletionStatus: 'none',
  pendingDeletionCount: 0,
  ...extra,
});

function engine() {
  const calls: string[] = [];
  const e: SoundEngine = {
    unlock: async () => void calls.push('unlock'),
    start: async (s) => void calls.push(`start ${s}`),
    stop: () => void calls.push('stop'),
    setVolume: () => undefined,
    setAttenuated: () => undefined,
    playChime: async (voice, melody, volume) => void calls.push(`chime ${voice} ${melody} ${volume}`),
    cancelChimes: () => void calls.push('cancelChimes'),
    dispose: () => undefined,
  };
  return { e, calls };
}

async function mount(settings: Record<string, string>, prepare?: (b: FakeBridge) => void) {
  const bridge = createFakeBridge('capsule', settings);
  bridge.respond('timer_poll', () => idle);
  bridge.respond('timer_end', () => idle);
  bridge.respond('measurement_status', () => status());
  bridge.respond('measurement_set_enabled', (args) => status({ enabled: (args as { enabled: boolean }).enabled }));
  prepare?.(bridge);
  const { e, calls } = engine();
  const view = render(
    <DesktopPortsProvider ports={createDesktopPorts(bridge)}>
      <CapsuleApp createEngine={() => e} />
    </DesktopPortsProvider>,
  );
  await act(() => flush(20));
  return { bridge, view, calls };
}

const events = (bridge: FakeBridge) =>
  bridge.callsOf('event_record').map((c) => (c.args as { event: { eventName: string; properties: object } }).event);
const names = (bridge: FakeBridge) => events(bridge).map((e) => e.eventName);
const click = async (text: string | RegExp) => {
  fireEvent.click(screen.getByRole('button', { name: text }));
  await act(() => flush(20));
};
const throughPages = async () => {
  await click('次へ');
  await click('次へ');
  await click('OK');
};

describe('onboarding', () => {
  it('walks a first run through the pages and the consent to the waiting card', async () => {
    const { bridge, view } = await mount({});
    await throughPages();
    expect(screen.getByText(consentTexts.heading)).toBeTruthy();
    await click(consentTexts.optOut);
    expect(bridge.callsOf('measurement_set_enabled').map((c) => c.args)).toEqual([{ enabled: false }]);
    expect(bridge.settings.onboarding_done).toBe('true');
    expect(view.container.querySelector('.waiting-card')).not.toBeNull();
    expect(events(bridge).filter((e) => e.eventName.startsWith('onboarding'))).toEqual([
      { eventName: 'onboarding_viewed', properties: { step: 'one' } },
      { eventName: 'onboarding_viewed', properties: { step: 'two' } },
      { eventName: 'onboarding_viewed', properties: { step: 'three' } },
      { eventName: 'onboarding_completed', properties: { durationBucket: 'under_one_minute' } },
    ]);
  });

  it.each([
    ['on answered disabled', true, (b: FakeBridge) => b.respond('measurement_set_enabled', () => status()), false],
    ['off answered enabled', false, (b: FakeBridge) => b.respond('measurement_set_enabled', () => status({ enabled: true })), true],
    ['off failing', false, (b: FakeBridge) => b.reply('measurement_set_enabled', false, { code: 'x' }), true],
  ])('keeps the consent step when %s', async (_name, on, prepare, defers) => {
    const { bridge, view } = await mount({}, prepare);
    await throughPages();
    await click(on ? consentTexts.optIn : consentTexts.optOut);
    expect(screen.getByRole('alert').textContent).toBe(consentTexts.saveError);
    expect(bridge.settings.onboarding_done).toBeUndefined();
    expect(screen.queryByRole('button', { name: consentTexts.defer }) !== null).toBe(defers);
    // "協力する" waits for a fresh status read.
    expect((screen.getByRole('button', { name: consentTexts.optIn }) as HTMLButtonElement).disabled).toBe(true);
    if (defers) {
      await click(consentTexts.defer);
      expect(view.container.querySelector('.waiting-card')).not.toBeNull();
      expect(view.container.firstElementChild!.textContent).toBe(consentTexts.deferredStatus);
      expect(bridge.settings.onboarding_done).toBeUndefined();
    }
  });

  it('offers only "協力しない" when this version cannot measure', async () => {
    const { bridge } = await mount({}, (b) => b.respond('measurement_status', () => status({ available: false })));
    await throughPages();
    expect(screen.getByText(consentTexts.unavailable)).toBeTruthy();
    expect((screen.getByRole('button', { name: consentTexts.optIn }) as HTMLButtonElement).disabled).toBe(true);
    await click(consentTexts.optOut);
    expect(bridge.settings.onboarding_done).toBe('true');
  });

  it('completes without the consent step when measurement is already on, and keeps the onboarding when the write fails', async () => {
    const { bridge, view } = await mount({}, (b) => {
      b.respond('measurement_status', () => status({ enabled: true }));
      b.reply('store_settings_set', false, { code: 'local_store_unavailable' }, { key: 'onboarding_done' });
    });
    await throughPages();
    expect(screen.getByRole('alert').textContent).toBe(onboardingTexts.completeError);
    expect(view.container.querySelector('.onboarding')).not.toBeNull();
    bridge.respond('store_settings_set', () => null, { key: 'onboarding_done' });
    await click('OK');
    expect(view.container.querySelector('.waiting-card')).not.toBeNull();
    expect(bridge.commands()).not.toContain('measurement_set_enabled');
  });

  it('opens the privacy page through the shell, once at a time, and says when it failed', async () => {
    const { bridge } = await mount({}, (b) => b.reply('open_privacy_policy', false, 'browser failed'));
    await throughPages();
    const link = screen.getByText(consentTexts.privacyPolicy);
    expect(link.getAttribute('href')).toBe('https://pelorine.example/privacy/');
    fireEvent.click(link);
    fireEvent.click(link);
    await act(() => flush(20));
    expect(bridge.callsOf('open_privacy_policy')).toHaveLength(1);
    expect(screen.getByRole('alert').textContent).toBe(consentTexts.privacyError);
  });

  it('replays the three pages from the settings without writing anything', async () => {
    const { bridge, view } = await mount({ onboarding_done: 'true' });
    expect(bridge.callsOf('measurement_status')).toHaveLength(0);
    act(() => void bridge.push('pelorine-open-settings'));
    await act(() => flush(20));
    expect(bridge.callsOf('measurement_status')).toHaveLength(1);
    // Settings straight to onboarding: the status is read again for the new view.
    await click(settingsTexts.replayOnboarding);
    expect(bridge.callsOf('measurement_status')).toHaveLength(2);
    await throughPages();
    expect(view.container.querySelector('.waiting-card')).not.toBeNull();
    expect(bridge.callsOf('store_settings_set')).toEqual([]);
    expect(names(bridge).filter((n) => n.startsWith('onboarding'))).toEqual([
      'onboarding_viewed',
      'onboarding_viewed',
      'onboarding_viewed',
    ]);
  });
  // The window's paragraphs break only where the page marks a break (between
  // phrases), so a text left unmarked may break anywhere, even before a "、".
  it.each<[string, (b: FakeBridge) => void]>([
    [
      'its choice and the privacy page failing',
      (b) => {
        b.reply('measurement_set_enabled', false, { code: 'local_store_unavailable' });
        b.reply('open_privacy_policy', false, 'browser failed');
      },
    ],
    ['this version unable to measure', (b) => b.respond('measurement_status', () => status({ available: false }))],
  ])('marks the phrases of every text of the consent step with %s', async (_name, prepare) => {
    const { view } = await mount({}, prepare);
    await throughPages();
    fireEvent.click(screen.getByText(consentTexts.privacyPolicy));
    if (!screen.getByRole('button', { name: consentTexts.optIn }).hasAttribute('disabled')) await click(consentTexts.optIn);
    await act(() => flush(20));
    const paragraphs = [...view.container.querySelectorAll('.onboarding__window p')];
    expect(paragraphs.length).toBeGreaterThan(2);
    for (const p of paragraphs) {
      expect([p.textContent, p.querySelectorAll('wbr').length]).toEqual([p.textContent, phrases(p.textContent!).length - 1]);
    }
  });
});

describe('settings card', () => {
  // Its paragraphs, the sheets' and the notes' break only where the page marks
  // a break (between phrases): an unmarked one broke inside 気配 or 送りません.
  it.each<[string, Record<string, string>, ((b: FakeBridge) => void) | undefined, string[]]>([
    ['the card', {}, undefined, []],
    ['the measurement sheet', {}, undefined, [measurementTexts.details]],
    ['the report sheet and its result', {}, (b) => b.reply('report_issue', true, 'exported'), [settingsTexts.reportIssue]],
    ['the delete sheet', {}, undefined, [settingsTexts.deleteAll]],
    [
      'a pending deletion',
      {},
      (b) => b.respond('measurement_status', () => status({ deletionStatus: 'pending', pendingDeletionCount: 2 })),
      [],
    ],
    ['a change that failed', {}, (b) => b.reply('measurement_set_enabled', false, { code: 'x' }), []],
  ])('marks the phrases of %s', async (name, settings, prepare, buttons) => {
    const { bridge, view } = await mount({ onboarding_done: 'true', ...settings }, prepare);
    act(() => void bridge.push('pelorine-open-settings'));
    await act(() => flush(20));
    for (const button of buttons) await click(button);
    if (name.startsWith('the report')) await click(sheetTexts.confirmReport);
    if (name.startsWith('a change')) {
      fireEvent.click(screen.getByRole('switch', { name: measurementTexts.switchLabel }));
      await act(() => flush(20));
    }
    expectPhrased(view.container, '.settings-card :is(p, dd, .settings-sheet h3):not(.settings-card__version)');
  });

  it('cycles Tab in the delete sheet, returns the focus on Escape and closes itself after 4 s', async () => {
    vi.useFakeTimers();
    const { bridge, view } = await mount({ onboarding_done: 'true' });
    act(() => void bridge.push('pelorine-open-settings'));
    const opener = screen.getByRole('button', { name: settingsTexts.deleteAll });
    opener.focus();
    fireEvent.click(opener);
    const sheet = view.container.querySelector('.settings-confirmation--delete')!;
    expect(document.activeElement?.textContent).toBe('やめる');
    expect(view.container.querySelector('.settings-card__body')!.hasAttribute('inert')).toBe(true);
    fireEvent.keyDown(sheet, { key: 'Tab' });
    expect(document.activeElement?.textContent).toBe('削除する');
    fireEvent.keyDown(sheet, { key: 'Tab' });
    expect(document.activeElement?.textContent).toBe('閉じる');
    fireEvent.keyDown(sheet, { key: 'Tab', shiftKey: true });
    expect(document.activeElement?.textContent).toBe('削除する');
    fireEvent.keyDown(sheet, { key: 'Escape' });
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(view.container.querySelector('.settings-confirmation')).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: settingsTexts.deleteAll }));

    fireEvent.click(screen.getByRole('button', { name: settingsTexts.deleteAll }));
    await act(() => vi.advanceTimersByTimeAsync(4_001));
    expect(view.container.querySelector('.settings-confirmation')).toBeNull();
    expect(document.activeElement?.textContent).toBe(settingsTexts.deleteAll);
  });

  it('resets to the onboarding after a delete that kept the key, and stays for another failure', async () => {
    const { bridge, view, calls } = await mount({ onboarding_done: 'true', companion_character: 'rabbit', end_chime: 'bell' }, (b) =>
      b.reply('store_delete_all', false, { code: 'credential_delete_failed' }),
    );
    act(() => void bridge.push('pelorine-open-settings'));
    await click(settingsTexts.deleteAll);
    await click('削除する');
    expect(view.container.querySelector('.onboarding')).not.toBeNull();
    expect(view.container.firstElementChild!.textContent).toBe(
      deleteAllTexts.deleted + deleteAllTexts.credentialSuffix + deleteAllTexts.serverNone,
    );
    expect(calls).toContain('cancelChimes');
    const published = bridge.emitted.filter((e) => e.event === 'pelorine-field-state').at(-1)!.payload;
    expect(published).toMatchObject({ selfCharacter: 'cat-tabby', strength: 'normal' });

    const other = await mount({ onboarding_done: 'true' }, (b) => b.reply('store_delete_all', false, { code: 'local_delete_in_progress' }));
    act(() => void other.bridge.push('pelorine-open-settings'));
    const card = other.view.container;
    fireEvent.click(card.querySelector('.settings-danger')!);
    await act(() => flush(20));
    fireEvent.click(card.querySelector('.settings-sheet__danger')!);
    await act(() => flush(20));
    expect(card.querySelector('.settings-card')).not.toBeNull();
    expect(card.firstElementChild!.textContent).toBe(deleteAllTexts.failed);
    expect(names(other.bridge)).toContain('error_observed');
  });

  it.each([
    ['sent', true, 'sent', reportTexts.sent],
    ['exported', true, 'exported', reportTexts.exported],
    ['failed', false, { code: 'export_failed' }, reportTexts.failed],
  ])('shows the report result %s', async (_name, ok, value, text) => {
    const { bridge, view } = await mount({ onboarding_done: 'true' }, (b) => b.reply('report_issue', ok, value));
    act(() => void bridge.push('pelorine-open-settings'));
    await click(settingsTexts.reportIssue);
    await click('送信する');
    expect(view.container.querySelector('.settings-help .settings-note')!.textContent).toBe(text);
  });

  it('turns measurement on and off by the status it is given', async () => {
    const { bridge } = await mount({ onboarding_done: 'true' });
    act(() => void bridge.push('pelorine-open-settings'));
    await act(() => flush(20));
    const toggle = () => screen.getByRole('switch', { name: measurementTexts.switchLabel }) as HTMLButtonElement;
    expect(toggle().getAttribute('aria-checked')).toBe('false');
    fireEvent.click(toggle());
    await act(() => flush(20));
    expect(toggle().getAttribute('aria-checked')).toBe('true');
    bridge.reply('measurement_set_enabled', false, { code: 'x' });
    fireEvent.click(toggle());
    await act(() => flush(20));
    expect(screen.getByRole('alert').textContent).toBe(measurementTexts.changeError);
    expect(toggle().getAttribute('aria-checked')).toBe('true');
  });

  it('records sound choices and previews the chime', async () => {
    const { bridge, calls } = await mount({ onboarding_done: 'true', ambient_sound: 'rain' });
    act(() => void bridge.push('pelorine-open-settings'));
    fireEvent.click(screen.getByLabelText('夜'));
    fireEvent.click(screen.getByLabelText('終わりの音: 鈴'));
    await act(() => flush(20));
    expect(events(bridge).slice(1)).toEqual([
      { eventName: 'ambient_sound_enabled', properties: { sound: 'night' } },
      { eventName: 'end_chime_enabled', properties: { sound: 'bell' } },
    ]);
    expect(calls).toContain('chime bell focus 0.6');
    expect(bridge.settings).toMatchObject({ ambient_sound: 'night', end_chime: 'bell', end_chime_invite: 'done' });
    fireEvent.change(screen.getByLabelText(settingsTexts.ambientVolumeLabel), { target: { value: '35' } });
    await act(() => flush(20));
    expect(bridge.settings.ambient_sound_volume).toBe('0.35');
  });
});
