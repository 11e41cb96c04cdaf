import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { StrictMode, useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { DesktopPortsProvider } from '../ports/context';
import { createDesktopPorts } from '../ports/createPorts';
import { createFakeBridge, flush } from '../testing/fakeBridge';
import { rhythmTexts } from '../texts';
import { RhythmSheet } from './RhythmSheet';
import type { Rhythm } from './rhythm';

afterEach(cleanup);

function Host({ initial, onStart }: { initial: Rhythm; onStart: (r: Rhythm) => void }) {
  const [open, setOpen] = useState(true);
  return open ? <RhythmSheet initial={initial} onBack={() => setOpen(false)} onStart={onStart} /> : <p>closed</p>;
}

async function mountSheet(initial: Rhythm = { focusMinutes: 25, breakMinutes: 5, open: false }) {
  const bridge = createFakeBridge('capsule', {});
  const started: Rhythm[] = [];
  render(
    <StrictMode>
      <DesktopPortsProvider ports={createDesktopPorts(bridge)}>
        <Host initial={initial} onStart={(r) => started.push(r)} />
      </DesktopPortsProvider>
    </StrictMode>,
  );
  await act(() => flush(5));
  const keyboard = async () => {
    await act(() => flush(5));
    return bridge.callsOf('set_text_input_focus').map((c) => (c.args as { focused: boolean }).focused);
  };
  return { bridge, started, keyboard };
}

const focusInput = () => screen.getByLabelText(rhythmTexts.inputLabel(rhythmTexts.focusLabel)) as HTMLInputElement;
const breakInput = () => screen.getByLabelText(rhythmTexts.inputLabel(rhythmTexts.breakLabel)) as HTMLInputElement;

describe('the keyboard for the minutes fields', () => {
  it('is borrowed by a press into a field and given back when the field is left', async () => {
    const { keyboard, started } = await mountSheet();
    expect(await keyboard()).toEqual([]);
    fireEvent.pointerDown(focusInput());
    focusInput().focus();
    fireEvent.change(focusInput(), { target: { value: '10' } });
    fireEvent.keyDown(focusInput(), { key: 'Enter' });
    expect(await keyboard()).toEqual([true]);
    const start = screen.getByText(rhythmTexts.startLabel(10, false));
    fireEvent.pointerDown(start);
    start.focus();
    fireEvent.click(start);
    expect(await keyboard()).toEqual([true, false]);
    expect(started).toEqual([{ focusMinutes: 10, breakMinutes: 5, open: false }]);
  });

  it('stays borrowed from one field straight into the other, and goes back when the sheet closes', async () => {
    const { keyboard } = await mountSheet();
    fireEvent.pointerDown(focusInput());
    focusInput().focus();
    fireEvent.pointerDown(breakInput());
    breakInput().focus();
    expect(await keyboard()).toEqual([true, true]);
    fireEvent.keyDown(breakInput(), { key: 'Escape' });
    expect(screen.getByText('closed')).toBeTruthy();
    expect(await keyboard()).toEqual([true, true, false]);
  });

  it('lets go of the field when no way to the keyboard was found, so it shows no caret', async () => {
    const { bridge, keyboard } = await mountSheet();
    // Told while nothing was borrowed: no field changes.
    breakInput().focus();
    await act(async () => bridge.push('pelorine-keyboard-refused'));
    expect(document.activeElement).toBe(breakInput());

    fireEvent.pointerDown(focusInput());
    focusInput().focus();
    fireEvent.change(focusInput(), { target: { value: '10' } });
    await act(async () => bridge.push('pelorine-keyboard-refused'));
    expect(document.activeElement).not.toBe(focusInput());
    expect(focusInput().matches(':focus')).toBe(false);
    expect(await keyboard()).toEqual([true, false]);
    // A new press asks again.
    fireEvent.pointerDown(focusInput());
    focusInput().focus();
    expect(await keyboard()).toEqual([true, false, true]);
  });

  it('is not asked for by a disabled field, by the buttons, or by focus that came without a press', async () => {
    const { keyboard } = await mountSheet({ focusMinutes: 25, breakMinutes: 5, open: true });
    fireEvent.pointerDown(focusInput());
    fireEvent.pointerDown(screen.getByLabelText(rhythmTexts.stepUpLabel(rhythmTexts.breakLabel)));
    fireEvent.click(screen.getByLabelText(rhythmTexts.stepUpLabel(rhythmTexts.breakLabel)));
    breakInput().focus();
    breakInput().blur();
    fireEvent.keyDown(breakInput(), { key: 'Escape' });
    expect(await keyboard()).toEqual([]);
  });
});
