// The capsule window's one holder of what its cards share: whether the
// start-up reads are done, the view, the status line and the onboarding's
// step. The concern hooks read it and dispatch to it themselves, so none of
// them hands its setters to another.
import { INITIAL_VIEW_STATE, viewReducer, type ViewEvent, type ViewState } from './machine';
import { INITIAL_ONBOARDING, type OnboardingState } from './Onboarding';

export interface CapsuleState {
  /** The settings and today's numbers are read, or could not be. */
  loaded: boolean;
  viewState: ViewState;
  /** The line under the card: an action that did not complete, a deletion's outcome. */
  statusLine: string | null;
  onboarding: OnboardingState;
}

export const INITIAL_CAPSULE_STATE: CapsuleState = {
  loaded: false,
  viewState: INITIAL_VIEW_STATE,
  statusLine: null,
  onboarding: INITIAL_ONBOARDING,
};

export type CapsuleEvent =
  | ViewEvent
  /** Null clears the line. */
  | { type: 'status'; line: string | null }
  | { type: 'onboarding'; patch: Partial<OnboardingState> }
  /** The pages' "next" button; the last page stays. */
  | { type: 'onboardingNext' };

// Where a view event also moves the onboarding.
function onboardingAfter(state: CapsuleState, event: ViewEvent): OnboardingState {
  switch (event.type) {
    case 'loaded':
      // Done before: the consent is no longer asked for.
      return event.onboardingDone ? { ...state.onboarding, consentRequired: false } : state.onboarding;
    case 'replayOnboarding':
      // From the settings only, as the view moves; the pages start over.
      return state.viewState.view === 'settings'
        ? { ...state.onboarding, page: 0, replay: true, consentShown: false, error: null }
        : state.onboarding;
    case 'deletedAll':
      return INITIAL_ONBOARDING;
    default:
      return state.onboarding;
  }
}

export function capsuleReducer(state: CapsuleState, event: CapsuleEvent): CapsuleState {
  switch (event.type) {
    case 'status':
      return event.line === state.statusLine ? state : { ...state, statusLine: event.line };
    case 'onboarding':
      return { ...state, onboarding: { ...state.onboarding, ...event.patch } };
    case 'onboardingNext':
      return { ...state, onboarding: { ...state.onboarding, page: Math.min(2, state.onboarding.page + 1) as 0 | 1 | 2 } };
    default: {
      const viewState = viewReducer(state.viewState, event);
      const onboarding = onboardingAfter(state, event);
      const loaded = state.loaded || event.type === 'loaded';
      if (viewState === state.viewState && onboarding === state.onboarding && loaded === state.loaded) return state;
      return { ...state, loaded, viewState, onboarding };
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
