// The capsule's view machine, end notices and a start's arguments: pure rules
// that the capsule store (`capsuleStore.ts`) and its hooks apply to each snapshot.
import type { EndNotice, FieldView, TimerSnapshot, VisitPhase } from '../ports/types';

export type CapsuleView = FieldView;

export interface ViewState {
  view: CapsuleView;
  /** The view the settings cover; follows the snapshots while they are open. */
  returnView: CapsuleView;
}

export const INITIAL_VIEW_STATE: ViewState = { view: 'onboarding', returnView: 'idle' };

export type ViewEvent =
  /** The start-up reads answered; `onboardingDone` false also when today's statistics failed. */
  | { type: 'loaded'; onboardingDone: boolean }
  /** A snapshot that carries a visit. */
  | { type: 'snapshot'; visit: VisitPhase }
  | { type: 'started'; kind: 'focus' | 'break' }
  /** An end whose reply has no visit or the visit "absent". */
  | { type: 'ended' }
  | { type: 'openSettings' }
  | { type: 'closeSettings' }
  | { type: 'replayOnboarding' }
  | { type: 'deletedAll' }
  | { type: 'onboardingFinished' };

export function viewForVisit(visit: VisitPhase): CapsuleView {
  switch (visit) {
    case 'focusing':
      return 'focus';
    case 'resting':
      return 'breaking';
    case 'awaiting_choice':
      return 'breakPrompt';
    default:
      return 'idle';
  }
}

/** What the settings cover, else the view itself. */
export const effectiveView = (state: ViewState): CapsuleView => (state.view === 'settings' ? state.returnView : state.view);

// Under the settings the return view takes what the view would have become.
const show = (state: ViewState, view: CapsuleView): ViewState =>
  state.view === 'settings' ? { ...state, returnView: view } : { ...state, view };

export function viewReducer(state: ViewState, event: ViewEvent): ViewState {
  switch (event.type) {
    case 'loaded':
      return { ...state, view: event.onboardingDone ? 'idle' : 'onboarding' };
    case 'snapshot': {
      const mapped = viewForVisit(event.visit);
      if (state.view === 'onboarding' && mapped === 'idle') return state;
      return show(state, mapped);
    }
    case 'started':
      if (state.view !== 'idle' && state.view !== 'breakPrompt') return state;
      return { ...state, view: event.kind === 'break' ? 'breaking' : 'focus' };
    case 'ended':
      if (state.view !== 'breakPrompt' && state.view !== 'focus' && state.view !== 'breaking') return state;
      return { ...state, view: 'idle' };
    case 'openSettings':
      if (state.view === 'onboarding' || state.view === 'settings') return state;
      return { view: 'settings', returnView: state.view };
    case 'closeSettings':
      return state.view === 'settings' ? { ...state, view: state.returnView } : state;
    case 'replayOnboarding':
      return state.view === 'settings' ? { ...state, view: 'onboarding' } : state;
    case 'deletedAll':
      return { ...state, view: 'onboarding' };
    case 'onboardingFinished':
      return state.view === 'onboarding' ? { ...state, view: 'idle' } : state;
  }
}

/**
 * End notices: the held id is null before the first examined snapshot. A
 * notice is new when its id is above the held one; on the first snapshot a
 * notice older than 5 s is remembered but not played.
 */
export function examineEndNotice(handled: number | null, snapshot: TimerSnapshot): { handled: number; play: EndNotice | null } {
  const first = handled === null;
  const notice = snapshot.end_notice ?? null;
  const held = handled ?? 0;
  if (!notice || notice.id <= held) return { handled: first ? (notice?.id ?? 0) : held, play: null };
  const play = notice.audible && !(first && notice.age > 5) ? notice : null;
  return { handled: notice.id, play };
}

/** The start of a focus part or a break as the timer port is asked for it. */
export interface StartArguments {
  minutes: number;
  recordSession: boolean;
  generation?: number;
  entrySurface: 'onboarding' | 'waiting_card' | 'break_continue';
  rhythm?: { breakMinutes: number; open: boolean };
}

export type StartKind = 'fresh' | 'continue' | 'break';

export function startArguments(
  kind: StartKind,
  rhythm: { focusMinutes: number; breakMinutes: number; open: boolean },
  view: CapsuleView,
  effective: CapsuleView,
  snapshot: TimerSnapshot,
): StartArguments {
  const entrySurface =
    view === 'breakPrompt' || view === 'breaking' ? 'break_continue' : view === 'onboarding' ? 'onboarding' : 'waiting_card';
  const inBreak = effective === 'breakPrompt' || effective === 'breaking';
  const generation = inBreak && snapshot.generation != null ? snapshot.generation : undefined;
  const args: StartArguments =
    kind === 'break'
      ? { minutes: rhythm.breakMinutes, recordSession: false, entrySurface }
      : {
          minutes: rhythm.focusMinutes,
          recordSession: true,
          entrySurface,
          rhythm: { breakMinutes: rhythm.breakMinutes, open: rhythm.open },
        };
  if (generation !== undefined) args.generation = generation;
  return args;
}
