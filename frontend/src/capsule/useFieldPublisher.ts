// The field state the overlay draws, relayed only when it changed (equal
// inputs keep the object published last), and this window's own emote and
// stretch cue in it.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { keepEqual } from '../hooks/steady';
import { useDesktopPorts } from '../ports/context';
import type {
  CharacterId,
  EmoteKind,
  EmoteRef,
  FieldCue,
  FieldState,
  FieldView,
  PresenceSnapshot,
  Strength,
  TimerSnapshot,
} from '../ports/types';

export const SELF_EMOTE_MS = 2_200;

export interface FieldInputs {
  snapshot: TimerSnapshot;
  presence: PresenceSnapshot;
  view: FieldView;
  strength: Strength;
  companion: CharacterId;
}

export interface FieldPublisher {
  /** Sends an emote and shows it on this window's companion for a moment. */
  sendEmote(kind: EmoteKind): void;
  /** The companion stretches: a focus ended. */
  cueStretch(sequence: number): void;
}

/** `allowed` answers, at the moment of sending, whether emotes may go out. */
export function useFieldPublisher(inputs: FieldInputs, allowed: () => boolean): FieldPublisher {
  const { field, presence } = useDesktopPorts();
  const { snapshot, presence: presenceSnapshot, view, strength, companion } = inputs;
  const [selfEmote, setSelfEmote] = useState<EmoteRef | null>(null);
  const [selfCue, setSelfCue] = useState<FieldCue | null>(null);
  const emoteCounter = useRef(0);
  const allowedNow = useRef(allowed);
  allowedNow.current = allowed;

  const published = useRef<FieldState | undefined>(undefined);
  const fieldState = useMemo((): FieldState => {
    const received = presenceSnapshot.receivedEmote;
    const state: FieldState = {
      focusGeneration: snapshot.generation,
      focusSequence: snapshot.focus_sequence,
      presenceRevision: presenceSnapshot.measurementRevision,
      presenceGeneration: presenceSnapshot.visitGeneration,
      view: snapshot.visit === 'absent' ? 'idle' : view,
      paused: snapshot.state === 'paused',
      strength,
      members: presenceSnapshot.members.map((m) => (received && received.slot === m.slot ? { ...m, emote: received } : { ...m })),
      selfEmote,
      selfCharacter: companion,
      selfCue,
    };
    for (const key of Object.keys(state) as (keyof FieldState)[]) if (state[key] === undefined) delete state[key];
    return keepEqual(published.current, state);
  }, [
    snapshot.generation,
    snapshot.focus_sequence,
    snapshot.visit,
    snapshot.state,
    presenceSnapshot,
    view,
    strength,
    companion,
    selfEmote,
    selfCue,
  ]);
  useEffect(() => {
    published.current = fieldState;
    field.publish(fieldState);
  }, [field, fieldState]);

  const sendEmote = useCallback(
    (kind: EmoteKind) => {
      if (!allowedNow.current()) return;
      presence.sendEmote(kind);
      emoteCounter.current += 1;
      const sequence = emoteCounter.current;
      setSelfEmote({ kind, sequence });
      setTimeout(() => setSelfEmote((e) => (e && e.sequence === sequence ? null : e)), SELF_EMOTE_MS);
    },
    [presence],
  );
  const cueStretch = useCallback((sequence: number) => setSelfCue({ kind: 'stretch', sequence }), []);

  return useMemo(() => ({ sendEmote, cueStretch }), [sendEmote, cueStretch]);
}
