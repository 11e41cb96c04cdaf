// The capsule window's one holder of what its cards share: whether the
// start-up reads are done, the view, the status line, the onboarding, the
// usage-measurement status, the settings, the rhythm, today's numbers, the app
// version and whether an issue report runs. The concern hooks read it and
// dispatch to it themselves, so none of them hands its setters or its state to
// another; every transition is a named event here.
import type { FieldCue } from '../ports/types';
import { clampVolume } from '../audio/volume';
import { INITIAL_VIEW_STATE, viewReducer, type ViewEvent, type ViewState } from './machine';
import {
  INITIAL_MEASUREMENT,
  isMeasurementEvent,
  measurementReducer,
  type MeasurementEvent,
  type MeasurementState,
} from './measurementState';
import {
  INITIAL_ONBOARDING,
  isOnboardingEvent,
  onboardingReducer,
  replayedOnboarding,
  type OnboardingEvent,
  type OnboardingState,
} from './onboardingState';
import { rhythmRecord, type Rhythm, type RhythmRecord } from './rhythm';
import { DEFAULT_SETTINGS, type ReadSettings, type SettingsValues } from './settings';

/** Today's completed sessions and focused minutes. */
export interface TodayNumbers {
  sessions: number;
  minutes: number;
}

export const NO_TODAY: TodayNumbers = { sessions: 0, minutes: 0 };

export interface CapsuleState {
  /** The settings and today's numbers are read, or could not be. */
  loaded: boolean;
  viewState: ViewState;
  /** The line under the card: an action that did not complete, a deletion's outcome. */
  statusLine: string | null;
  onboarding: OnboardingState;
  /** The usage-measurement status the settings and the onboarding show, and its exclusive change. */
  measurement: MeasurementState;
  settings: SettingsValues;
  rhythm: RhythmRecord;
  today: TodayNumbers;
  /** The app's version, once the shell told it. */
  version: string | null;
  /** This window's companion stretches: a focus ended (published to the field). */
  selfCue: FieldCue | null;
  /** An issue report runs (one at a time, whether or not the settings stay open). */
  reporting: boolean;
}

export const INITIAL_CAPSULE_STATE: CapsuleState = {
  loaded: false,
  viewState: INITIAL_VIEW_STATE,
  statusLine: null,
  onboarding: INITIAL_ONBOARDING,
  measurement: INITIAL_MEASUREMENT,
  settings: DEFAULT_SETTINGS,
  rhythm: rhythmRecord(),
  today: NO_TODAY,
  version: null,
  selfCue: null,
  reporting: false,
};

/** One setting changed to a value; volumes are clamped. */
export type SettingChange = {
  [K in keyof SettingsValues]: { type: 'settingChanged'; key: K; value: SettingsValues[K] };
}[keyof SettingsValues];

export type CapsuleEvent =
  | ViewEvent
  | OnboardingEvent
  | MeasurementEvent
  | SettingChange
  /** Null clears the line. */
  | { type: 'status'; line: string | null }
  /** The start-up reads answered (before `loaded`): their values and today's numbers. */
  | { type: 'settingsRead'; read: Omit<ReadSettings, 'onboardingDone'>; today: TodayNumbers }
  | { type: 'todayRead'; today: TodayNumbers }
  | { type: 'versionRead'; version: string }
  /** A fresh focus started with this rhythm: it becomes the chosen and the held one. */
  | { type: 'rhythmChosen'; rhythm: Rhythm }
  /** The rhythm's write answered: it is the stored one now, or (null) none is known. */
  | { type: 'rhythmStored'; rhythm: Rhythm | null }
  | { type: 'stretchCued'; sequence: number }
  | { type: 'reporting'; running: boolean };

// The view events that also move the onboarding.
function onboardingAfter(state: CapsuleState, event: ViewEvent): OnboardingState {
  switch (event.type) {
    case 'loaded':
      // Done before: the consent is no longer asked for.
      return event.onboardingDone ? { ...state.onboarding, consentRequired: false } : state.onboarding;
    case 'replayOnboarding':
      // From the settings only, as the view moves.
      return state.viewState.view === 'settings' ? replayedOnboarding(state.onboarding) : state.onboarding;
    case 'deletedAll':
      return INITIAL_ONBOARDING;
    default:
      return state.onboarding;
  }
}

// A new view; pages left are reported again when they next show.
function withView(state: CapsuleState, viewState: ViewState, onboarding: OnboardingState): CapsuleState {
  const left = viewState.view !== 'onboarding' && onboarding.reportedStep !== null;
  const next = left ? { ...onboarding, reportedStep: null } : onboarding;
  if (viewState === state.viewState && next === state.onboarding) return state;
  return { ...state, viewState, onboarding: next };
}

const isVolume = (key: keyof SettingsValues) => key === 'ambientVolume' || key === 'chimeVolume';

function settingChanged(state: CapsuleState, { key, value }: SettingChange): CapsuleState {
  const held = isVolume(key) ? clampVolume(value as number) : value;
  if (state.settings[key] === held) return state;
  return { ...state, settings: { ...state.settings, [key]: held } };
}

export function capsuleReducer(state: CapsuleState, event: CapsuleEvent): CapsuleState {
  if (isOnboardingEvent(event)) {
    const onboarding = onboardingReducer(state.onboarding, event);
    const closes = event.type === 'completed' || event.type === 'replayDone';
    return withView(state, closes ? viewReducer(state.viewState, { type: 'onboardingFinished' }) : state.viewState, onboarding);
  }
  if (isMeasurementEvent(event)) {
    const measurement = measurementReducer(state.measurement, event);
    return measurement === state.measurement ? state : { ...state, measurement };
  }
  switch (event.type) {
    case 'status':
      return event.line === state.statusLine ? state : { ...state, statusLine: event.line };
    case 'settingChanged':
      return settingChanged(state, event);
    case 'settingsRead':
      return { ...state, settings: event.read.values, rhythm: rhythmRecord(event.read.rhythm), today: event.today };
    case 'todayRead':
      return { ...state, today: event.today };
    case 'versionRead':
      return event.version === state.version ? state : { ...state, version: event.version };
    case 'rhythmChosen':
      return { ...state, rhythm: { ...state.rhythm, chosen: event.rhythm, held: event.rhythm } };
    case 'rhythmStored':
      return { ...state, rhythm: { ...state.rhythm, stored: event.rhythm } };
    case 'stretchCued':
      return { ...state, selfCue: { kind: 'stretch', sequence: event.sequence } };
    case 'reporting':
      return event.running === state.reporting ? state : { ...state, reporting: event.running };
    case 'deletedAll':
      // Back to the defaults; nothing is written. The version, the status line
      // and the measurement status (read again by the deletion) stay.
      return {
        ...withView(state, viewReducer(state.viewState, event), INITIAL_ONBOARDING),
        settings: DEFAULT_SETTINGS,
        rhythm: rhythmRecord(),
        today: NO_TODAY,
      };
    default: {
      const moved = withView(state, viewReducer(state.viewState, event), onboardingAfter(state, event));
      const loaded = state.loaded || event.type === 'loaded';
      return loaded === moved.loaded ? moved : { ...moved, loaded };
    }
  }
}

export interface CapsuleStore {
  get(): CapsuleState;
  dispatch(event: CapsuleEvent): void;
  /** The listener reads `get()`; a dispatch from within a listener is seen by every listener. */
  subscribe(listener: () => void): () => void;
}

export function createCapsuleStore(initial: CapsuleState = INITIAL_CAPSULE_STATE): CapsuleStore {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    dispatch(event) {
      const next = capsuleReducer(state, event);
      if (next === state) return;
      state = next;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
}
