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
 * the in-browser timer only the first five.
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
}

export const RHYTHM_MODES = ['open', 'fixed'] as const;
export type RhythmMode = (typeof RHYTHM_MODES)[number];

export interface RhythmOptions {
  breakMinutes: number;
  open: boolean;
}

export interface TimerPort {
  poll(): Promise<TimerSnapshot>;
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

export interface SurfacePort {
  /** True when the panel took the surface; false on failure or supersession. Never rejects. */
  setSurface(surface: WidgetSurface, height?: number): Promise<boolean>;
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
  emote?: ReceivedEmote;
}

export interface FieldCue {
  kind: 'stretch';
  sequence: number;
}

export interface FieldState {
  focusGeneration?: number | null;
  focusSequence?: number | null;
  presenceRevision?: number;
  presenceGeneration?: number;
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

export interface AnalyticsEvent {
  eventName: string;
  properties: Record<string, string | number | boolean>;
}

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
