import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { DesktopPortsProvider } from '../ports/context';
import { createDesktopPorts } from '../ports/createPorts';
import { createFakeBridge, flush, type FakeBridge } from '../testing/fakeBridge';
import { silentEngine } from '../testing/silentEngine';
import { focusingSnapshot, idleSnapshot } from '../testing/snapshots';
import { rhythmTexts } from '../texts';
import { CapsuleApp } from './CapsuleApp';

afterEach(cleanup);

const RHYTHM_KEYS = ['focus_minutes', 'break_minutes', 'focus_mode'];

async function mount(settings: Record<string, string>) {
  const bridge = createFakeBridge('capsule', { onboarding_done: 'true', ...settings });
  bridge.respond('timer_poll', () => idleSnapshot(1));
  // Each start and each end a newer snapshot, as the timer's side answers.
  let revision = 1;
  bridge.respond('timer_start', () => focusingSnapshot(++revision));
  const ended = () => bridge.push('timer-snapshot', idleSnapshot(++revision));
  render(
    <StrictMode>
      <DesktopPortsProvider ports={createDesktopPorts(bridge)}>
        <CapsuleApp createEngine={silentEngine} />
      </DesktopPortsProvider>
    </StrictMode>,
  );
  await act(() => flush(20));
  return { bridge, ended };
}

const rhythmWrites = (bridge: FakeBridge) =>
  bridge
    .callsOf('store_settings_set')
    .map((c) => c.args as { key: string; value: string })
    .filter((a) => RHYTHM_KEYS.includes(a.key))
    .map((a) => `${a.key}=${a.value}`);

/** Starts a focus of `minutes` from the rhythm sheet, then the visit ends. */
async function startFromSheet({ bridge, ended }: Awaited<ReturnType<typeof mount>>, minutes: number) {
  fireEvent.click(screen.getByLabelText(/長さを変える$/));
  fireEvent.click(screen.getByLabelText(rhythmTexts.chip(rhythmTexts.focusLabel, minutes)));
  fireEvent.click(screen.getByText(rhythmTexts.startLabel(minutes, false)));
  await act(() => flush(20));
  expect(bridge.callsOf('timer_start').at(-1)!.args).toMatchObject({ minutes });
  await act(async () => void ended());
  await act(() => flush(5));
}

describe('the rhythm a fresh focus chose', () => {
  it("is written once when it differs from the stored one, and becomes the waiting card's", async () => {
    const capsule = await mount({ focus_minutes: '25' });
    const { bridge } = capsule;
    await startFromSheet(capsule, 50);
    expect(rhythmWrites(bridge)).toEqual(['focus_minutes=50', 'break_minutes=5', 'focus_mode=fixed']);
    expect(screen.getByText(rhythmTexts.startLabel(50, false))).toBeTruthy();

    await startFromSheet(capsule, 50);
    expect(bridge.callsOf('timer_start')).toHaveLength(2);
    expect(rhythmWrites(bridge)).toHaveLength(3);
  });

  it('is written again after a failed write, even when it is the same', async () => {
    const capsule = await mount({ focus_minutes: '25' });
    const { bridge } = capsule;
    bridge.reply('store_settings_set', false, { code: 'store_unavailable' }, { key: 'break_minutes' });
    await startFromSheet(capsule, 50);
    const errors = bridge.callsOf('event_record').filter((c) => JSON.stringify(c.args).includes('local_store_unavailable'));
    expect(errors).toHaveLength(1);

    await startFromSheet(capsule, 50);
    expect(rhythmWrites(bridge)).toEqual(Array(2).fill(['focus_minutes=50', 'break_minutes=5', 'focus_mode=fixed']).flat());
  });
});
