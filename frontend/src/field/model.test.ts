import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Strength } from '../ports/types';
import { FieldModel, type CompanionInput, type FieldInput } from './model';
import { scriptedRandom } from './testing';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const self = (extra: Partial<CompanionInput> = {}): CompanionInput => ({
  key: '-1:cat-tabby',
  start: { x: 200, y: 148 },
  resting: false,
  ...extra,
});

const input = (companions: CompanionInput[], extra: Partial<FieldInput> = {}): FieldInput => ({
  visible: true,
  reducedMotion: false,
  strength: 'normal',
  companions,
  ...extra,
});

function setUp(values: number[] = []) {
  const random = scriptedRandom(values);
  const model = new FieldModel(random);
  const view = (key = '-1:cat-tabby') => model.getSnapshot().companions.get(key)!;
  return { random, model, view };
}

describe('roaming', () => {
  it('walks after the wait and stands again after the walk, even a walk of length 0', () => {
    // Walk wait 5,000 ms; sit loop 35,000 ms without sitting; then a "nearby" target on the spot.
    const { model, view } = setUp([0, 1, 0.9, 0, 0.5, 0.5, 0.5]);
    model.update(input([self()]));
    vi.advanceTimersByTime(4_999);
    expect(view()).toMatchObject({ x: 200, y: 148, pose: 'stand', walkMs: 0 });
    vi.advanceTimersByTime(1);
    expect(view()).toMatchObject({ x: 200, y: 148, pose: 'walk', walkMs: 1_600 });
    vi.advanceTimersByTime(1_599);
    expect(view().pose).toBe('walk');
    vi.advanceTimersByTime(1);
    // The walk's duration stays until the next walk replaces it.
    expect(view()).toMatchObject({ pose: 'stand', walkMs: 1_600 });
  });

  it('moves to the target at once and keeps whole pixels', () => {
    const { model, view } = setUp([0, 1, 0.9, 0, 0.1, 0.5, 0.25]);
    model.update(input([self()]));
    vi.advanceTimersByTime(5_000);
    expect(view()).toMatchObject({ x: 136, y: 43, pose: 'walk', walkMs: 3_836 });
  });

  it('never sits during a walk and never walks from "sit"', () => {
    const { model, view, random } = setUp([
      5_000 / 13_000, // walk wait 10,000 ms
      0,
      0,
      0, // sit loop: after 12,000 ms, sit, for 6,000 ms
      0,
      0,
      0, // walk at 10,000 ms to (0, 0): 6,124 ms
      0,
      0,
      1, // the sit loop draws again at 12,000 ms: sit at 24,000 ms for 15,000 ms
      1, // walk wait after the walk: 18,000 ms, so at 34,124 ms
      1, // that wait finds it sitting and waits again
    ]);
    model.update(input([self()]));
    vi.advanceTimersByTime(10_000);
    expect(view()).toMatchObject({ x: 0, y: 0, pose: 'walk', walkMs: 6_124 });
    vi.advanceTimersByTime(2_000);
    expect(view().pose).toBe('walk');
    expect(random.draws).toBe(10);
    vi.advanceTimersByTime(4_124);
    expect(view().pose).toBe('stand');
    vi.advanceTimersByTime(24_000 - 16_124);
    expect(view().pose).toBe('sit');
    vi.advanceTimersByTime(34_124 - 24_000);
    expect(view()).toMatchObject({ x: 0, y: 0, pose: 'sit' });
    expect(random.draws).toBe(12);
    vi.advanceTimersByTime(39_000 - 34_124);
    expect(view()).toMatchObject({ x: 0, y: 0, pose: 'stand' });
  });

  it('stops roaming when the companion rests, the field hides or motion is reduced; the breath tick runs only while visible and moving', () => {
    const cases: [string, Partial<CompanionInput>, Partial<FieldInput>, boolean][] = [
      ['resting', { resting: true }, {}, true],
      ['strength "hidden"', {}, { strength: 'hidden' as Strength }, true],
      ['reduced motion', {}, { reducedMotion: true }, false],
      ['field not visible', {}, { visible: false }, false],
    ];
    for (const [name, companion, field, breathing] of cases) {
      // Walk to (0, 0) after 5,000 ms, then stop mid-walk.
      const { model, view, random } = setUp([0, 1, 0.9, 0, 0, 0, 0]);
      model.update(input([self()]));
      vi.advanceTimersByTime(6_000);
      expect(view().pose, name).toBe('walk');
      const counter = model.getSnapshot().counter;
      model.update(input([self(companion)], field));
      expect(view(), name).toMatchObject({ x: 0, y: 0, pose: 'stand', walkMs: 0 });
      const draws = random.draws;
      vi.advanceTimersByTime(120_000);
      expect(view(), name).toMatchObject({ x: 0, y: 0, pose: 'stand', walkMs: 0 });
      expect(random.draws, name).toBe(draws);
      expect(model.getSnapshot().counter, name).toBe(breathing ? counter + 80 : counter);
      model.dispose();
    }
  });

  it('lets a member that leaves and comes back start afresh at its start spot', () => {
    const { model, view } = setUp([0, 1, 0.9, 0, 0, 0, 0]);
    const other = { key: '3:rabbit', start: { x: 158, y: 104 }, resting: false };
    model.update(input([other]));
    vi.advanceTimersByTime(6_000);
    expect(view('3:rabbit')).toMatchObject({ x: 0, y: 0, pose: 'walk' });
    model.update(input([]));
    expect(model.getSnapshot().companions.has('3:rabbit')).toBe(false);
    expect(vi.getTimerCount()).toBe(1); // only the breath tick
    model.update(input([other]));
    expect(view('3:rabbit')).toMatchObject({ x: 158, y: 104, pose: 'stand', walkMs: 0 });
  });

  it('ends every timer on dispose and starts afresh on the next update', () => {
    const { model, view } = setUp([0, 1, 0.9, 0, 0, 0, 0]);
    model.update(input([self({ emote: { kind: 'note', sequence: 1 }, cue: null })]));
    vi.advanceTimersByTime(6_000);
    model.dispose();
    expect(vi.getTimerCount()).toBe(0);
    model.update(input([self({ emote: { kind: 'note', sequence: 1 } })]));
    // The walk in progress ended at its target; the loops wait afresh.
    expect(view()).toMatchObject({ x: 0, y: 0, pose: 'stand', walkMs: 0, chip: null });
    expect(vi.getTimerCount()).toBe(3); // walk wait, sit loop, breath tick
  });
});

describe('breath counter', () => {
  it('rises every 1,500 ms and publishes each step', () => {
    const { model } = setUp();
    const seen: number[] = [];
    model.subscribe(() => seen.push(model.getSnapshot().counter));
    model.update(input([self({ resting: true })]));
    vi.advanceTimersByTime(4_500);
    expect(seen.slice(-3)).toEqual([1, 2, 3]);
  });

  it('publishes nothing when fed an equal input', () => {
    const { model } = setUp();
    model.update(input([self({ emote: { kind: 'zz', sequence: 2 }, cue: { kind: 'stretch', sequence: 4 } })]));
    const before = model.getSnapshot();
    const listener = vi.fn();
    model.subscribe(listener);
    model.update(input([self({ emote: { kind: 'zz', sequence: 2 }, cue: { kind: 'stretch', sequence: 4 } })]));
    expect(listener).not.toHaveBeenCalled();
    expect(model.getSnapshot()).toBe(before);
  });
});

describe('emotes', () => {
  const withEmote = (sequence: number, strength: Strength = 'normal', kind: 'dots' | 'kira' = 'dots') =>
    input([self({ emote: sequence === -1 ? null : { kind, sequence } })], { strength });

  it('shows a new emote for 2,200 ms at strength "normal"', () => {
    const { model, view } = setUp();
    model.update(withEmote(1));
    expect(view().chip).toBe('dots');
    vi.advanceTimersByTime(2_199);
    expect(view().chip).toBe('dots');
    vi.advanceTimersByTime(1);
    expect(view().chip).toBeNull();
    model.update(withEmote(1));
    expect(view().chip).toBeNull();
  });

  it('consumes an emote seen under "weak" so that "normal" never shows it', () => {
    const { model, view } = setUp();
    model.update(withEmote(1, 'weak'));
    expect(view().chip).toBeNull();
    model.update(withEmote(1, 'normal'));
    expect(view().chip).toBeNull();
    model.update(withEmote(2, 'hidden'));
    model.update(withEmote(2, 'normal'));
    expect(view().chip).toBeNull();
  });

  it('removes the chip for a missing reference, sequence 0 or a strength other than "normal"', () => {
    for (const next of [withEmote(-1), withEmote(0), withEmote(1, 'weak'), withEmote(1, 'hidden')]) {
      const { model, view } = setUp();
      model.update(withEmote(1));
      model.update(next);
      expect(view().chip).toBeNull();
      model.dispose();
    }
  });

  it('replaces the chip with a newer emote and restarts the 2,200 ms', () => {
    const { model, view } = setUp();
    model.update(withEmote(1));
    vi.advanceTimersByTime(2_000);
    model.update(withEmote(2, 'normal', 'kira'));
    expect(view().chip).toBe('kira');
    vi.advanceTimersByTime(2_199);
    expect(view().chip).toBe('kira');
    vi.advanceTimersByTime(1);
    expect(view().chip).toBeNull();
  });

  it('shows emotes under reduced motion too', () => {
    const { model, view } = setUp();
    model.update(input([self({ emote: { kind: 'dots', sequence: 3 } })], { reducedMotion: true }));
    expect(view().chip).toBe('dots');
  });
});

describe('stretch cue', () => {
  const withCue = (sequence: number | null, reducedMotion = false) =>
    input([self({ cue: sequence === null ? null : { kind: 'stretch', sequence } })], { reducedMotion });

  it('ignores the cue it came in with and stretches 1,500 ms for a newer one', () => {
    const { model, view } = setUp();
    model.update(withCue(5));
    expect(view().stretching).toBe(false);
    model.update(withCue(6));
    expect(view().stretching).toBe(true);
    vi.advanceTimersByTime(1_499);
    expect(view().stretching).toBe(true);
    vi.advanceTimersByTime(1);
    expect(view().stretching).toBe(false);
  });

  it('consumes a cue under reduced motion, and reduced motion ends a stretch', () => {
    const { model, view } = setUp();
    model.update(withCue(null));
    model.update(withCue(1, true));
    expect(view().stretching).toBe(false);
    model.update(withCue(1));
    expect(view().stretching).toBe(false);

    model.update(withCue(2));
    expect(view().stretching).toBe(true);
    model.update(withCue(2, true));
    expect(view().stretching).toBe(false);
  });
});
