// Ambient beds and end chimes, played with Web Audio in the capsule window.
// Every level change is a ramp on the audio clock; asynchronous steps are
// guarded by a start generation (beds) and a chime token (chimes).
import type { BedSound, ChimeVoice, EndKind } from '../ports/types';
import { clampVolume } from './volume';

export const BED_ASSETS: Record<BedSound, { path: string; trim: number }> = {
  rain: { path: '/audio/ambient/rain-bed.m4a', trim: 10 ** (-8.7 / 20) },
  night: { path: '/audio/ambient/night-bed.m4a', trim: 1 },
};

interface Partial3 {
  ratio: number;
  amplitude: number;
  decay: number;
}

export const CHIME_VOICES: Record<ChimeVoice, { base: number; partials: Partial3[]; attack: number; gap: number }> = {
  wood: {
    base: 0.5,
    partials: [
      { ratio: 1, amplitude: 1, decay: 0.5 },
      { ratio: 3.98, amplitude: 0.22, decay: 0.12 },
    ],
    attack: 0.003,
    gap: 0.16,
  },
  bell: {
    base: 1,
    partials: [
      { ratio: 1, amplitude: 1, decay: 1.3 },
      { ratio: 2.76, amplitude: 0.32, decay: 0.55 },
      { ratio: 5.4, amplitude: 0.1, decay: 0.25 },
    ],
    attack: 0.004,
    gap: 0.2,
  },
};

export const CHIME_MELODIES: Record<EndKind, readonly [number, number]> = {
  focus: [659.25, 493.88],
  break: [493.88, 659.25],
};

const FADE = 3;
const ATTENUATION = 0.5;
const VOLUME_RAMP = 0.15;
const REPLACED_FADE = 0.25;
const CHIME_GAIN = 0.28;
const CHIME_LEAD = 0.03;
const DECAY_FLOOR = 0.0001;
const OSCILLATOR_TAIL = 0.05;
export const DEFAULT_ENGINE_VOLUME = 0.7;

export interface SoundEngine {
  unlock(): Promise<void>;
  start(sound: BedSound, volume: number): Promise<void>;
  stop(): void;
  setVolume(volume: number): void;
  setAttenuated(attenuated: boolean): void;
  playChime(voice: ChimeVoice, melody: EndKind, volume: number): Promise<void>;
  cancelChimes(): void;
  dispose(): void;
}

export interface SoundEngineOptions {
  createContext?: () => AudioContext;
  /** The bytes of an embedded asset; fails when it cannot be read. */
  fetchAsset?: (path: string) => Promise<ArrayBuffer>;
}

async function fetchAsset(path: string): Promise<ArrayBuffer> {
  const response = await fetch(path);
  if (!response.ok) throw new Error(`ambient sound asset unavailable: ${path}`);
  return response.arrayBuffer();
}

interface Bed {
  gain: GainNode;
  sources: Set<AudioBufferSourceNode>;
  stopping: boolean;
}

/**
 * Holds a parameter where it is now. Where an engine lacks `cancelAndHoldAtTime`
 * (Firefox, older WebKit), the scheduled values are cancelled and the present
 * value set instead.
 */
export function holdAt(param: AudioParam, at: number): void {
  if (typeof param.cancelAndHoldAtTime === 'function') {
    param.cancelAndHoldAtTime(at);
  } else {
    const present = param.value;
    param.cancelScheduledValues(at);
    param.setValueAtTime(present, at);
  }
}

export function createSoundEngine(options: SoundEngineOptions = {}): SoundEngine {
  const createContext = options.createContext ?? (() => new AudioContext());
  const readAsset = options.fetchAsset ?? fetchAsset;
  let context: AudioContext | null = null;
  let current: Bed | null = null;
  let sound: BedSound | null = null;
  let volume = DEFAULT_ENGINE_VOLUME;
  let attenuated = false;
  let generation = 0;
  let chimeToken = 0;
  const timers = new Set<ReturnType<typeof setTimeout>>();
  const retiring = new Set<{ bed: Bed; timer: ReturnType<typeof setTimeout> }>();
  const decoded = new Map<string, AudioBuffer>();

  const audio = () => (context ??= createContext());
  const resumed = async (ctx: AudioContext) => {
    if (ctx.state !== 'running') await ctx.resume();
  };
  const target = () => (sound ? volume * (attenuated ? ATTENUATION : 1) * BED_ASSETS[sound].trim : 0);

  const release = (bed: Bed) => {
    for (const source of bed.sources) {
      try {
        source.stop();
      } catch {
        // Never started or already stopped.
      }
      source.disconnect();
    }
    bed.sources.clear();
    bed.gain.disconnect();
  };

  const clearTimers = () => {
    for (const timer of timers) clearTimeout(timer);
    timers.clear();
  };

  const later = (seconds: number, run: () => void) => {
    const timer = setTimeout(() => {
      timers.delete(timer);
      run();
    }, seconds * 1000);
    timers.add(timer);
  };

  // The replaced bed fades out quickly on its own; the new one does not wait for it.
  const retire = () => {
    clearTimers();
    const bed = current;
    current = null;
    sound = null;
    if (!bed) return;
    if (!context) {
      release(bed);
      return;
    }
    const now = context.currentTime;
    holdAt(bed.gain.gain, now);
    bed.gain.gain.linearRampToValueAtTime(0, now + REPLACED_FADE);
    const entry = {
      bed,
      timer: setTimeout(() => {
        retiring.delete(entry);
        release(bed);
      }, REPLACED_FADE * 1000),
    };
    retiring.add(entry);
  };

  const load = async (path: string): Promise<AudioBuffer> => {
    const cached = decoded.get(path);
    if (cached) return cached;
    try {
      const bytes = await readAsset(path);
      const buffer = await audio().decodeAudioData(bytes);
      decoded.set(path, buffer);
      return buffer;
    } catch {
      throw new Error(`ambient sound asset unavailable: ${path}`);
    }
  };

  const ramp = (seconds: number) => {
    if (!context || !current || current.stopping) return;
    const now = context.currentTime;
    holdAt(current.gain.gain, now);
    current.gain.gain.linearRampToValueAtTime(target(), now + seconds);
  };

  return {
    async unlock() {
      await resumed(audio());
    },

    async start(next, nextVolume) {
      const mine = ++generation;
      retire();
      sound = next;
      volume = clampVolume(nextVolume);
      const ctx = audio();
      await resumed(ctx);
      // A later start or a stop while the context resumed wins.
      if (mine !== generation) return;
      const gain = ctx.createGain();
      gain.gain.setValueAtTime(0, ctx.currentTime);
      gain.connect(ctx.destination);
      const bed: Bed = { gain, sources: new Set(), stopping: false };
      current = bed;
      const buffer = await load(BED_ASSETS[next].path);
      if (mine !== generation || current !== bed) return;
      const source = ctx.createBufferSource();
      source.buffer = buffer;
      source.loop = true;
      const unity = ctx.createGain();
      unity.gain.value = 1;
      source.connect(unity);
      unity.connect(gain);
      source.onended = () => bed.sources.delete(source);
      bed.sources.add(source);
      source.start();
      const now = ctx.currentTime;
      gain.gain.setValueAtTime(0, now);
      gain.gain.linearRampToValueAtTime(target(), now + FADE);
    },

    stop() {
      generation += 1;
      clearTimers();
      const bed = current;
      if (!bed) {
        sound = null;
        return;
      }
      if (!context) {
        current = null;
        sound = null;
        release(bed);
        return;
      }
      bed.stopping = true;
      const now = context.currentTime;
      holdAt(bed.gain.gain, now);
      bed.gain.gain.linearRampToValueAtTime(0, now + FADE);
      later(FADE + 0.05, () => {
        if (current !== bed) return;
        current = null;
        sound = null;
        release(bed);
      });
    },

    setVolume(next) {
      volume = clampVolume(next);
      ramp(VOLUME_RAMP);
    },

    setAttenuated(flag) {
      attenuated = flag;
      ramp(FADE);
    },

    async playChime(voice, melody, chimeVolume) {
      const token = chimeToken;
      const ctx = audio();
      await resumed(ctx);
      if (token !== chimeToken || ctx !== context) return;
      const { base, partials, attack, gap } = CHIME_VOICES[voice];
      const output = ctx.createGain();
      output.gain.value = CHIME_GAIN * clampVolume(chimeVolume);
      output.connect(ctx.destination);
      const t0 = ctx.currentTime + CHIME_LEAD;
      CHIME_MELODIES[melody].forEach((note, i) => {
        const start = t0 + i * gap;
        const level = i === 0 ? 0.85 : 1;
        for (const { ratio, amplitude, decay } of partials) {
          const oscillator = ctx.createOscillator();
          oscillator.type = 'sine';
          oscillator.frequency.value = note * base * ratio;
          const envelope = ctx.createGain();
          envelope.gain.setValueAtTime(0, start);
          envelope.gain.linearRampToValueAtTime(amplitude * level, start + attack);
          envelope.gain.exponentialRampToValueAtTime(DECAY_FLOOR, start + decay);
          oscillator.connect(envelope);
          envelope.connect(output);
          oscillator.start(start);
          oscillator.stop(start + decay + OSCILLATOR_TAIL);
        }
      });
    },

    cancelChimes() {
      chimeToken += 1;
    },

    dispose() {
      generation += 1;
      chimeToken += 1;
      clearTimers();
      if (current) release(current);
      current = null;
      sound = null;
      for (const { bed, timer } of retiring) {
        clearTimeout(timer);
        release(bed);
      }
      retiring.clear();
      const ctx = context;
      context = null;
      ctx?.close().catch(() => undefined);
    },
  };
}
