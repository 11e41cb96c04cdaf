// The settings keys as the page reads, defaults and writes them. The store
// keeps no defaults: the page supplies them, and anything it does not accept
// reads as the default.
import { clampVolume } from '../audio/volume';
import { characterOrDefault } from '../sprites';
import { STRENGTHS, type CharacterId, type Strength } from '../ports/types';
import { DEFAULT_RHYTHM, type Rhythm } from './rhythm';

export const SETTING_KEYS = [
  'strength',
  'show_time',
  'onboarding_done',
  'companion_character',
  'ambient_sound',
  'ambient_sound_volume',
  'focus_minutes',
  'break_minutes',
  'focus_mode',
  'end_chime',
  'end_chime_volume',
  'end_chime_invite',
] as const;
export type SettingKey = (typeof SETTING_KEYS)[number];

export const AMBIENT_SOUNDS = ['silence', 'rain', 'night'] as const;
export type AmbientSound = (typeof AMBIENT_SOUNDS)[number];
export type BedSound = Exclude<AmbientSound, 'silence'>;

export const END_CHIMES = ['none', 'wood', 'bell'] as const;
export type EndChime = (typeof END_CHIMES)[number];
export type ChimeVoice = Exclude<EndChime, 'none'>;

export const DEFAULT_AMBIENT_VOLUME = 0.7;
export const DEFAULT_CHIME_VOLUME = 0.6;

export interface SettingsValues {
  strength: Strength;
  showTime: boolean;
  companion: CharacterId;
  ambientSound: AmbientSound;
  ambientVolume: number;
  endChime: EndChime;
  chimeVolume: number;
  chimeInviteDone: boolean;
}

export const DEFAULT_SETTINGS: SettingsValues = {
  strength: 'normal',
  showTime: true,
  companion: 'cat-tabby',
  ambientSound: 'silence',
  ambientVolume: DEFAULT_AMBIENT_VOLUME,
  endChime: 'none',
  chimeVolume: DEFAULT_CHIME_VOLUME,
  chimeInviteDone: false,
};

export interface ReadSettings {
  values: SettingsValues;
  rhythm: Rhythm;
  onboardingDone: boolean;
}

export type StoredSettings = Partial<Record<SettingKey, string | null>>;

const oneOf = <T extends string>(values: readonly T[], v: string | null | undefined, fallback: T): T =>
  v != null && (values as readonly string[]).includes(v) ? (v as T) : fallback;

/** A volume from 0 to 1 written as decimal text; anything else (an empty text too) is the default. */
export function readVolume(text: string | null | undefined, fallback: number): number {
  if (text == null || text.trim() === '') return fallback;
  const value = Number(text);
  return Number.isFinite(value) && value >= 0 && value <= 1 ? value : fallback;
}

/** 1 to 3 ASCII digits within the range, else the default. */
export function readMinutes(text: string | null | undefined, min: number, max: number, fallback: number): number {
  if (text == null || !/^[0-9]{1,3}$/.test(text)) return fallback;
  const value = Number(text);
  return value >= min && value <= max ? value : fallback;
}

export function readSettings(stored: StoredSettings): ReadSettings {
  return {
    values: {
      strength: oneOf(STRENGTHS, stored.strength, 'normal'),
      showTime: stored.show_time !== 'false',
      companion: characterOrDefault(stored.companion_character),
      ambientSound: oneOf(AMBIENT_SOUNDS, stored.ambient_sound, 'silence'),
      ambientVolume: readVolume(stored.ambient_sound_volume, DEFAULT_AMBIENT_VOLUME),
      endChime: oneOf(END_CHIMES, stored.end_chime, 'none'),
      chimeVolume: readVolume(stored.end_chime_volume, DEFAULT_CHIME_VOLUME),
      chimeInviteDone: stored.end_chime_invite === 'done',
    },
    rhythm: {
      focusMinutes: readMinutes(stored.focus_minutes, 10, 120, DEFAULT_RHYTHM.focusMinutes),
      breakMinutes: readMinutes(stored.break_minutes, 5, 30, DEFAULT_RHYTHM.breakMinutes),
      open: stored.focus_mode === 'open',
    },
    onboardingDone: stored.onboarding_done === 'true',
  };
}

/** The slider's 0..100 as the stored volume: divided by 100, clamped. */
export const sliderVolume = (slider: number) => clampVolume(slider / 100);

/** The shortest decimal text of a volume ("0.35"). */
export const volumeText = (volume: number) => String(volume);
