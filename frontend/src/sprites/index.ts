// Companion sprites, the moon and the emote glyphs, all built into the page as
// data URIs (the content security policy allows images only from the page's
// own origin and from data URIs).
import type { CharacterId, EmoteKind } from '../ports/types';
import { IMAGES } from './images.generated';

export type { CharacterId, EmoteKind };

export const CHARACTERS: readonly { readonly id: CharacterId; readonly name: string }[] = [
  { id: 'cat-tabby', name: 'キジトラ' },
  { id: 'cat-tuxedo', name: 'ハチワレ' },
  { id: 'cat-calico', name: '三毛猫' },
  { id: 'dog-shiba', name: '柴犬' },
  { id: 'dog-corgi', name: 'コーギー' },
  { id: 'dog-blacktan', name: '黒茶の犬' },
  { id: 'bird-sparrow', name: 'すずめ' },
  { id: 'bird-chick', name: 'ひよこ' },
  { id: 'bird-white', name: '白い鳥' },
  { id: 'rabbit', name: 'うさぎ' },
];

export const DEFAULT_CHARACTER: CharacterId = 'cat-tabby';

export const POSES = ['stand-a', 'stand-b', 'walk-a', 'walk-b', 'sit-a', 'sit-b', 'rest'] as const;

export type Pose = (typeof POSES)[number];

const CHARACTER_IDS: ReadonlySet<string> = new Set(CHARACTERS.map((c) => c.id));

/** True only for the ten ids, compared exactly (letter case included). */
export function isCharacterId(value: unknown): value is CharacterId {
  return typeof value === 'string' && CHARACTER_IDS.has(value);
}

/** A character read from a setting or a relay: anything unknown reads as the tabby. */
export function characterOrDefault(value: unknown): CharacterId {
  return isCharacterId(value) ? value : DEFAULT_CHARACTER;
}

function builtIn(path: string): string {
  const uri = IMAGES[path];
  if (uri === undefined) throw new Error(`Missing built-in image: ${path}`);
  return uri;
}

const SPRITE_PREFIX = 'characters/sprites/';

// Keyed by the image's folder (the character) and file name without ".png" (the pose).
const SPRITES: ReadonlyMap<string, string> = new Map(
  Object.entries(IMAGES)
    .filter(([path]) => path.startsWith(SPRITE_PREFIX) && path.endsWith('.png'))
    .map(([path, uri]): [string, string] => {
      const parts = path.slice(0, -'.png'.length).split('/');
      return [parts.slice(-2).join('/'), uri];
    }),
);

/** The sprite of a character in a pose; an unknown pair is a programming error. */
export function spriteFor(character: string, pose: string): string {
  const key = `${character}/${pose}`;
  const uri = SPRITES.get(key);
  if (uri === undefined) throw new Error(`Missing canonical sprite: ${key}`);
  return uri;
}

/** 16 x 16 crescent in --pelorine-moon-200. */
export const MOON_IMAGE: string = builtIn('moon.png');

export interface Emote {
  readonly kind: EmoteKind;
  /** Names the emote on the pickers' buttons; the glyph itself has an empty text alternative. */
  readonly label: string;
  readonly width: number;
  readonly height: number;
  readonly image: string;
}

const emote = (kind: EmoteKind, label: string, width: number, height: number): Emote => ({
  kind,
  label,
  width,
  height,
  image: builtIn(`emotes/${kind}.png`),
});

/** In the order the emote pickers list them. */
export const EMOTES: readonly Emote[] = [
  emote('dots', '…', 12, 4),
  emote('zz', 'zz', 9, 8),
  emote('fuu', 'ふぅ〜', 8, 3),
  emote('note', '♪', 7, 7),
  emote('kira', '✦', 9, 9),
];

/** The first onboarding page's preview row: the standing sprites, in this order. */
export const ONBOARDING_PREVIEWS: readonly { character: CharacterId; image: string }[] = (
  ['cat-tabby', 'dog-shiba', 'bird-sparrow', 'rabbit'] as const
).map((character) => ({ character, image: spriteFor(character, 'stand-a') }));
