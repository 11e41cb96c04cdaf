// Records exchanged with the native side and the ports the views use.

export const TIMER_STATES = ['idle', 'running', 'paused', 'ended'] as const;
export type TimerState = (typeof TIMER_STATES)[number];
export const VISIT_PHASES = ['absent', 'focusing', 'resting', 'awaiting_choice'] as const;
export type VisitPhase = (typeof VISIT_PHASES)[number];
export const OUTCOME_REASONS = ['manual', 'elapsed', 'pause_timeout'] as const;
export type OutcomeReason = (typeof OUTCOME_REASONS)[number];
export const ENTRY_SURFACES = ['onboarding', 'waiting_card', 'break_continue'] as const;
export type EntrySurface = (typeof ENTRY_SURFACES)[number];

export interface SessionOutcome {
  reason: OutcomeReason;
  focused: number;
  completed: boolean;
}

export const AWAITING_REASONS = ['focus_elapsed', 'focus_split', 'break_elapsed'] as const;
export type AwaitingReason = (typeof AWAITING_REASONS)[number];

export interface AwaitingInfo {
  reason: AwaitingReason;
  since: number;
  focused: number;
}

export const END_KINDS = ['focus', 'break'] as const;
export type EndKind = (typeof END_KINDS)[number];

export interface EndNotice {
  id: number;
  kind: EndKind;
  audible: boolean;
  age: number;
}

/**
 * Timer snapshot as the page holds it. Native snapshots carry every member;
 * the in-browser timer leaves out the rhythm (mode, focus_planned, break_planned).
 */
export interface TimerSnapshot {
  state: TimerState;
  planned: number;
  remaining: number;
  focused: number;
  outcome: SessionOutcome | null;
  visit?: VisitPhase | null;
  generation?: number | null;
  focus_sequence?: number | null;
  revision?: number | null;
  mode?: RhythmMode | null;
  focus_planned?: number | null;
  break_planned?: number | null;
  awaiting?: AwaitingInfo | null;
  end_notice?: EndNotice | null;
  /** Set on the snapshot returned for a refused `timer_start`. */
  rejected?: true;
  /**
   * Only from the in-browser timer, once, on the snapshot whose visit a
   * timed-out pause ended: the page tells the user itself.
   */
  pause_timed_out?: true;
}

export const RHYTHM_MODES = ['open', 'fixed'] as const;
export type RhythmMode = (typeof RHYTHM_MODES)[number];

export interface RhythmOptions {
  breakMinutes: number;
  open: boolean;
}

export interface TimerPort {
  poll(): Promise<TimerSnapshot>;
  /** A refused start answers the timer's snapshot marked `rejected`; one past its bound rejects with `NoAnswer`. */
  start(
    minutes: number,
    recordSession?: boolean,
    generation?: number,
    entrySurface?: EntrySurface,
    rhythm?: RhythmOptions,
  ): Promise<TimerSnapshot>;
  pause(generation?: number): Promise<TimerSnapshot>;
  resume(generation?: number): Promise<TimerSnapshot>;
  end(generation?: number): Promise<TimerSnapshot>;
  split(generation: number): Promise<TimerSnapshot>;
  subscribe(listener: (snapshot: TimerSnapshot) => void): Promise<() => void>;
}

export const CHARACTER_IDS = [
  'cat-tabby',
  'cat-tuxedo',
  'cat-calico',
  'dog-shiba',
  'dog-corgi',
  'dog-blacktan',
  'bird-sparrow',
  'bird-chick',
  'bird-white',
  'rabbit',
] as const;
export type CharacterId = (typeof CHARACTER_IDS)[number];

export const EMOTE_KINDS = ['dots', 'zz', 'fuu', 'note', 'kira'] as const;
export type EmoteKind = (typeof EMOTE_KINDS)[number];

export const PRESENCE_CONNECTIONS = ['connected', 'connecting', 'reconnecting', 'offline'] as const;
export type PresenceConnection = (typeof PRESENCE_CONNECTIONS)[number];
export const PRESENCE_FAILURES = [
  'capacity_reached',
  'network_unavailable',
  'credential_unavailable',
  'rate_limited',
  'service_unavailable',
] as const;
export type PresenceFailure = (typeof PRESENCE_FAILURES)[number];
export const PRESENCE_STATES = ['focus', 'rest'] as const;
export type PresenceState = (typeof PRESENCE_STATES)[number];

export interface ReceivedEmote {
  kind: EmoteKind;
  sequence: number;
  slot: number;
}

export interface PresenceMember {
  slot: number;
  resting: boolean;
  stale: boolean;
  character: CharacterId;
}

export interface PresenceSnapshot {
  connectionFailure?: PresenceFailure;
  connectionRetryable?: boolean;
  measurementRevision?: number;
  visitGeneration?: number;
  connection: PresenceConnection;
  visibleCount: number;
  members: PresenceMember[];
  receivedEmote: ReceivedEmote | null;
}

export interface PresencePort {
  snapshot(): PresenceSnapshot;
  /** Calls the listener at once with the held snapshot; returns the unsubscribe function. */
  subscribe(listener: (snapshot: PresenceSnapshot) => void): () => void;
  /** Present only inside the desktop shell. */
  retryConnection?(): Promise<boolean>;
  summary(): Promise<boolean>;
  sendEmote(kind: EmoteKind): void;
  changeState(state: PresenceState): void;
}

export const WIDGET_SURFACES = ['capsule', 'card'] as const;
export type WidgetSurface = (typeof WIDGET_SURFACES)[number];

/** A part of the window the page shows: window pixels from the top-left, and its corner radius. */
export interface ShapeRect {
  x: number;
  y: number;
  w: number;
  h: number;
  r: number;
}

export interface SurfacePort {
  /** True when the panel took the surface; false on failure or supersession. Never rejects. */
  setSurface(surface: WidgetSurface, height?: number): Promise<boolean>;
  /**
   * Tells the shell which parts the page shows now. True when the window is cut to them (no
   * compositor: the page then paints no see-through pixel inside them), false when it is whole,
   * null when the report failed. Never rejects.
   */
  reportShape?(rects: ShapeRect[]): Promise<boolean | null>;
  onRemeasureRequested?(callback: () => void): Promise<() => void>;
}

export const FIELD_VIEWS = ['onboarding', 'idle', 'focus', 'breaking', 'breakPrompt', 'settings'] as const;
export type FieldView = (typeof FIELD_VIEWS)[number];
export const STRENGTHS = ['normal', 'weak', 'hidden'] as const;
export type Strength = (typeof STRENGTHS)[number];

export interface EmoteRef {
  kind: EmoteKind;
  sequence: number;
}

export interface FieldMember {
  slot: number;
  resting: boolean;
  stale: boolean;
  character: string;
  emote?: ReceivedEmote | null;
}

export interface FieldCue {
  kind: 'stretch';
  sequence: number;
}

export interface FieldState {
  focusGeneration?: number | null;
  focusSequence?: number | null;
  presenceRevision?: number | null;
  presenceGeneration?: number | null;
  view: FieldView;
  paused: boolean;
  strength: Strength;
  members: FieldMember[];
  selfEmote: EmoteRef | null;
  selfCharacter: string;
  selfCue?: FieldCue | null;
}

export interface FieldPort {
  snapshot(): FieldState;
  publish(state: FieldState): void;
  /** Calls the listener at once with the held state; resolves with the unlisten function. */
  subscribe(listener: (state: FieldState) => void): Promise<() => void>;
}

export interface DailyStats {
  date: string;
  completedSessions: number;
  focusedMinutes: number;
}

export interface TodayStats {
  completedSessions: number;
  focusedMinutes: number;
  recentDays: DailyStats[];
}

export interface MonthStats {
  days: DailyStats[];
  totalSessions: number;
  totalMinutes: number;
}

// The analytics events the page records: each name with its properties. A
// name or property the shell does not know does not type-check.
export const LAUNCH_SOURCES = ['direct'] as const;
export const ONBOARDING_STEPS = ['one', 'two', 'three'] as const;
export const DURATION_BUCKETS = ['under_one_minute', 'one_to_three_minutes', 'over_three_minutes'] as const;
export const PRESENCE_BANDS = ['zero', 'one_to_three', 'four_to_seven'] as const;
export type PresenceBand = OneOf<typeof PRESENCE_BANDS>;
export const presenceBand = (visible: number): PresenceBand => (visible <= 0 ? 'zero' : visible <= 3 ? 'one_to_three' : 'four_to_seven');
export const START_TRIGGERS = ['manual', 'automatic', 'unknown'] as const;
export const ELAPSED_BUCKETS = ['under_five_minutes', 'five_to_nineteen_minutes', 'twenty_plus_minutes'] as const;
export const REASON_CATEGORIES = ['user_stop', 'pause_timeout', 'app_exit', 'system_sleep', 'crash_recovery', 'unknown'] as const;
export const ERROR_CODES = ['local_store_unavailable', 'presence_unavailable', 'timer_unavailable'] as const;
export const ERROR_SURFACES = ['startup', 'session', 'settings', 'presence'] as const;
export const LATENCY_BUCKETS = ['under_one_second', 'one_to_five_seconds', 'over_five_seconds', 'unknown'] as const;
export const COUNT_BUCKETS = ['one_to_three', 'four_to_seven'] as const;
/** The sounds an event names: the ambient bed and the chime without their "off" value. */
export const AMBIENT_SOUND_KINDS = ['rain', 'night'] as const;
export const END_CHIME_KINDS = ['wood', 'bell'] as const;
export type BedSound = (typeof AMBIENT_SOUND_KINDS)[number];
export type ChimeVoice = (typeof END_CHIME_KINDS)[number];

type OneOf<T extends readonly string[]> = T[number];

export interface AnalyticsProperties {
  app_opened: { launchSource: OneOf<typeof LAUNCH_SOURCES> };
  onboarding_viewed: { step: OneOf<typeof ONBOARDING_STEPS> };
  onboarding_completed: { durationBucket: OneOf<typeof DURATION_BUCKETS> };
  session_started: {
    plannedMinutes: number;
    presenceBand: OneOf<typeof PRESENCE_BANDS>;
    entrySurface: EntrySurface;
    startTrigger: OneOf<typeof START_TRIGGERS>;
  };
  session_completed: { elapsedMinutes: number; presenceSeen: boolean };
  session_abandoned: { elapsedBucket: OneOf<typeof ELAPSED_BUCKETS>; reasonCategory: OneOf<typeof REASON_CATEGORIES> };
  break_started: { plannedMinutes: number };
  presence_visibility_changed: { mode: Strength };
  error_observed: { errorCode: OneOf<typeof ERROR_CODES>; surface: OneOf<typeof ERROR_SURFACES> };
  presence_connected: { latencyBucket: OneOf<typeof LATENCY_BUCKETS> };
  presence_band_changed: { previousBand: OneOf<typeof PRESENCE_BANDS>; newBand: OneOf<typeof PRESENCE_BANDS> };
  real_presence_seen: { secondsFromStart: number; countBucket: OneOf<typeof COUNT_BUCKETS> };
  ambient_sound_enabled: { sound: OneOf<typeof AMBIENT_SOUND_KINDS> };
  ambient_sound_disabled: { sound: OneOf<typeof AMBIENT_SOUND_KINDS> };
  end_chime_enabled: { sound: OneOf<typeof END_CHIME_KINDS> };
  end_chime_disabled: { sound: OneOf<typeof END_CHIME_KINDS> };
}

export type AnalyticsEventName = keyof AnalyticsProperties;
export type AnalyticsEvent = {
  [N in AnalyticsEventName]: { eventName: N; properties: AnalyticsProperties[N] };
}[AnalyticsEventName];

/** Each event's property names, for the wire check (an event missing here does not compile). */
export const ANALYTICS_EVENT_PROPERTIES: { [N in AnalyticsEventName]: readonly (keyof AnalyticsProperties[N])[] } = {
  app_opened: ['launchSource'],
  onboarding_viewed: ['step'],
  onboarding_completed: ['durationBucket'],
  session_started: ['plannedMinutes', 'presenceBand', 'entrySurface', 'startTrigger'],
  session_completed: ['elapsedMinutes', 'presenceSeen'],
  session_abandoned: ['elapsedBucket', 'reasonCategory'],
  break_started: ['plannedMinutes'],
  presence_visibility_changed: ['mode'],
  error_observed: ['errorCode', 'surface'],
  presence_connected: ['latencyBucket'],
  presence_band_changed: ['previousBand', 'newBand'],
  real_presence_seen: ['secondsFromStart', 'countBucket'],
  ambient_sound_enabled: ['sound'],
  ambient_sound_disabled: ['sound'],
  end_chime_enabled: ['sound'],
  end_chime_disabled: ['sound'],
};

export interface StorePort {
  getSetting(key: string): Promise<string | null>;
  setSetting(key: string, value: string): Promise<void>;
  todayStats(): Promise<TodayStats>;
  monthStats(year: number, month: number): Promise<MonthStats>;
  deleteAll(): Promise<void>;
  /** Absent outside the desktop shell. */
  recordEvent?(event: AnalyticsEvent): Promise<void>;
}

export const DELETION_STATUSES = ['none', 'pending', 'complete', 'expired'] as const;
export type DeletionStatus = (typeof DELETION_STATUSES)[number];

export interface MeasurementStatus {
  available: boolean;
  enabled: boolean;
  deletionStatus: DeletionStatus;
  pendingDeletionCount: number;
}

export interface MeasurementPort {
  status(): Promise<MeasurementStatus>;
  setEnabled(enabled: boolean): Promise<MeasurementStatus>;
}

export interface ViewStamp {
  focusGeneration: number;
  focusSequence: number;
  presenceRevision: number;
}

export interface DisplayChallenge {
  request: number;
  focusGeneration: number;
  focusSequence: number;
  displayEpoch: number;
  presenceRevision: number;
}

export const DISPLAY_STATES = ['drawn_normal', 'drawn_weak', 'empty', 'hidden', 'paused', 'unready', 'cancelled'] as const;
export type DisplayState = (typeof DISPLAY_STATES)[number];

export interface DisplayMeasurementPort {
  challenge(request: ViewStamp): Promise<DisplayChallenge | null>;
  receipt(challenge: DisplayChallenge, state: DisplayState): Promise<void>;
}

export interface ShareRecord {
  kind: 'today';
  completedSessions: number;
  focusedMinutes: number;
}

export interface ShareResult {
  image: 'copied' | 'saved';
  savedName: string | null;
  browserOpened: boolean;
}

export type HistoryEntrySurface = 'capsule_dots';

export interface PointerPosition {
  x: number;
  y: number;
}

export interface UiCommands {
  shareImage?(record: ShareRecord, png: Uint8Array): Promise<ShareResult>;
  beginWindowDrag?(): Promise<void>;
  /**
   * A text field took the user's press (true) or was left (false): the window
   * holds the keyboard in between; it never takes it otherwise.
   */
  setTextInputFocus?(focused: boolean): Promise<void>;
  /** Returns at once; the application is on its way out. */
  quitApp?(): void;
  /** "sent" when delivered, "exported" when written to the Desktop instead. */
  reportIssue?(): Promise<string>;
  openFeedbackWindow(): Promise<void>;
  openPrivacyPolicy?(): Promise<void>;
  openHistoryWindow(entrySurface: HistoryEntrySurface): Promise<void>;
  sendFeedback?(message: string): Promise<void>;
  /** Null when the version cannot be read. */
  appVersion?(): Promise<string | null>;
  onOpenSettings(callback: () => void): Promise<() => void>;
  onPointerOver(callback: (over: boolean) => void): Promise<() => void>;
  onPointerMove(callback: (position: PointerPosition) => void): Promise<() => void>;
  /**
   * A text field's press found no way to the keyboard (the window manager
   * and the window system both refused it): the keys still go to the user's
   * other window. Only a shell that lends the keyboard has it.
   */
  onKeyboardRefused?(callback: () => void): Promise<() => void>;
}

export interface DesktopPorts {
  timer: TimerPort;
  presence: PresencePort;
  surface: SurfacePort;
  field: FieldPort;
  store: StorePort;
  measurement: MeasurementPort;
  displayMeasurement?: DisplayMeasurementPort;
  uiCommands: UiCommands;
}
