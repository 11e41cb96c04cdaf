import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush } from '../testing/fakeBridge';
import { FakeAudioContext, type FakeGain } from './fakeAudio';
import { BED_ASSETS, createSoundEngine } from './soundEngine';

const RAIN = BED_ASSETS.rain;
const NIGHT = BED_ASSETS.night;

function setup(withHold = true) {
  const contexts: FakeAudioContext[] = [];
  const fetched: string[] = [];
  const engine = createSoundEngine({
    createContext: () => {
      const ctx = new FakeAudioContext(withHold);
      contexts.push(ctx);
      return ctx as unknown as AudioContext;
    },
    fetchAsset: async (path) => {
      fetched.push(path);
      return new ArrayBuffer(8);
    },
  });
  const ctx = () => contexts[0]!;
  return { engine, contexts, ctx, fetched };
}

/** The bed's master gain: the gain connected straight to the output with a source behind it. */
const bedGain = (ctx: FakeAudioContext, index: number): FakeGain => ctx.gains.filter((g) => g.connected.includes(ctx.destination))[index]!;

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('ambient beds', () => {
  it('crossfades rain to night: 0.25 s out, 3 s in, each fetched once', async () => {
    const { engine, ctx, fetched } = setup();
    await engine.start('rain', 0.5);
    const rain = bedGain(ctx(), 0);
    expect(rain.gain.calls).toEqual([
      ['set', 0, 0],
      ['set', 0, 0],
      ['linear', 0.5 * RAIN.trim, 3],
    ]);
    expect(ctx().sources[0]!.loop).toBe(true);

    ctx().currentTime = 10;
    await engine.start('night', 0.5);
    expect(rain.gain.calls.slice(3)).toEqual([
      ['hold', 10],
      ['linear', 0, 10.25],
    ]);
    const night = bedGain(ctx(), 1);
    expect(night.gain.calls.at(-1)).toEqual(['linear', 0.5 * NIGHT.trim, 13]);
    expect(ctx().sources[0]!.stopped).toBe(false);
    vi.advanceTimersByTime(250);
    expect(ctx().sources[0]!.stopped).toBe(true);
    expect(rain.disconnected).toBe(true);

    await engine.start('rain', 0.5);
    expect(fetched).toEqual([RAIN.path, NIGHT.path]);
  });

  it('halves the level over 3 s while paused and restores it', async () => {
    const { engine, ctx } = setup();
    await engine.start('night', 0.8);
    const gain = bedGain(ctx(), 0);
    ctx().currentTime = 20;
    engine.setAttenuated(true);
    expect(gain.gain.calls.slice(-2)).toEqual([
      ['hold', 20],
      ['linear', 0.4, 23],
    ]);
    engine.setVolume(1.5);
    expect(gain.gain.calls.at(-1)).toEqual(['linear', 0.5, 20.15]);
    engine.setAttenuated(false);
    expect(gain.gain.calls.at(-1)).toEqual(['linear', 1, 23]);
  });

  it('makes no source for a start superseded while the context resumes', async () => {
    const { engine, ctx, contexts } = setup();
    let open!: () => void;
    const gate = new Promise<void>((resolve) => (open = resolve));
    void engine.unlock().catch(() => undefined);
    contexts[0]!.resumeGate = gate;
    const first = engine.start('rain', 0.7);
    const second = engine.start('night', 0.7);
    open();
    await Promise.all([first, second]);
    expect(ctx().sources).toHaveLength(1);
    expect(ctx().decoded).toHaveLength(1);
    expect(bedGain(ctx(), 0).gain.calls.at(-1)).toEqual(['linear', 0.7, 3]);
  });

  it('keeps a bed started within 3.05 s after a stop', async () => {
    const { engine, ctx } = setup();
    await engine.start('rain', 0.7);
    engine.stop();
    expect(bedGain(ctx(), 0).gain.calls.at(-1)).toEqual(['linear', 0, 3]);
    // A volume change does not bring a stopping bed back.
    engine.setVolume(0.9);
    expect(bedGain(ctx(), 0).gain.calls.at(-1)).toEqual(['linear', 0, 3]);
    vi.advanceTimersByTime(1000);
    await engine.start('night', 0.7);
    vi.advanceTimersByTime(5000);
    expect(ctx().sources[1]!.stopped).toBe(false);
    expect(ctx().sources[0]!.stopped).toBe(true);

    engine.stop();
    vi.advanceTimersByTime(3050);
    expect(ctx().sources[1]!.stopped).toBe(true);
  });

  it('fails a start whose asset cannot be read, and disposes everything at once', async () => {
    const engine = createSoundEngine({
      createContext: () => new FakeAudioContext() as unknown as AudioContext,
      fetchAsset: async () => {
        throw new Error('404');
      },
    });
    await expect(engine.start('rain', 0.7)).rejects.toThrow(`ambient sound asset unavailable: ${RAIN.path}`);

    const { engine: other, ctx } = setup();
    await other.start('night', 0.7);
    other.dispose();
    expect(ctx().sources[0]!.stopped).toBe(true);
    expect(ctx().closed).toBe(true);
  });

  it('holds the level with cancel-and-hold, or by cancelling and setting the present value', async () => {
    for (const withHold of [true, false]) {
      const { engine, ctx } = setup(withHold);
      await engine.start('night', 1);
      const gain = bedGain(ctx(), 0);
      gain.gain.value = 0.42;
      ctx().currentTime = 5;
      engine.setVolume(0.5);
      expect(gain.gain.calls.slice(-3)).toEqual(
        withHold
          ? [
              ['linear', 1, 3],
              ['hold', 5],
              ['linear', 0.5, 5.15],
            ]
          : [
              ['cancel', 5],
              ['set', 0.42, 5],
              ['linear', 0.5, 5.15],
            ],
      );
    }
  });
});

describe('chimes', () => {
  it('plays the bell preview with its partials, levels and times', async () => {
    const { engine, ctx } = setup();
    await engine.playChime('bell', 'focus', 0.5);
    const c = ctx();
    const output = c.gains.find((g) => g.connected.includes(c.destination))!;
    expect(output.gain.value).toBeCloseTo(0.14);
    const got = c.oscillators.map((o) => [o.frequency.value, o.startAt, o.stopAt]);
    const expected = [
      [659.25, 0.03, 1.38],
      [659.25 * 2.76, 0.03, 0.63],
      [659.25 * 5.4, 0.03, 0.33],
      [493.88, 0.23, 1.58],
      [493.88 * 2.76, 0.23, 0.83],
      [493.88 * 5.4, 0.23, 0.53],
    ];
    got.forEach((row, i) => row.forEach((v, j) => expect(v).toBeCloseTo(expected[i]![j]!, 6)));
    const envelopes = c.gains.filter((g) => g !== output);
    expect(envelopes[0]!.gain.calls).toEqual([
      ['set', 0, 0.03],
      ['linear', 0.85, 0.034],
      ['exponential', 0.0001, 1.33],
    ]);
    expect(envelopes[3]!.gain.calls[1]).toEqual(['linear', 1, 0.234]);
    expect(envelopes[4]!.gain.calls[1]![1]).toBeCloseTo(0.32);
  });

  it('plays the wood voice an octave lower, rising for a break', async () => {
    const { engine, ctx } = setup();
    await engine.playChime('wood', 'break', 1);
    expect(
      ctx()
        .oscillators.filter((_, i) => i % 2 === 0)
        .map((o) => o.frequency.value),
    ).toEqual([246.94, 329.625]);
  });

  it('plays nothing for a chime cancelled before the context resumed', async () => {
    const { engine, contexts } = setup();
    void engine.unlock();
    let open!: () => void;
    contexts[0]!.state = 'suspended';
    contexts[0]!.resumeGate = new Promise<void>((resolve) => (open = resolve));
    const chime = engine.playChime('bell', 'focus', 1);
    engine.cancelChimes();
    open();
    await chime;
    await flush();
    expect(contexts[0]!.oscillators).toHaveLength(0);
  });
});
