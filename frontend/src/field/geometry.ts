// Fixed geometry and the small pure rules of the companion field: where
// companions start, where a walk goes and how long it takes, which sprite a
// companion shows, and how an emote chip is sized and placed.
import type { EmoteKind } from '../ports/types';
import { EMOTES, type Pose } from '../sprites';
import type { RandomSource } from './random';

export const COMPANION_SIZE = 48;
/** A companion's box stays inside 0..MAX_X, 0..MAX_Y (the walk area is 320 x 220). */
export const MAX_X = 272;
export const MAX_Y = 172;
/** Head room above the walk area for emote chips. */
export const HEAD_ROOM = 44;
export const MEMBERS_DRAWN = 7;
export const SELF_SLOT = -1;

export const MEMBER_SPOTS: readonly Point[] = [
  { x: 18, y: 48 },
  { x: 112, y: 14 },
  { x: 224, y: 56 },
  { x: 158, y: 104 },
  { x: 54, y: 126 },
  { x: 250, y: 132 },
  { x: 14, y: 164 },
];
export const SELF_SPOT: Point = { x: 200, y: 148 };

export const BREATH_MS = 1_500;
export const EMOTE_MS = 2_200;
export const STRETCH_MS = 1_500;
const ANYWHERE_BELOW = 0.35;
const NEARBY_REACH = 30;

export interface Point {
  x: number;
  y: number;
}

export type MotionPose = 'stand' | 'walk' | 'sit';

/** Members in slots 0-6 start at their slot's spot, others at the spot of their place in the list. */
export function memberStartSpot(slot: number, index: number): Point {
  const bySlot = Number.isInteger(slot) && slot >= 0 && slot < MEMBER_SPOTS.length ? MEMBER_SPOTS[slot] : undefined;
  return bySlot ?? MEMBER_SPOTS[index % MEMBER_SPOTS.length]!;
}

/** A glide of 1.6 s plus 1 s for every 55 px of straight-line distance. */
export function walkDuration(from: Point, to: Point): number {
  const distance = Math.hypot(to.x - from.x, to.y - from.y);
  return Math.round((1.6 + distance / 55) * 1_000);
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

/** Draws three values: the kind of target, then its two coordinates. */
export function chooseWalkTarget(from: Point, random: RandomSource): Point {
  const kind = random.next();
  const r1 = random.next();
  const r2 = random.next();
  if (kind < ANYWHERE_BELOW) return { x: Math.round(MAX_X * r1), y: Math.round(MAX_Y * r2) };
  return {
    x: Math.round(clamp(from.x + 2 * NEARBY_REACH * r1 - NEARBY_REACH, 0, MAX_X)),
    y: Math.round(clamp(from.y + 2 * NEARBY_REACH * r2 - NEARBY_REACH, 0, MAX_Y)),
  };
}

/** Neighbouring companions breathe in opposite phase; reduced motion keeps frame "a". */
export function frameLetter(counter: number, phase: number, reducedMotion: boolean): 'a' | 'b' {
  return reducedMotion || (counter + phase) % 2 === 0 ? 'a' : 'b';
}

export interface DrawnPose {
  sprite: Pose;
  /** The `data-pose` attribute. */
  dataPose: 'stretch' | 'rest' | MotionPose;
}

/** Stretching wins over resting, resting over the motion pose. */
export function drawnPose(pose: MotionPose, frame: 'a' | 'b', resting: boolean, stretching: boolean): DrawnPose {
  if (stretching) return { sprite: 'stand-a', dataPose: 'stretch' };
  if (resting) return { sprite: 'rest', dataPose: 'rest' };
  return { sprite: `${pose}-${frame}`, dataPose: pose };
}

export const EMOTE_SCALE = 3;

export interface ChipBox {
  width: number;
  height: number;
  left: number;
  top: number;
  imageWidth: number;
  imageHeight: number;
  image: string;
}

/** Centred over the companion's box, 6 px above it; 4 px padding and a 1 px border around the glyph. */
export function emoteChip(kind: EmoteKind): ChipBox {
  const emote = EMOTES.find((e) => e.kind === kind);
  if (!emote) throw new Error(`Unknown emote: ${kind}`);
  const imageWidth = emote.width * EMOTE_SCALE;
  const imageHeight = emote.height * EMOTE_SCALE;
  const width = imageWidth + 10;
  const height = imageHeight + 10;
  return { width, height, left: COMPANION_SIZE / 2 - width / 2, top: -height - 6, imageWidth, imageHeight, image: emote.image };
}
