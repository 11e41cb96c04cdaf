// The payloads that arrive from the native side (and the field state one
// page relays to another), each as one member table: it reads the payload,
// and the wire tests hold it to contract/wire.json. Anything that does not
// fit the record the views rely on is dropped by the ports.
import {
  AWAITING_REASONS as AWAIT_REASONS,
  DELETION_STATUSES,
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
  type DisplayChallenge,
  type FieldState,
  type MeasurementStatus,
  type MonthStats,
  type PointerPosition,
  type PresenceMember,
  type PresenceSnapshot,
  type ShareResult,
  type TimerSnapshot,
  type TodayStats,
} from './types';
import { arrayOf, object, orNull, payload, text, type Payload } from './shapes';

// Members the native side always writes are required: a one-sided rename
// then refuses the snapshot instead of losing the value. Only what it writes
// as null when there is none is optional.
export const TIMER_SNAPSHOT: Payload<TimerSnapshot> = payload(
  object({
    state: text(TIMER_STATES, 'timer_state'),
    planned: 'integer',
    remaining: 'integer',
    focused: 'integer',
    'outcome?': object({ reason: text(REASONS, 'timer_end_reason'), focused: 'integer', completed: 'boolean' }),
    visit: text(VISITS, 'visit_phase'),
    generation: 'integer',
    focus_sequence: 'integer',
    revision: 'integer',
    mode: text(MODES, 'rhythm_mode'),
    focus_planned: 'integer',
    break_planned: 'integer',
    'awaiting?': object({ reason: text(AWAIT_REASONS, 'awaiting_reason'), since: 'integer', focused: 'integer' }),
    'end_notice?': object({ id: 'integer', kind: text(END_KINDS, 'end_notice_kind'), audible: 'boolean', age: 'integer' }),
  }),
  (fitted): TimerSnapshot => ({ ...fitted, outcome: fitted.outcome ?? null }),
);

/** A timer snapshot (`TimerSnapshotDto`), or null when it is malformed. */
export const parseTimerSnapshot = (v: unknown): TimerSnapshot | null => TIMER_SNAPSHOT.read(v);

const RECEIVED_EMOTE = object({ kind: text(EMOTE_KINDS, 'emote_kind'), sequence: 'integer', slot: 'integer' });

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

export const PRESENCE_SNAPSHOT: Payload<PresenceSnapshot> = payload(
  object({
    'connectionFailure?': text(FAILURES, 'presence_failure'),
    'connectionRetryable?': 'boolean',
    measurementRevision: 'integer',
    visitGeneration: 'integer',
    connection: text(CONNECTIONS, 'presence_connection'),
    visibleCount: 'integer',
    members: arrayOf(object({ slot: 'integer', resting: 'boolean', stale: 'boolean' })),
    'receivedEmote?': RECEIVED_EMOTE,
  }),
  (fitted) => {
    const members = (fitted.members as Omit<PresenceMember, 'character'>[]).map((m): PresenceMember => ({
      ...m,
      character: characterForSlot(m.slot),
    }));
    return { ...fitted, members, receivedEmote: fitted.receivedEmote ?? null } as PresenceSnapshot;
  },
);

/** A presence snapshot (`DriverSnapshot`) with `character` added to each member, or null. */
export const parsePresenceSnapshot = (v: unknown): PresenceSnapshot | null => PRESENCE_SNAPSHOT.read(v);

const EMOTE_REF = object({ kind: text(EMOTE_KINDS, 'emote_kind'), sequence: 'integer' });

/** What the capsule relays to the overlay: the shell passes it on unread. */
export const FIELD_STATE: Payload<FieldState> = payload(
  object({
    'focusGeneration?': 'integer',
    'focusSequence?': 'integer',
    'presenceRevision?': 'integer',
    'presenceGeneration?': 'integer',
    view: text(FIELD_VIEWS),
    paused: 'boolean',
    strength: text(STRENGTHS, 'visibility_mode'),
    members: arrayOf(object({ slot: 'integer', resting: 'boolean', stale: 'boolean', character: 'string', 'emote?': RECEIVED_EMOTE })),
    'selfEmote?': EMOTE_REF,
    selfCharacter: 'string',
    'selfCue?': object({ kind: text(['stretch']), sequence: 'integer' }),
  }),
  (fitted): FieldState => ({
    ...fitted,
    selfEmote: fitted.selfEmote ?? null,
  }),
);

/** A relayed `FieldState`, or null when it is not one. */
export const parseFieldState = (v: unknown): FieldState | null => FIELD_STATE.read(v);

export const POINTER_POSITION: Payload<PointerPosition> = payload(object({ x: 'number', y: 'number' }));

export const POINTER_OVER: Payload<boolean> = payload('boolean');

/** The payload of each event the page receives that carries one. */
export const EVENT_PAYLOADS = {
  'timer-snapshot': TIMER_SNAPSHOT,
  'pelorine-presence-state': PRESENCE_SNAPSHOT,
  'pelorine-field-state': FIELD_STATE,
  'pelorine-pointer-over': POINTER_OVER,
  'pelorine-pointer-move': POINTER_POSITION,
} as const;

// ---- command replies

const DAILY_STATS = object({ date: 'string', completedSessions: 'integer', focusedMinutes: 'integer' });

export const TODAY_STATS: Payload<TodayStats> = payload(
  object({ completedSessions: 'integer', focusedMinutes: 'integer', recentDays: arrayOf(DAILY_STATS) }),
);

export const MONTH_STATS: Payload<MonthStats> = payload(
  object({ days: arrayOf(DAILY_STATS), totalSessions: 'integer', totalMinutes: 'integer' }),
);

export const MEASUREMENT_STATUS: Payload<MeasurementStatus> = payload(
  object({
    available: 'boolean',
    enabled: 'boolean',
    deletionStatus: text(DELETION_STATUSES, 'deletion_status'),
    pendingDeletionCount: 'integer',
  }),
);

export const DISPLAY_CHALLENGE_TABLE = object({
  request: 'integer',
  focusGeneration: 'integer',
  focusSequence: 'integer',
  displayEpoch: 'integer',
  presenceRevision: 'integer',
});

export const DISPLAY_CHALLENGE: Payload<DisplayChallenge> = payload(DISPLAY_CHALLENGE_TABLE);

export const SHARE_RESULT: Payload<ShareResult> = payload(
  object({ image: text(['copied', 'saved']), savedName: orNull('string'), browserOpened: 'boolean' }),
);
