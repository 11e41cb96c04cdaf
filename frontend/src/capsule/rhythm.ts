// Focus and break lengths as the waiting card chooses them.
import type { TimerSnapshot } from '../ports/types';

export interface Rhythm {
  focusMinutes: number;
  breakMinutes: number;
  open: boolean;
}

export const DEFAULT_RHYTHM: Rhythm = { focusMinutes: 25, breakMinutes: 5, open: false };

/** The rhythm as the capsule holds it. */
export interface RhythmRecord {
  /** The waiting card's. */
  chosen: Rhythm;
  /** The one last chosen or read. */
  held: Rhythm;
  /** The one last written; null after a failed write, so the next choice is written whatever it is. */
  stored: Rhythm | null;
}

/** Read from the store (or the default): chosen, held and stored alike. */
export const rhythmRecord = (rhythm: Rhythm = DEFAULT_RHYTHM): RhythmRecord => ({ chosen: rhythm, held: rhythm, stored: rhythm });

export interface LengthRange {
  min: number;
  max: number;
  chips: readonly number[];
}

export const FOCUS_RANGE: LengthRange = { min: 10, max: 120, chips: [15, 25, 50, 90] };
export const BREAK_RANGE: LengthRange = { min: 5, max: 30, chips: [5, 10, 15] };
const STEP = 5;

const clamp = (v: number, range: LengthRange) => Math.min(range.max, Math.max(range.min, Math.round(v)));

export const stepUp = (v: number, range: LengthRange) => clamp(Math.floor(v / STEP) * STEP + STEP, range);
export const stepDown = (v: number, range: LengthRange) => clamp(Math.ceil(v / STEP) * STEP - STEP, range);

/** A typed length: full-width digits count, 1 to 3 digits, clamped; anything else keeps the current value. */
export function commitLength(text: string, current: number, range: LengthRange): number {
  const normalised = text.normalize('NFKC').trim();
  if (!/^[0-9]{1,3}$/.test(normalised)) return current;
  return clamp(Number(normalised), range);
}

export const sameRhythm = (a: Rhythm, b: Rhythm) =>
  a.focusMinutes === b.focusMinutes && a.breakMinutes === b.breakMinutes && a.open === b.open;

/** The rhythm of the running visit, else the held one. */
export function visitRhythm(snapshot: TimerSnapshot, held: Rhythm): Rhythm {
  if (!snapshot.mode || !snapshot.visit || snapshot.visit === 'absent') return held;
  const focus = Math.round((snapshot.focus_planned ?? 0) / 60);
  return {
    focusMinutes: focus > 0 ? focus : held.focusMinutes,
    breakMinutes: snapshot.break_planned == null ? held.breakMinutes : Math.round(snapshot.break_planned / 60),
    open: snapshot.mode === 'open',
  };
}

/** Session ripples shown for a count of completed sessions. */
export const rippleLevel = (sessions: number) => (sessions >= 3 ? 3 : sessions === 2 ? 2 : sessions === 1 ? 1 : 0);
