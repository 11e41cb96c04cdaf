// Shape checks for what arrives from the native side. Anything that does not
// match the record the views rely on is dropped by the ports.
import {
  AWAITING_REASONS as AWAIT_REASONS,
  EMOTE_KINDS,
  END_KINDS,
  FIELD_VIEWS,
  OUTCOME_REASONS as REASONS,
  PRESENCE_CONNECTIONS as CONNECTIONS,
  PRESENCE_FAILURES as FAILURES,
  RHYTHM_MODES as MODES,
  STRENGTHS,
  TIMER_STATES,
  VISIT_PHASES as VISITS,
  type CharacterId,
  type FieldState,
  type PointerPosition,
  type PresenceMember,
  type PresenceSnapshot,
  type TimerSnapshot,
} from './types';

type Json = Record<string, unknown>;

const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);
const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isInteger = (v: unknown): v is number => Number.isSafeInteger(v);
const isAbsent = (v: unknown) => v === undefined || v === null;
const oneOf = <T extends string>(values: readonly T[], v: unknown): v is T =>
  typeof v === 'string' && (values as readonly string[]).includes(v);

const optional = (v: unknown, check: (v: unknown) => boolean) => isAbsent(v) || check(v);

function isOutcome(v: unknown): boolean {
  return isObject(v) && oneOf(REASONS, v.reason) && isFiniteNumber(v.focused) && typeof v.completed === 'boolean';
}

function isAwaiting(v: unknown): boolean {
  return isObject(v) && oneOf(AWAIT_REASONS, v.reason) && isFiniteNumber(v.since) && isFiniteNumber(v.focused);
}

function isEndNotice(v: unknown): boolean {
  return isObject(v) && isInteger(v.id) && oneOf(END_KINDS, v.kind) && typeof v.audible === 'boolean' && isFiniteNumber(v.age);
}

/** A timer snapshot (`TimerSnapshotDto`), or null when it is malformed. */
export function parseTimerSnapshot(v: unknown): TimerSnapshot | null {
  if (!isObject(v)) return null;
  const ok =
    oneOf(TIMER_STATES, v.state) &&
    isFiniteNumber(v.planned) &&
    isFiniteNumber(v.remaining) &&
    isFiniteNumber(v.focused) &&
    optional(v.outcome, isOutcome) &&
    optional(v.visit, (x) => oneOf(VISITS, x)) &&
    optional(v.generation, isInteger) &&
    optional(v.focus_sequence, isInteger) &&
    optional(v.revision, isInteger) &&
    optional(v.mode, (x) => oneOf(MODES, x)) &&
    optional(v.focus_planned, isFiniteNumber) &&
    optional(v.break_planned, isFiniteNumber) &&
    optional(v.awaiting, isAwaiting) &&
    optional(v.end_notice, isEndNotice);
  if (!ok) return null;
  const snapshot = { ...v } as unknown as TimerSnapshot;
  if (snapshot.outcome === undefined) snapshot.outcome = null;
  // The in-browser timer's own mark; the shell's snapshots never carry it.
  delete snapshot.pause_timed_out;
  return snapshot;
}

/** Companions for presence members, chosen by slot modulo 7. */
const SLOT_CHARACTERS: readonly CharacterId[] = [
  'dog-shiba',
  'cat-tuxedo',
  'bird-sparrow',
  'rabbit',
  'dog-corgi',
  'cat-calico',
  'bird-white',
];

export function characterForSlot(slot: number): CharacterId {
  return SLOT_CHARACTERS[slot % 7] ?? 'dog-shiba';
}

/** A presence snapshot (`DriverSnapshot`) with `character` added to each member, or null. */
export function parsePresenceSnapshot(v: unknown): PresenceSnapshot | null {
  if (!isObject(v)) return null;
  if (!oneOf(CONNECTIONS, v.connection) || !isInteger(v.visibleCount) || !Array.isArray(v.members)) return null;
  if (v.connectionFailure !== undefined && !oneOf(FAILURES, v.connectionFailure)) return null;
  if (v.connectionRetryable !== undefined && typeof v.connectionRetryable !== 'boolean') return null;
  if (v.measurementRevision !== undefined && !isInteger(v.measurementRevision)) return null;
  if (v.visitGeneration !== undefined && !isInteger(v.visitGeneration)) return null;
  const received = v.receivedEmote;
  if (
    !isAbsent(received) &&
    !(isObject(received) && oneOf(EMOTE_KINDS, received.kind) && isInteger(received.sequence) && isInteger(received.slot))
  ) {
    return null;
  }
  const members: PresenceMember[] = [];
  for (const m of v.members) {
    if (!isObject(m) || !isInteger(m.slot) || typeof m.resting !== 'boolean' || typeof m.stale !== 'boolean') {
      return null;
    }
    members.push({ ...m, slot: m.slot, resting: m.resting, stale: m.stale, character: characterForSlot(m.slot) });
  }
  return { ...v, members, receivedEmote: (received ?? null) as PresenceSnapshot['receivedEmote'] } as PresenceSnapshot;
}

function isEmoteRef(v: unknown): boolean {
  return isObject(v) && oneOf(EMOTE_KINDS, v.kind) && isInteger(v.sequence);
}

function isFieldMember(v: unknown): boolean {
  return (
    isObject(v) &&
    isInteger(v.slot) &&
    typeof v.resting === 'boolean' &&
    typeof v.stale === 'boolean' &&
    typeof v.character === 'string' &&
    (v.emote === undefined || isEmoteRef(v.emote))
  );
}

/** A relayed `FieldState`, or null when it is not one. */
export function parseFieldState(v: unknown): FieldState | null {
  if (!isObject(v)) return null;
  const ok =
    oneOf(FIELD_VIEWS, v.view) &&
    typeof v.paused === 'boolean' &&
    oneOf(STRENGTHS, v.strength) &&
    Array.isArray(v.members) &&
    v.members.every(isFieldMember) &&
    optional(v.selfEmote, isEmoteRef) &&
    typeof v.selfCharacter === 'string' &&
    optional(v.selfCue, (c) => isObject(c) && c.kind === 'stretch' && isInteger(c.sequence)) &&
    optional(v.focusGeneration, isInteger) &&
    optional(v.focusSequence, isInteger) &&
    (v.presenceRevision === undefined || isInteger(v.presenceRevision)) &&
    (v.presenceGeneration === undefined || isInteger(v.presenceGeneration));
  return ok ? (v as unknown as FieldState) : null;
}

export function isPointerPosition(v: unknown): v is PointerPosition {
  return isObject(v) && isFiniteNumber(v.x) && isFiniteNumber(v.y);
}
