import { describe, expect, it } from 'vitest';
import type { TimerSnapshot } from '../ports/types';
import { idleSnapshot } from '../testing/snapshots';
import {
  INITIAL_VIEW_STATE,
  effectiveView,
  examineEndNotice,
  startArguments,
  viewReducer,
  type CapsuleView,
  type ViewEvent,
  type ViewState,
} from './machine';
import { BREAK_RANGE, FOCUS_RANGE, commitLength, rippleLevel, stepDown, stepUp, visitRhythm } from './rhythm';
import { readSettings } from './settings';

const at = (view: CapsuleView, returnView: CapsuleView = 'idle'): ViewState => ({ view, returnView });
const ALL: CapsuleView[] = ['onboarding', 'idle', 'focus', 'breaking', 'breakPrompt', 'settings'];

describe('view machine', () => {
  const rows: [string, ViewState, ViewEvent, ViewState][] = [
    ['start, onboarding done', INITIAL_VIEW_STATE, { type: 'loaded', onboardingDone: true }, at('idle')],
    ['start, not done or unreadable', INITIAL_VIEW_STATE, { type: 'loaded', onboardingDone: false }, at('onboarding')],
    ['idle, focusing', at('idle'), { type: 'snapshot', visit: 'focusing' }, at('focus')],
    ['focus, resting', at('focus'), { type: 'snapshot', visit: 'resting' }, at('breaking')],
    ['breaking, awaiting', at('breaking'), { type: 'snapshot', visit: 'awaiting_choice' }, at('breakPrompt')],
    ['breakPrompt, absent', at('breakPrompt'), { type: 'snapshot', visit: 'absent' }, at('idle')],
    ['onboarding ignores absent', at('onboarding'), { type: 'snapshot', visit: 'absent' }, at('onboarding')],
    ['onboarding, focusing', at('onboarding'), { type: 'snapshot', visit: 'focusing' }, at('focus')],
    ['onboarding, resting', at('onboarding'), { type: 'snapshot', visit: 'resting' }, at('breaking')],
    ['onboarding, awaiting', at('onboarding'), { type: 'snapshot', visit: 'awaiting_choice' }, at('breakPrompt')],
    [
      'settings stay, return follows',
      at('settings', 'focus'),
      { type: 'snapshot', visit: 'awaiting_choice' },
      at('settings', 'breakPrompt'),
    ],
    ['settings, absent', at('settings', 'focus'), { type: 'snapshot', visit: 'absent' }, at('settings', 'idle')],
    ['idle, focus start', at('idle'), { type: 'started', kind: 'focus' }, at('focus')],
    ['breakPrompt, break start', at('breakPrompt'), { type: 'started', kind: 'break' }, at('breaking')],
    ['breakPrompt, continue', at('breakPrompt'), { type: 'started', kind: 'focus' }, at('focus')],
    ['breakPrompt, ended', at('breakPrompt'), { type: 'ended' }, at('idle')],
    ['focus, ended', at('focus'), { type: 'ended' }, at('idle')],
    ['breaking, ended', at('breaking'), { type: 'ended' }, at('idle')],
    ['settings, ended elsewhere', at('settings', 'focus'), { type: 'ended' }, at('settings', 'focus')],
    ['idle, open settings', at('idle'), { type: 'openSettings' }, at('settings', 'idle')],
    ['focus, open settings', at('focus'), { type: 'openSettings' }, at('settings', 'focus')],
    ['onboarding, open settings', at('onboarding'), { type: 'openSettings' }, at('onboarding')],
    ['settings, open again', at('settings', 'breaking'), { type: 'openSettings' }, at('settings', 'breaking')],
    ['settings, close', at('settings', 'breakPrompt'), { type: 'closeSettings' }, at('breakPrompt', 'breakPrompt')],
    ['settings, replay', at('settings', 'idle'), { type: 'replayOnboarding' }, at('onboarding')],
    ['settings, delete-all', at('settings', 'idle'), { type: 'deletedAll' }, at('onboarding')],
    ['onboarding finished', at('onboarding'), { type: 'onboardingFinished' }, at('idle')],
  ];
  it.each(rows)('%s', (_name, from, event, to) => {
    expect(viewReducer(from, event)).toEqual(to);
  });

  it('starts only from the waiting or the break card', () => {
    for (const view of ALL.filter((v) => v !== 'idle' && v !== 'breakPrompt')) {
      expect(viewReducer(at(view), { type: 'started', kind: 'focus' }).view).toBe(view);
    }
  });

  it('takes the covered view as the effective one under the settings', () => {
    expect(effectiveView(at('settings', 'breaking'))).toBe('breaking');
    expect(effectiveView(at('focus', 'idle'))).toBe('focus');
  });
});

// The break card's prompt after a 25-minute focus.
const snap = (extra: Partial<TimerSnapshot> = {}): TimerSnapshot =>
  idleSnapshot(10, { state: 'ended', planned: 1500, focused: 1500, visit: 'awaiting_choice', generation: 4, ...extra });

describe('start arguments', () => {
  const rhythm = { focusMinutes: 50, breakMinutes: 10, open: false };
  it.each([
    [
      'waiting card',
      'fresh',
      'idle',
      'idle',
      { minutes: 50, recordSession: true, entrySurface: 'waiting_card', rhythm: { breakMinutes: 10, open: false } },
    ],
    [
      'continue',
      'continue',
      'breakPrompt',
      'breakPrompt',
      { minutes: 50, recordSession: true, generation: 4, entrySurface: 'break_continue', rhythm: { breakMinutes: 10, open: false } },
    ],
    ['break', 'break', 'breakPrompt', 'breakPrompt', { minutes: 10, recordSession: false, generation: 4, entrySurface: 'break_continue' }],
    [
      'onboarding',
      'fresh',
      'onboarding',
      'onboarding',
      { minutes: 50, recordSession: true, entrySurface: 'onboarding', rhythm: { breakMinutes: 10, open: false } },
    ],
  ] as const)('%s', (_name, kind, view, effective, expected) => {
    expect(startArguments(kind, rhythm, view, effective, snap())).toEqual(expected);
  });

  it('still sends the minutes of an open rhythm', () => {
    expect(startArguments('fresh', { ...rhythm, open: true }, 'idle', 'idle', snap())).toMatchObject({
      minutes: 50,
      rhythm: { open: true },
    });
  });

  it('takes the visit rhythm from the snapshot while a visit runs', () => {
    const held = { focusMinutes: 25, breakMinutes: 5, open: false };
    expect(visitRhythm(snap({ mode: 'open', focus_planned: 0, break_planned: 600 }), held)).toEqual({
      focusMinutes: 25,
      breakMinutes: 10,
      open: true,
    });
    expect(visitRhythm(snap({ mode: 'fixed', focus_planned: 2700 }), held)).toEqual({ focusMinutes: 45, breakMinutes: 5, open: false });
    expect(visitRhythm(snap({ mode: 'fixed', visit: 'absent', focus_planned: 2700 }), held)).toBe(held);
    expect(visitRhythm({ ...snap(), mode: undefined }, held)).toBe(held);
  });
});

describe('end notices', () => {
  const notice = (id: number, extra: Partial<NonNullable<TimerSnapshot['end_notice']>> = {}) =>
    snap({ end_notice: { id, kind: 'focus', audible: true, age: 0, ...extra } });
  it.each([
    ['first snapshot, age 5 plays', null, notice(3, { age: 5 }), 3, true],
    ['first snapshot, age 6 remembered only', null, notice(3, { age: 6 }), 3, false],
    ['first snapshot without a notice', null, snap(), 0, false],
    ['later, any age plays', 2, notice(3, { age: 60 }), 3, true],
    ['id not greater', 3, notice(3), 3, false],
    ['older id', 4, notice(3), 4, false],
    ['inaudible remembered', 2, notice(3, { audible: false }), 3, false],
    ['no notice later', 5, snap(), 5, false],
  ] as const)('%s', (_name, handled, s, expectHandled, plays) => {
    const result = examineEndNotice(handled, s);
    expect(result.handled).toBe(expectHandled);
    expect(result.play !== null).toBe(plays);
  });
});

describe('settings as read', () => {
  it.each([
    [
      'defaults',
      {},
      {
        strength: 'normal',
        showTime: true,
        companion: 'cat-tabby',
        ambientSound: 'silence',
        ambientVolume: 0.7,
        endChime: 'none',
        chimeVolume: 0.6,
        chimeInviteDone: false,
      },
    ],
    [
      'values',
      {
        strength: 'hidden',
        show_time: 'false',
        companion_character: 'rabbit',
        ambient_sound: 'night',
        ambient_sound_volume: '0.35',
        end_chime: 'bell',
        end_chime_volume: '1',
        end_chime_invite: 'done',
      },
      {
        strength: 'hidden',
        showTime: false,
        companion: 'rabbit',
        ambientSound: 'night',
        ambientVolume: 0.35,
        endChime: 'bell',
        chimeVolume: 1,
        chimeInviteDone: true,
      },
    ],
    [
      'refused',
      {
        strength: 'Weak',
        show_time: 'no',
        companion_character: 'Rabbit',
        ambient_sound: 'sea',
        ambient_sound_volume: '1.5',
        end_chime: 'gong',
        end_chime_volume: 'abc',
        end_chime_invite: 'yes',
      },
      {
        strength: 'normal',
        showTime: true,
        companion: 'cat-tabby',
        ambientSound: 'silence',
        ambientVolume: 0.7,
        endChime: 'none',
        chimeVolume: 0.6,
        chimeInviteDone: false,
      },
    ],
    ['edge volumes', { ambient_sound_volume: '0', end_chime_volume: '-0.1' }, { ambientVolume: 0, chimeVolume: 0.6 }],
  ] as const)('%s', (_name, stored, values) => {
    expect(readSettings(stored).values).toMatchObject(values);
  });

  it.each([
    [{ focus_minutes: '9' }, { focusMinutes: 25 }],
    [{ focus_minutes: '0025' }, { focusMinutes: 25 }],
    [
      { focus_minutes: '120', break_minutes: '30' },
      { focusMinutes: 120, breakMinutes: 30 },
    ],
    [
      { focus_minutes: '45', break_minutes: '4' },
      { focusMinutes: 45, breakMinutes: 5 },
    ],
    [{ focus_minutes: '４５' }, { focusMinutes: 25 }],
    [{ focus_mode: 'open' }, { open: true }],
    [{ focus_mode: 'OPEN' }, { open: false }],
  ])('rhythm %j', (stored, rhythm) => {
    expect(readSettings(stored).rhythm).toMatchObject(rhythm);
  });

  it('counts the onboarding done only for "true"', () => {
    expect(readSettings({ onboarding_done: 'true' }).onboardingDone).toBe(true);
    expect(readSettings({ onboarding_done: 'TRUE' }).onboardingDone).toBe(false);
  });
});

describe('rhythm lengths', () => {
  it.each([
    [23, FOCUS_RANGE, 25, 20],
    [10, FOCUS_RANGE, 15, 10],
    [120, FOCUS_RANGE, 120, 115],
    [28, BREAK_RANGE, 30, 25],
    [30, BREAK_RANGE, 30, 25],
  ])('steps from %i', (value, range, up, down) => {
    expect(stepUp(value, range)).toBe(up);
    expect(stepDown(value, range)).toBe(down);
  });

  it.each([
    ['４５', 25, FOCUS_RANGE, 45],
    ['7', 25, FOCUS_RANGE, 10],
    ['200', 25, FOCUS_RANGE, 120],
    [' 30 ', 25, FOCUS_RANGE, 30],
    ['abc', 25, FOCUS_RANGE, 25],
    ['', 25, FOCUS_RANGE, 25],
    ['1000', 25, FOCUS_RANGE, 25],
    ['3', 10, BREAK_RANGE, 5],
  ])('commits %j', (text, current, range, expected) => {
    expect(commitLength(text, current, range)).toBe(expected);
  });

  it('gives ripples by session count', () => {
    expect([0, 1, 2, 3, 7].map(rippleLevel)).toEqual([0, 1, 2, 3, 3]);
  });
});
