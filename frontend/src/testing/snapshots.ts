// Timer snapshots for the page's unit and browser tests: an idle one with the
// given revision, and one of a running focus; `extra` overrides single members.
import type { TimerSnapshot } from '../ports/types';

export const idleSnapshot = (revision: number, extra: Partial<TimerSnapshot> = {}): TimerSnapshot => ({
  state: 'idle',
  planned: 0,
  remaining: 0,
  focused: 0,
  outcome: null,
  visit: 'absent',
  generation: 3,
  focus_sequence: 0,
  revision,
  mode: 'fixed',
  focus_planned: 1500,
  break_planned: 300,
  awaiting: null,
  end_notice: null,
  ...extra,
});

export const focusingSnapshot = (revision: number, extra: Partial<TimerSnapshot> = {}) =>
  idleSnapshot(revision, {
    state: 'running',
    visit: 'focusing',
    planned: 1500,
    remaining: 1400,
    focused: 100,
    focus_sequence: 1,
    ...extra,
  });

/** A presence snapshot of a connection that failed with `code`. */
export const failedPresence = (code: string, extra: object = {}) => ({
  measurementRevision: 0,
  visitGeneration: 0,
  connection: 'offline',
  connectionFailure: code,
  visibleCount: 0,
  members: [],
  receivedEmote: null,
  ...extra,
});
