import { describe, expect, it } from 'vitest';
import type { SoundEngine } from '../audio/soundEngine';
import { applyBedRule, type BedInput, type StartedBed } from './bedRule';
import { flush } from '../testing/fakeBridge';

function recordingEngine(failStart = false) {
  const calls: string[] = [];
  const engine = {
    start: async (sound: string, volume: number) => {
      calls.push(`start ${sound} ${volume}`);
      if (failStart) throw new Error('ambient sound asset unavailable');
    },
    stop: () => calls.push('stop'),
    setVolume: (v: number) => calls.push(`volume ${v}`),
    setAttenuated: (a: boolean) => calls.push(`attenuated ${a}`),
  } as unknown as SoundEngine;
  return { engine, calls };
}

const input = (extra: Partial<BedInput>): BedInput => ({ sound: 'rain', volume: 0.7, view: 'focus', paused: false, ...extra });

describe('bed rule', () => {
  it.each([
    ['silence in focus', null, input({ sound: 'silence' }), [], null],
    ['silence stops a started bed', 'rain', input({ sound: 'silence' }), ['stop'], null],
    ['waiting card stops', 'rain', input({ view: 'idle' }), ['stop'], null],
    ['settings over the waiting card start nothing', null, input({ view: 'settings' }), [], null],
    ['focus starts', null, input({}), ['start rain 0.7', 'attenuated false'], 'rain'],
    ['focus paused', null, input({ paused: true }), ['start rain 0.7', 'attenuated true'], 'rain'],
    ['breaking attenuates', 'rain', input({ view: 'breaking' }), ['volume 0.7', 'attenuated true'], 'rain'],
    ['break card attenuates', 'rain', input({ view: 'breakPrompt' }), ['volume 0.7', 'attenuated true'], 'rain'],
    ['another bed starts', 'rain', input({ sound: 'night', volume: 0.3 }), ['start night 0.3', 'attenuated false'], 'night'],
  ] as const)('%s', (_name, before, given, expected, after) => {
    const { engine, calls } = recordingEngine();
    const started: StartedBed = { current: before };
    applyBedRule(engine, started, given);
    expect(calls).toEqual(expected);
    expect(started.current).toBe(after);
  });

  it('forgets a bed whose start failed, so the next change retries', async () => {
    const { engine, calls } = recordingEngine(true);
    const started: StartedBed = { current: null };
    applyBedRule(engine, started, input({}));
    await flush();
    expect(started.current).toBeNull();
    applyBedRule(engine, started, input({ paused: true }));
    expect(calls.filter((c) => c.startsWith('start'))).toHaveLength(2);
  });
});
