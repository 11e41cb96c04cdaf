// The capsule's sound: one engine for the app's life (a second mount makes a
// fresh one), the ambient bed steered by the setting, the view and the pause,
// and the end chimes.
import { useEffect, useMemo, useRef } from 'react';
import type { SoundEngine } from '../audio/soundEngine';
import { ignore } from '../ignore';
import type { EndKind } from '../ports/types';
import { applyBedRule, type BedInput, type StartedBed } from './bedRule';
import type { CapsuleView } from './machine';
import type { EndChime, SettingsValues } from './settings';

export interface Soundscape {
  /** Unlocks audio on a user gesture, unless nothing would sound. */
  unlockForGesture(settings: SettingsValues): void;
  unlock(): void;
  playChime(chime: EndChime, kind: EndKind, volume: number): void;
  cancelChimes(): void;
  setVolume(volume: number): void;
  steerBed(input: BedInput): void;
}

export function useSoundscape(createEngine: () => SoundEngine): Soundscape {
  const engine = useRef<SoundEngine | null>(null);
  const startedBed = useRef<StartedBed>({ current: null });

  useEffect(() => {
    const created = createEngine();
    engine.current = created;
    startedBed.current = { current: null };
    return () => {
      created.dispose();
      if (engine.current === created) engine.current = null;
    };
  }, [createEngine]);

  return useMemo(
    () => ({
      unlockForGesture({ ambientSound: sound, endChime }) {
        if (sound === 'silence' && endChime === 'none') return;
        engine.current?.unlock().catch(ignore);
      },
      unlock: () => void engine.current?.unlock().catch(ignore),
      playChime(chime, kind, volume) {
        if (chime !== 'none') engine.current?.playChime(chime, kind, volume).catch(ignore);
      },
      cancelChimes: () => engine.current?.cancelChimes(),
      setVolume: (volume) => engine.current?.setVolume(volume),
      steerBed(input) {
        if (engine.current) applyBedRule(engine.current, startedBed.current, input);
      },
    }),
    [],
  );
}

/** Steers the ambient bed once the settings are read. */
export function useAmbientBed(soundscape: Soundscape, loaded: boolean, settings: SettingsValues, view: CapsuleView, paused: boolean): void {
  const { ambientSound: sound, ambientVolume: volume } = settings;
  useEffect(() => {
    if (loaded) soundscape.steerBed({ sound, volume, view, paused });
  }, [soundscape, loaded, sound, volume, view, paused]);
}
