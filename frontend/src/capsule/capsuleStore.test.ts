import { describe, expect, it, vi } from 'vitest';
import type { MeasurementStatus } from '../ports/types';
import { consentTexts, measurementTexts } from '../texts';
import { INITIAL_CAPSULE_STATE, NO_TODAY, capsuleReducer, createCapsuleStore, type CapsuleEvent, type CapsuleState } from './capsuleStore';
import type { CapsuleView } from './machine';
import { INITIAL_MEASUREMENT, type MeasurementState } from './measurementState';
import { INITIAL_ONBOARDING, type OnboardingState } from './onboardingState';
import { DEFAULT_RHYTHM, rhythmRecord, type Rhythm } from './rhythm';
import { DEFAULT_SETTINGS } from './settings';

const state = (view: CapsuleView, extra: Partial<CapsuleState> = {}, onboarding: Partial<OnboardingState> = {}): CapsuleState => ({
  ...INITIAL_CAPSULE_STATE,
  loaded: true,
  viewState: { view, returnView: 'idle' },
  ...extra,
  onboarding: { ...INITIAL_ONBOARDING, ...onboarding },
});

type Row = [string, CapsuleState, CapsuleEvent, CapsuleState];
const transitions = (rows: Row[]) =>
  it.each(rows)('%s', (_name, before, event, after) => {
    expect(capsuleReducer(before, event)).toEqual(after);
  });

const long: Rhythm = { focusMinutes: 50, breakMinutes: 10, open: true };
const midway: Partial<OnboardingState> = { page: 2, consentShown: true, error: 'x', choiceSaved: true, busy: true };

describe('capsule reducer: view and status line', () => {
  transitions([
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
  ]);
});

describe('capsule reducer: onboarding', () => {
  transitions([
    ['next page', state('onboarding'), { type: 'onboardingNext' }, state('onboarding', {}, { page: 1 })],
    ['next stays on the last page', state('onboarding', {}, { page: 2 }), { type: 'onboardingNext' }, state('onboarding', {}, { page: 2 })],
    [
      'a page reported',
      state('onboarding', {}, { page: 1 }),
      { type: 'pageShown', step: 1 },
      state('onboarding', {}, { page: 1, reportedStep: 1 }),
    ],
    [
      'the consent step',
      state('onboarding', {}, { page: 2 }),
      { type: 'consentShown' },
      state('onboarding', {}, { page: 2, consentShown: true }),
    ],
    [
      'completing clears the error',
      state('onboarding', {}, { page: 2, error: 'e' }),
      { type: 'completing' },
      state('onboarding', {}, { page: 2, busy: true }),
    ],
    [
      'choosing clears the error and the deferral',
      state('onboarding', {}, { consentShown: true, error: 'e', canDefer: true }),
      { type: 'choosing' },
      state('onboarding', {}, { consentShown: true, busy: true }),
    ],
    [
      'the choice saved',
      state('onboarding', {}, { busy: true }),
      { type: 'choiceSaved' },
      state('onboarding', {}, { busy: true, choiceSaved: true }),
    ],
    [
      'a failed write keeps the deferral as it was',
      state('onboarding', {}, { busy: true, canDefer: true }),
      { type: 'failed', error: 'e' },
      state('onboarding', {}, { busy: true, canDefer: true, error: 'e' }),
    ],
    [
      'a failed choice says whether it may be deferred',
      state('onboarding', {}, { busy: true }),
      { type: 'failed', error: 'e', canDefer: true },
      state('onboarding', {}, { busy: true, canDefer: true, error: 'e' }),
    ],
    ['settled', state('onboarding', {}, { busy: true, error: 'e' }), { type: 'settled' }, state('onboarding', {}, { error: 'e' })],
    [
      'completed: no consent asked any more, the pages close and are reported again next time',
      state('onboarding', {}, { page: 2, consentShown: true, busy: true, reportedStep: 2 }),
      { type: 'completed' },
      state('idle', {}, { page: 2, consentRequired: false, busy: true }),
    ],
    [
      'a replay ends without a write',
      state('onboarding', {}, { page: 2, replay: true, reportedStep: 2 }),
      { type: 'replayDone' },
      state('idle', {}, { page: 2 }),
    ],
    [
      'the privacy page asked for',
      state('onboarding', {}, { privacyError: true }),
      { type: 'privacyOpening' },
      state('onboarding', {}, { privacyPending: true }),
    ],
    [
      'the privacy page failed',
      state('onboarding', {}, { privacyPending: true }),
      { type: 'privacyFailed' },
      state('onboarding', {}, { privacyPending: true, privacyError: true }),
    ],
    [
      'the privacy page answered',
      state('onboarding', {}, { privacyPending: true, privacyError: true }),
      { type: 'privacySettled' },
      state('onboarding', {}, { privacyError: true }),
    ],
    [
      'replay from the settings starts the pages over, the saved choice stays',
      state('settings', { viewState: { view: 'settings', returnView: 'idle' } }, midway),
      { type: 'replayOnboarding' },
      state('onboarding', {}, { ...midway, page: 0, replay: true, consentShown: false, error: null }),
    ],
    [
      'deferred: the onboarding stays as it stands, the report is forgotten',
      state('onboarding', {}, { replay: false, consentRequired: false, reportedStep: 2 }),
      { type: 'onboardingFinished' },
      state('idle', {}, { consentRequired: false }),
    ],
  ]);
});

const off: MeasurementStatus = { available: true, enabled: false, deletionStatus: 'none', pendingDeletionCount: 0 };
const on: MeasurementStatus = { ...off, enabled: true };
const measuring = (m: Partial<MeasurementState>, view: CapsuleView = 'settings') =>
  state(view, { measurement: { ...INITIAL_MEASUREMENT, ...m } });

describe('capsule reducer: usage measurement', () => {
  transitions([
    ['a read asked', measuring({ asked: 2 }), { type: 'measurementAsked' }, measuring({ asked: 3, loading: true })],
    [
      'the read answered clears the error',
      measuring({ asked: 3, loading: true, error: 'x' }),
      { type: 'measurementRead', asked: 3, status: on },
      measuring({ asked: 3, status: on }),
    ],
    [
      'the read failed: the status shown stays',
      measuring({ asked: 3, loading: true, status: off }),
      { type: 'measurementUnreadable', asked: 3 },
      measuring({ asked: 3, status: off, error: measurementTexts.statusError }),
    ],
    [
      'the view left: the pending read is dropped',
      measuring({ asked: 3, loading: true, status: off }),
      { type: 'measurementLeft' },
      measuring({ asked: 4, status: off }),
    ],
    [
      "the onboarding's consent claimed: the pending read is dropped",
      measuring({ asked: 3, loading: true, status: off }, 'onboarding'),
      { type: 'measurementClaimed', change: 'consent' },
      measuring({ asked: 4, status: off, change: 'consent' }, 'onboarding'),
    ],
    [
      'the deletion claimed shows',
      measuring({ asked: 3, loading: true, status: off }),
      { type: 'measurementClaimed', change: 'delete' },
      measuring({ asked: 4, status: off, change: 'delete', deleting: true }),
    ],
    [
      'the switch claims the consent, busy, the error cleared',
      measuring({ asked: 3, loading: true, status: off, error: 'x' }),
      { type: 'measurementSwitching' },
      measuring({ asked: 4, status: off, change: 'consent', busy: true }),
    ],
    [
      'the change answered: its status shown, the error cleared',
      measuring({ asked: 4, status: off, change: 'consent', error: 'x' }),
      { type: 'measurementChanged', status: on },
      measuring({ asked: 4, status: on, change: 'consent' }),
    ],
    [
      "the switch's change failed",
      measuring({ asked: 4, status: off, change: 'consent', busy: true }),
      { type: 'measurementChangeFailed' },
      measuring({ asked: 4, status: off, change: 'consent', busy: true, error: measurementTexts.changeError }),
    ],
    [
      "the onboarding's choice incomplete",
      measuring({ asked: 4, status: off, change: 'consent' }, 'onboarding'),
      { type: 'measurementChoiceIncomplete' },
      measuring({ asked: 4, status: off, change: 'consent', error: consentTexts.saveIncomplete }, 'onboarding'),
    ],
    [
      'the switch released',
      measuring({ asked: 4, status: on, change: 'consent', busy: true }),
      { type: 'measurementReleased' },
      measuring({ asked: 4, status: on }),
    ],
    [
      'the deletion released',
      measuring({ asked: 5, status: off, change: 'delete', deleting: true }),
      { type: 'measurementReleased' },
      measuring({ asked: 5, status: off }),
    ],
    [
      'deleted everything: the deletion still holds the status and its read',
      measuring({ asked: 5, loading: true, status: on, change: 'delete', deleting: true }),
      { type: 'deletedAll' },
      state('onboarding', {
        viewState: { view: 'onboarding', returnView: 'idle' },
        measurement: { ...INITIAL_MEASUREMENT, asked: 5, loading: true, status: on, change: 'delete', deleting: true },
      }),
    ],
  ]);

  it('drops an answer to a read asked before a change started or the view was left', () => {
    const run = (events: CapsuleEvent[]) => events.reduce(capsuleReducer, measuring({ status: off })).measurement;
    // The read asked first is number 1.
    const asked: CapsuleEvent = { type: 'measurementAsked' };
    expect(run([asked, { type: 'measurementRead', asked: 1, status: on }]).status).toEqual(on);
    for (const between of [
      { type: 'measurementClaimed', change: 'delete' },
      { type: 'measurementSwitching' },
      { type: 'measurementLeft' },
      asked,
    ] as CapsuleEvent[]) {
      expect(run([asked, between, { type: 'measurementRead', asked: 1, status: on }]).status).toEqual(off);
      expect(run([asked, between, { type: 'measurementUnreadable', asked: 1 }]).error).toBeNull();
    }
  });
});

describe('capsule reducer: settings, rhythm and numbers', () => {
  const read = { values: { ...DEFAULT_SETTINGS, strength: 'hidden' as const, ambientVolume: 0.3 }, rhythm: long };
  transitions([
    [
      'the start-up read: values, the rhythm chosen, held and stored, today',
      INITIAL_CAPSULE_STATE,
      { type: 'settingsRead', read, today: { sessions: 2, minutes: 50 } },
      { ...INITIAL_CAPSULE_STATE, settings: read.values, rhythm: rhythmRecord(long), today: { sessions: 2, minutes: 50 } },
    ],
    [
      'a setting',
      state('idle'),
      { type: 'settingChanged', key: 'showTime', value: false },
      state('idle', { settings: { ...DEFAULT_SETTINGS, showTime: false } }),
    ],
    [
      'a volume above 1',
      state('idle'),
      { type: 'settingChanged', key: 'ambientVolume', value: 1.4 },
      state('idle', { settings: { ...DEFAULT_SETTINGS, ambientVolume: 1 } }),
    ],
    [
      'a volume below 0',
      state('idle'),
      { type: 'settingChanged', key: 'chimeVolume', value: -0.2 },
      state('idle', { settings: { ...DEFAULT_SETTINGS, chimeVolume: 0 } }),
    ],
    [
      'a volume that is no number is silence',
      state('idle'),
      { type: 'settingChanged', key: 'chimeVolume', value: NaN },
      state('idle', { settings: { ...DEFAULT_SETTINGS, chimeVolume: 0 } }),
    ],
    [
      'a fresh focus: chosen and held, not yet stored',
      state('idle'),
      { type: 'rhythmChosen', rhythm: long },
      state('idle', { rhythm: { chosen: long, held: long, stored: DEFAULT_RHYTHM } }),
    ],
    [
      'written',
      state('idle', { rhythm: { chosen: long, held: long, stored: DEFAULT_RHYTHM } }),
      { type: 'rhythmStored', rhythm: long },
      state('idle', { rhythm: rhythmRecord(long) }),
    ],
    [
      'a failed write: nothing known stored',
      state('idle', { rhythm: { chosen: long, held: long, stored: DEFAULT_RHYTHM } }),
      { type: 'rhythmStored', rhythm: null },
      state('idle', { rhythm: { chosen: long, held: long, stored: null } }),
    ],
    [
      'today again',
      state('idle'),
      { type: 'todayRead', today: { sessions: 1, minutes: 25 } },
      state('idle', { today: { sessions: 1, minutes: 25 } }),
    ],
    ['the version', state('idle'), { type: 'versionRead', version: '1.4.0' }, state('idle', { version: '1.4.0' })],
    ['the stretch cue', state('idle'), { type: 'stretchCued', sequence: 4 }, state('idle', { selfCue: { kind: 'stretch', sequence: 4 } })],
    ['a report runs', state('settings'), { type: 'reporting', running: true }, state('settings', { reporting: true })],
    ['the report answered', state('idle', { reporting: true }), { type: 'reporting', running: false }, state('idle')],
    [
      'deleted: defaults and the pages from the start; the line and the version stay',
      state(
        'settings',
        {
          statusLine: 'a',
          version: '1.4.0',
          settings: read.values,
          rhythm: { chosen: long, held: long, stored: null },
          today: { sessions: 3, minutes: 75 },
        },
        { ...midway, consentRequired: false },
      ),
      { type: 'deletedAll' },
      state('onboarding', {
        statusLine: 'a',
        version: '1.4.0',
        viewState: { view: 'onboarding', returnView: 'idle' },
        settings: DEFAULT_SETTINGS,
        rhythm: rhythmRecord(),
        today: NO_TODAY,
      }),
    ],
  ]);
});

describe('capsule reducer: what changes nothing', () => {
  it.each<[string, CapsuleState, CapsuleEvent]>([
    ['the same line', state('idle', { statusLine: 'a' }), { type: 'status', line: 'a' }],
    ['no line to clear', state('idle'), { type: 'status', line: null }],
    ['closing settings that are not open', state('idle'), { type: 'closeSettings' }],
    ['a replay outside the settings', state('idle', {}, midway), { type: 'replayOnboarding' }],
    ['absent during the onboarding', state('onboarding'), { type: 'snapshot', visit: 'absent' }],
    ['a setting to its value', state('idle'), { type: 'settingChanged', key: 'strength', value: 'normal' }],
    [
      'a volume clamped to its value',
      state('idle', { settings: { ...DEFAULT_SETTINGS, chimeVolume: 1 } }),
      { type: 'settingChanged', key: 'chimeVolume', value: 3 },
    ],
    ['the same version', state('idle', { version: '1.4.0' }), { type: 'versionRead', version: '1.4.0' }],
    ['an answer to an older read', measuring({ asked: 3, loading: true }), { type: 'measurementRead', asked: 2, status: on }],
    ["an older read's failure", measuring({ asked: 3, loading: true }), { type: 'measurementUnreadable', asked: 2 }],
    ['the view left while a change runs', measuring({ asked: 3, change: 'consent' }), { type: 'measurementLeft' }],
    [
      'a claim while another change runs',
      measuring({ change: 'delete', deleting: true }),
      { type: 'measurementClaimed', change: 'consent' },
    ],
    ['the switch while another change runs', measuring({ change: 'consent' }), { type: 'measurementSwitching' }],
    ['a release with nothing claimed', measuring({ status: off }), { type: 'measurementReleased' }],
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
      { type: 'failed', error: 'e', canDefer: true },
      { type: 'settingChanged', key: 'ambientVolume', value: 0.2 },
      { type: 'rhythmChosen', rhythm: long },
      { type: 'status', line: null },
      { type: 'measurementSwitching' },
      { type: 'measurementAsked' },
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
