// A sound engine for page tests that do not listen to it.
import type { SoundEngine } from '../audio/soundEngine';

export const silentEngine = (): SoundEngine => ({
  unlock: async () => undefined,
  start: async () => undefined,
  stop: () => undefined,
  setVolume: () => undefined,
  setAttenuated: () => undefined,
  playChime: async () => undefined,
  cancelChimes: () => undefined,
  dispose: () => undefined,
});
