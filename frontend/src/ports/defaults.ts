import type { FieldState, PresenceSnapshot, TimerSnapshot } from './types';

export const initialTimerSnapshot = (): TimerSnapshot => ({
  state: 'idle',
  planned: 0,
  remaining: 0,
  focused: 0,
  outcome: null,
});

export const initialPresenceSnapshot = (): PresenceSnapshot => ({
  connection: 'offline',
  visibleCount: 0,
  members: [],
  receivedEmote: null,
});

export const initialFieldState = (): FieldState => ({
  view: 'idle',
  paused: false,
  strength: 'normal',
  members: [],
  selfEmote: null,
  selfCharacter: 'cat-tabby',
});
