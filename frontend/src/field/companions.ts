// Which companions a field state draws, in drawing order.
import type { EmoteRef, FieldCue, FieldState, FieldView as CapsuleView } from '../ports/types';
import { characterOrDefault, type CharacterId } from '../sprites';
import { MEMBERS_DRAWN, SELF_SLOT, SELF_SPOT, memberStartSpot, type Point } from './geometry';

export interface FieldCompanion {
  /** Slot and character together: a member that comes back as another character starts afresh. */
  key: string;
  self: boolean;
  character: CharacterId;
  start: Point;
  /** Breath phase: members 1..7 in list order, the own companion 0. */
  phase: number;
  resting: boolean;
  stale: boolean;
  emote: EmoteRef | null | undefined;
  cue: FieldCue | null | undefined;
}

/** The field shows focus periods, breaks and the break prompt. */
export function isFieldVisible(view: CapsuleView): boolean {
  return view === 'focus' || view === 'breaking' || view === 'breakPrompt';
}

const companionKey = (slot: number, character: string) => `${slot}:${character}`;

export function fieldCompanions(state: FieldState): FieldCompanion[] {
  const members = state.members.slice(0, MEMBERS_DRAWN).map((member, index): FieldCompanion => {
    // An id the sprites do not know would throw while drawing and take the whole overlay down.
    const character = characterOrDefault(member.character);
    return {
      key: companionKey(member.slot, character),
      self: false,
      character,
      start: memberStartSpot(member.slot, index),
      phase: index + 1,
      resting: member.resting,
      stale: member.stale === true,
      emote: member.emote,
      cue: undefined,
    };
  });
  const selfCharacter = characterOrDefault(state.selfCharacter);
  members.push({
    key: companionKey(SELF_SLOT, selfCharacter),
    self: true,
    character: selfCharacter,
    start: SELF_SPOT,
    phase: 0,
    resting: state.paused || state.view === 'breaking' || state.view === 'breakPrompt',
    stale: false,
    emote: state.selfEmote,
    cue: state.selfCue,
  });
  return members;
}
