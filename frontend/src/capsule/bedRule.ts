import type { SoundEngine } from '../audio/soundEngine';
import type { CapsuleView } from './machine';
import type { AmbientSound, BedSound } from './settings';

export interface BedInput {
  sound: AmbientSound;
  volume: number;
  /** The effective view: under the settings, the view they cover. */
  view: CapsuleView;
  paused: boolean;
}

/** The bed this rule started, if any; forgotten when its start fails so the next change retries. */
export interface StartedBed {
  current: BedSound | null;
}

const SOUNDING: readonly CapsuleView[] = ['focus', 'breaking', 'breakPrompt'];

/** Steers the engine from the ambient setting, the view and the timer's pause. */
export function applyBedRule(engine: SoundEngine, started: StartedBed, input: BedInput): void {
  if (input.sound === 'silence' || !SOUNDING.includes(input.view)) {
    if (started.current !== null) {
      started.current = null;
      engine.stop();
    }
    return;
  }
  if (started.current !== input.sound) {
    const sound = input.sound;
    started.current = sound;
    engine.start(sound, input.volume).catch(() => {
      if (started.current === sound) started.current = null;
    });
  } else {
    engine.setVolume(input.volume);
  }
  engine.setAttenuated(input.paused || input.view === 'breaking' || input.view === 'breakPrompt');
}
