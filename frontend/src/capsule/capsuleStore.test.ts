import { describe, expect, it, vi } from 'vitest';
import { INITIAL_CAPSULE_STATE, capsuleReducer, createCapsuleStore, type CapsuleEvent, type CapsuleState } from './capsuleStore';
import type { CapsuleView } from './machine';
import { INITIAL_ONBOARDING, type OnboardingState } from './Onboarding';

const state = (view: CapsuleView, extra: Partial<CapsuleState> = {}, onboarding: Partial<OnboardingState> = {}): CapsuleState => ({
  loaded: true,
  viewState: { view, returnView: 'idle' },
  statusLine: null,
  ...extra,
  onboarding: { ...INITIAL_ONBOARDING, ...onboarding },
});

describe('capsule reducer', () => {
  const midway: Partial<OnboardingState> = { page: 2, consentShown: true, error: 'x', choiceSaved: true, busy: true };

  const rows: [string, CapsuleState, CapsuleEvent, CapsuleState][] = [
    ['status set', state('idle'), { type: 'status', line: 'a' }, state('idle', { statusLine: 'a' })],
    ['status replaced', state('idle', { statusLine: 'a' }), { type: 'status', line: 'b' }, state('idle', { statusLine: 'b' })],
    ['status cleared', state('settings', { statusLine: 'a' }), { type: 'status', line: null }, state('settings')],
    [
      'loaded, done before: waiting card, no consent asked',
      INITIAL_CAPSULE_STATE,
      { type: 'loaded', onboardingDone: true },
      state('idle', {}, { consentRequired: false }),
    ],
    ['loaded, not done: the pages with the consent', INITIAL_CAPSULE_STATE, { type: 'loaded', onboardingDone: false }, state('onboarding')],
    [
      'view change keeps line and onboarding',
      state('idle', { statusLine: 'a' }, { consentRequired: false }),
      { type: 'snapshot', visit: 'focusing' },
      state('focus', { statusLine: 'a' }, { consentRequired: false }),
    ],
    [
      'settings over a focus',
      state('focus'),
      { type: 'openSettings' },
      state('settings', { viewState: { view: 'settings', returnView: 'focus' } }),
    ],
    ['next page', state('onboarding'), { type: 'onboardingNext' }, state('onboarding', {}, { page: 1 })],
    ['next stays on the last page', state('onboarding', {}, { page: 2 }), { type: 'onboardingNext' }, state('onboarding', {}, { page: 2 })],
    [
      'patch merges',
      state('onboarding', {}, { page: 1, busy: true }),
      { type: 'onboarding', patch: { busy: false, error: 'e' } },
      state('onboarding', {}, { page: 1, error: 'e' }),
    ],
    [
      'replay from the settings starts the pages over, the saved choice stays',
      state('settings', { viewState: { view: 'settings', returnView: 'idle' } }, midway),
      { type: 'replayOnboarding' },
      state('onboarding', {}, { ...midway, page: 0, replay: true, consentShown: false, error: null }),
    ],
    [
      'finished keeps the onboarding as it stands',
      state('onboarding', {}, { replay: false, consentRequired: false }),
      { type: 'onboardingFinished' },
      state('idle', {}, { consentRequired: false }),
    ],
    [
      'deleted: the pages from the start, the line stays',
      state('settings', { statusLine: 'a' }, { ...midway, consentRequired: false }),
      { type: 'deletedAll' },
      state('onboarding', { statusLine: 'a', viewState: { view: 'onboarding', returnView: 'idle' } }),
    ],
  ];

  it.each(rows)('%s', (_name, before, event, after) => {
    expect(capsuleReducer(before, event)).toEqual(after);
  });

  it.each<[string, CapsuleState, CapsuleEvent]>([
    ['the same line', state('idle', { statusLine: 'a' }), { type: 'status', line: 'a' }],
    ['no line to clear', state('idle'), { type: 'status', line: null }],
    ['closing settings that are not open', state('idle'), { type: 'closeSettings' }],
    ['a replay outside the settings', state('idle', {}, midway), { type: 'replayOnboarding' }],
    ['absent during the onboarding', state('onboarding'), { type: 'snapshot', visit: 'absent' }],
  ])('answers the state itself for %s', (_name, before, event) => {
    expect(capsuleReducer(before, event)).toBe(before);
  });

  it('leaves the given state untouched', () => {
    const before = state('settings', { statusLine: 'a' }, midway);
    const copy = structuredClone(before);
    for (const event of [
      { type: 'replayOnboarding' },
      { type: 'deletedAll' },
      { type: 'onboardingNext' },
      { type: 'status', line: null },
    ] as CapsuleEvent[])
      capsuleReducer(before, event);
    expect(before).toEqual(copy);
  });
});

describe('capsule store', () => {
  it('tells its listeners of changes only, and a dispatch from a listener reaches every listener', () => {
    const store = createCapsuleStore();
    const seen: string[] = [];
    // The first listener answers the loaded view at once, as the timer follower does.
    store.subscribe(() => {
      const { loaded, viewState } = store.get();
      seen.push(`first ${viewState.view}`);
      if (loaded && viewState.view === 'idle') store.dispatch({ type: 'snapshot', visit: 'focusing' });
    });
    const second = vi.fn(() => seen.push(`second ${store.get().viewState.view}`));
    const stop = store.subscribe(second);

    store.dispatch({ type: 'closeSettings' });
    expect(seen).toEqual([]);

    store.dispatch({ type: 'loaded', onboardingDone: true });
    expect(store.get().viewState.view).toBe('focus');
    // The second listener sees the final view each time it is told.
    expect(seen).toEqual(['first idle', 'first focus', 'second focus', 'second focus']);

    stop();
    store.dispatch({ type: 'status', line: 'a' });
    expect(second).toHaveBeenCalledTimes(2);
  });
});
