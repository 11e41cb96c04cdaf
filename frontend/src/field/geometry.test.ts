import { describe, expect, it } from 'vitest';
import { EMOTES } from '../sprites';
import { chooseWalkTarget, drawnPose, emoteChip, frameLetter, memberStartSpot, walkDuration } from './geometry';
import { scriptedRandom } from './testing';

describe('field geometry', () => {
  it('times a walk by its straight-line length', () => {
    expect(walkDuration({ x: 0, y: 0 }, { x: 272, y: 172 })).toBe(7_451);
    expect(walkDuration({ x: 40, y: 40 }, { x: 40, y: 40 })).toBe(1_600);
    expect(walkDuration({ x: 0, y: 0 }, { x: 55, y: 0 })).toBe(2_600);
  });

  it('picks a target anywhere below 0.35 and nearby from 0.35, clamped into the walk area', () => {
    const cases: [string, { x: number; y: number }, number[], { x: number; y: number }][] = [
      ['anywhere', { x: 200, y: 148 }, [0.34, 0.5, 0.25], { x: 136, y: 43 }],
      ['anywhere at the far corner', { x: 0, y: 0 }, [0, 1, 1], { x: 272, y: 172 }],
      ['nearby at 0.35', { x: 100, y: 100 }, [0.35, 0.75, 0.25], { x: 115, y: 85 }],
      ['nearby, same spot', { x: 100, y: 100 }, [0.9, 0.5, 0.5], { x: 100, y: 100 }],
      ['nearby at the top left', { x: 0, y: 0 }, [0.5, 0, 0], { x: 0, y: 0 }],
      ['nearby at the bottom right', { x: 272, y: 172 }, [0.5, 1, 1], { x: 272, y: 172 }],
      ['nearby across two edges', { x: 10, y: 170 }, [0.5, 0.2, 1], { x: 0, y: 172 }],
      ['nearby rounds to whole pixels', { x: 50, y: 50 }, [0.5, 0.51, 0.49], { x: 51, y: 49 }],
    ];
    for (const [name, from, draws, target] of cases) {
      const random = scriptedRandom(draws);
      expect(chooseWalkTarget(from, random), name).toEqual(target);
      expect(random.draws, name).toBe(3);
    }
  });

  it('starts members at their slot spot, others at the spot of their place', () => {
    expect(memberStartSpot(0, 5)).toEqual({ x: 18, y: 48 });
    expect(memberStartSpot(6, 0)).toEqual({ x: 14, y: 164 });
    expect(memberStartSpot(9, 2)).toEqual({ x: 224, y: 56 });
    expect(memberStartSpot(-3, 4)).toEqual({ x: 54, y: 126 });
  });

  it('breathes in opposite phase and holds frame "a" under reduced motion', () => {
    expect([0, 1, 2, 3].map((counter) => frameLetter(counter, 0, false))).toEqual(['a', 'b', 'a', 'b']);
    expect([0, 1, 2, 3].map((counter) => frameLetter(counter, 1, false))).toEqual(['b', 'a', 'b', 'a']);
    expect(frameLetter(1, 0, true)).toBe('a');
  });

  it('draws a stretch over rest and rest over the pose', () => {
    expect(drawnPose('walk', 'b', false, false)).toEqual({ sprite: 'walk-b', dataPose: 'walk' });
    expect(drawnPose('sit', 'a', true, false)).toEqual({ sprite: 'rest', dataPose: 'rest' });
    expect(drawnPose('walk', 'b', true, true)).toEqual({ sprite: 'stand-a', dataPose: 'stretch' });
  });

  it('sizes an emote chip from its glyph and centres it 6 px above the box', () => {
    const dots = emoteChip('dots');
    expect(dots).toMatchObject({ width: 46, height: 22, left: 1, top: -28, imageWidth: 36, imageHeight: 12 });
    expect(emoteChip('kira')).toMatchObject({ width: 37, height: 37, left: 5.5, top: -43 });
    expect(dots.image).toBe(EMOTES[0]!.image);
  });
});
