// The field state the overlay draws, relayed only when it changed (equal
// inputs keep the object published last), and this window's own emote and
// stretch cue (which the capsule store holds) in it.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTimerStore } from '../hooks';
import { keepEqual } from '../hooks/steady';
import { useDesktopPorts } from '../ports/context';
import type { CharacterId, EmoteKind, EmoteRef, FieldState, FieldView, PresenceSnapshot, Strength, TimerSnapshot } from '../ports/types';
import { useCapsuleState, useCapsuleStore } from './useCapsuleStore';

export const SELF_EMOTE_MS = 2_200;

export interface FieldInputs {
  snapshot: TimerSnapshot;
  presence: PresenceSnapshot;
  view: FieldView;
  strength: Strength;
  companion: CharacterId;
}

export interface FieldPublisher {
  /** Sends an emote and shows it on this window's companion for a moment: only while the strength is "normal" outside an "absent" visit. */
  sendEmote(kind: EmoteKind): void;
}

export function useFieldPublisher(inputs: FieldInputs): FieldPublisher {
  const { field, presence } = useDesktopPorts();
  const capsule = useCapsuleStore();
  const timerStore = useTimerStore();
  const { selfCue } = useCapsuleState();
  const { snapshot, presence: presenceSnapshot, view, strength, companion } = inputs;
  const [selfEmote, setSelfEmote] = useState<EmoteRef | null>(null);
  const emoteCounter = useRef(0);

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
      if (capsule.get().settings.strength !== 'normal' || timerStore.get().visit === 'absent') return;
      presence.sendEmote(kind);
      emoteCounter.current += 1;
      const sequence = emoteCounter.current;
      setSelfEmote({ kind, sequence });
      setTimeout(() => setSelfEmote((e) => (e && e.sequence === sequence ? null : e)), SELF_EMOTE_MS);
    },
    [presence, capsule, timerStore],
  );

  return useMemo(() => ({ sendEmote }), [sendEmote]);
}
