// The usage-measurement status as the capsule store holds it, and its
// transitions: status reads numbered so a late answer is dropped, and one
// exclusive change (a consent or a deletion) at a time, which owns its reads.
import type { MeasurementStatus } from '../ports/types';
import { consentTexts, measurementTexts } from '../texts';
import type { MeasurementView } from './measurement';

/** The exclusive changes: the consent (the switch or the onboarding's choice) and the deletion. */
export type MeasurementChange = 'consent' | 'delete';

export interface MeasurementState extends Omit<MeasurementView, 'hasPort'> {
  /** The exclusive change running, or null. */
  change: MeasurementChange | null;
  /** The number of the status read last asked for; an answer to another is dropped. */
  asked: number;
}

export const INITIAL_MEASUREMENT: MeasurementState = {
  status: null,
  error: null,
  loading: false,
  busy: false,
  deleting: false,
  change: null,
  asked: 0,
};

export type MeasurementEvent =
  /** A status read starts; its number is the state's `asked` after this event. */
  | { type: 'measurementAsked' }
  /** The status read numbered `asked` answered. */
  | { type: 'measurementRead'; asked: number; status: MeasurementStatus }
  | { type: 'measurementUnreadable'; asked: number }
  /** The settings or the pages left: a late answer is dropped, unless a change runs (it owns its read). */
  | { type: 'measurementLeft' }
  /** An exclusive change starts (refused while another runs): pending reads are dropped; a deletion shows. */
  | { type: 'measurementClaimed'; change: MeasurementChange }
  /** The settings' switch starts the consent's change. */
  | { type: 'measurementSwitching' }
  /** The consent's change answered with the status now held. */
  | { type: 'measurementChanged'; status: MeasurementStatus }
  /** The switch's change failed. */
  | { type: 'measurementChangeFailed' }
  /** The onboarding's choice did not complete. */
  | { type: 'measurementChoiceIncomplete' }
  /** The exclusive change ended, either way. */
  | { type: 'measurementReleased' };

// Every measurement event by name: the compiler holds this to the union.
const MEASUREMENT_EVENT_TYPES: Record<MeasurementEvent['type'], true> = {
  measurementAsked: true,
  measurementRead: true,
  measurementUnreadable: true,
  measurementLeft: true,
  measurementClaimed: true,
  measurementSwitching: true,
  measurementChanged: true,
  measurementChangeFailed: true,
  measurementChoiceIncomplete: true,
  measurementReleased: true,
};

/** Whether `event` is one of the measurement's own. */
export const isMeasurementEvent = (event: { type: string }): event is MeasurementEvent =>
  Object.hasOwn(MEASUREMENT_EVENT_TYPES, event.type);

// A change starts: reads asked before it are dropped.
const claimed = (state: MeasurementState, change: MeasurementChange): MeasurementState => ({
  ...state,
  change,
  asked: state.asked + 1,
  loading: false,
  deleting: change === 'delete',
});

export function measurementReducer(state: MeasurementState, event: MeasurementEvent): MeasurementState {
  switch (event.type) {
    case 'measurementAsked':
      return { ...state, asked: state.asked + 1, loading: true };
    case 'measurementRead':
      return event.asked === state.asked ? { ...state, status: event.status, error: null, loading: false } : state;
    case 'measurementUnreadable':
      return event.asked === state.asked ? { ...state, error: measurementTexts.statusError, loading: false } : state;
    case 'measurementLeft':
      return state.change ? state : { ...state, asked: state.asked + 1, loading: false };
    case 'measurementClaimed':
      return state.change ? state : claimed(state, event.change);
    case 'measurementSwitching':
      return state.change ? state : { ...claimed(state, 'consent'), busy: true, error: null };
    case 'measurementChanged':
      return { ...state, status: event.status, error: null };
    case 'measurementChangeFailed':
      return { ...state, error: measurementTexts.changeError };
    case 'measurementChoiceIncomplete':
      return { ...state, error: consentTexts.saveIncomplete };
    case 'measurementReleased':
      return state.change ? { ...state, change: null, busy: false, deleting: false } : state;
  }
}
