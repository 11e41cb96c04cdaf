// The first-run pages and the measurement consent as the capsule store holds
// them, and their transitions: each step the flow takes is one named event.
export type OnboardingStep = 0 | 1 | 2;

export interface OnboardingState {
  page: OnboardingStep;
  consentRequired: boolean;
  consentShown: boolean;
  choiceSaved: boolean;
  canDefer: boolean;
  error: string | null;
  busy: boolean;
  replay: boolean;
  privacyPending: boolean;
  privacyError: boolean;
  /** The page last reported as viewed while the pages show; null once they are left. */
  reportedStep: OnboardingStep | null;
}

export const INITIAL_ONBOARDING: OnboardingState = {
  page: 0,
  consentRequired: true,
  consentShown: false,
  choiceSaved: false,
  canDefer: false,
  error: null,
  busy: false,
  replay: false,
  privacyPending: false,
  privacyError: false,
  reportedStep: null,
};

export type OnboardingEvent =
  /** The pages' "next" button; the last page stays. */
  | { type: 'onboardingNext' }
  /** The page was reported as viewed. */
  | { type: 'pageShown'; step: OnboardingStep }
  /** Completing needs a measurement choice first. */
  | { type: 'consentShown' }
  /** The completion's write runs. */
  | { type: 'completing' }
  /** The measurement choice runs; deferring is no longer offered meanwhile. */
  | { type: 'choosing' }
  | { type: 'choiceSaved' }
  /** A write or a choice did not complete; a failed choice says whether it may be deferred. */
  | { type: 'failed'; error: string; canDefer?: boolean }
  /** The completion or the choice answered, either way. */
  | { type: 'settled' }
  /** Written as done: the consent is no longer asked for, and the pages close. */
  | { type: 'completed' }
  /** A replay from the settings ends; nothing is written. */
  | { type: 'replayDone' }
  | { type: 'privacyOpening' }
  | { type: 'privacyFailed' }
  | { type: 'privacySettled' };

// Every onboarding event by name: the compiler holds this to the union.
const ONBOARDING_EVENT_TYPES: Record<OnboardingEvent['type'], true> = {
  onboardingNext: true,
  pageShown: true,
  consentShown: true,
  completing: true,
  choosing: true,
  choiceSaved: true,
  failed: true,
  settled: true,
  completed: true,
  replayDone: true,
  privacyOpening: true,
  privacyFailed: true,
  privacySettled: true,
};

/** Whether `event` is one of the onboarding's own. */
export const isOnboardingEvent = (event: { type: string }): event is OnboardingEvent => Object.hasOwn(ONBOARDING_EVENT_TYPES, event.type);

/** The onboarding's own transitions; `completed` and `replayDone` also close the pages (the store moves the view). */
export function onboardingReducer(state: OnboardingState, event: OnboardingEvent): OnboardingState {
  switch (event.type) {
    case 'onboardingNext':
      return { ...state, page: Math.min(2, state.page + 1) as OnboardingStep };
    case 'pageShown':
      return { ...state, reportedStep: event.step };
    case 'consentShown':
      return { ...state, consentShown: true };
    case 'completing':
      return { ...state, busy: true, error: null };
    case 'choosing':
      return { ...state, busy: true, error: null, canDefer: false };
    case 'choiceSaved':
      return { ...state, choiceSaved: true };
    case 'failed':
      return event.canDefer === undefined ? { ...state, error: event.error } : { ...state, error: event.error, canDefer: event.canDefer };
    case 'settled':
      return { ...state, busy: false };
    case 'completed':
      return { ...state, consentRequired: false, consentShown: false };
    case 'replayDone':
      return { ...state, replay: false };
    case 'privacyOpening':
      return { ...state, privacyPending: true, privacyError: false };
    case 'privacyFailed':
      return { ...state, privacyError: true };
    case 'privacySettled':
      return { ...state, privacyPending: false };
  }
}

/** The replay from the settings: the pages from the start, the saved choice kept. */
export const replayedOnboarding = (state: OnboardingState): OnboardingState => ({
  ...state,
  page: 0,
  replay: true,
  consentShown: false,
  error: null,
});
