// What moves in the field: each companion's position, pose, walk, emote chip
// and stretch, and the shared breath counter, all driven by page timers.
// The view feeds it the derived companions after every render; feeding it the
// same input again changes nothing, so a republished equal state costs no
// DOM work.
import type { EmoteKind, FieldCue, Strength } from '../ports/types';
import { BREATH_MS, EMOTE_MS, STRETCH_MS, chooseWalkTarget, walkDuration, type MotionPose, type Point } from './geometry';
import type { RandomSource } from './random';

export interface EmoteInput {
  kind?: EmoteKind;
  sequence?: number;
}

export interface CompanionInput {
  key: string;
  start: Point;
  resting: boolean;
  emote?: EmoteInput | null;
  cue?: FieldCue | null;
}

export interface FieldInput {
  visible: boolean;
  reducedMotion: boolean;
  strength: Strength;
  companions: readonly CompanionInput[];
}

export interface CompanionView {
  x: number;
  y: number;
  pose: MotionPose;
  /** Duration of the current (or last) walk; 0 when it has not walked since roaming began. */
  walkMs: number;
  chip: EmoteKind | null;
  stretching: boolean;
}

export interface FieldView {
  counter: number;
  companions: ReadonlyMap<string, CompanionView>;
}

export interface Timers {
  set(callback: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

// Looked up at call time so that test clocks installed later are used.
const pageTimers: Timers = {
  set: (callback, ms) => setTimeout(callback, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export const initialCompanionView = (start: Point): CompanionView => ({
  x: start.x,
  y: start.y,
  pose: 'stand',
  walkMs: 0,
  chip: null,
  stretching: false,
});

class Companion {
  view: CompanionView;
  roaming = false;
  walkTimer: unknown = null;
  sitTimer: unknown = null;
  chipTimer: unknown = null;
  stretchTimer: unknown = null;
  emoteSeen = 0;

  constructor(
    start: Point,
    /** The cue it came in with is history, not a new cue. */
    public cueSeen: number,
  ) {
    this.view = initialCompanionView(start);
  }
}

export class FieldModel {
  private readonly companions = new Map<string, Companion>();
  private counter = 0;
  private breathTimer: unknown = null;
  private snapshot: FieldView = { counter: 0, companions: new Map() };
  private dirty = false;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly random: RandomSource,
    private readonly timers: Timers = pageTimers,
  ) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  getSnapshot = (): FieldView => this.snapshot;

  /** Brings every companion in line with the input; also restarts the timers after `dispose`. */
  update(input: FieldInput): void {
    const present = new Set(input.companions.map((c) => c.key));
    for (const [key, companion] of this.companions) {
      if (present.has(key)) continue;
      this.cancelTimers(companion);
      this.companions.delete(key);
      this.dirty = true;
    }
    for (const entry of input.companions) {
      let companion = this.companions.get(entry.key);
      if (!companion) {
        companion = new Companion(entry.start, entry.cue?.sequence ?? 0);
        this.companions.set(entry.key, companion);
        this.dirty = true;
      }
      this.applyRoaming(companion, input, entry);
      this.applyEmote(companion, entry.emote, input.strength);
      this.applyCue(companion, entry.cue, input.reducedMotion);
    }
    this.applyBreath(input.visible && !input.reducedMotion);
    this.publish();
  }

  /** Ends every timer (the view went away); a later `update` starts afresh. */
  dispose(): void {
    for (const companion of this.companions.values()) {
      this.cancelTimers(companion);
      this.stopRoaming(companion);
    }
    if (this.breathTimer !== null) this.timers.clear(this.breathTimer);
    this.breathTimer = null;
  }

  private applyRoaming(companion: Companion, input: FieldInput, entry: CompanionInput): void {
    const roaming = input.visible && !input.reducedMotion && !entry.resting && input.strength !== 'hidden';
    if (roaming === companion.roaming) return;
    if (!roaming) {
      this.stopRoaming(companion);
      return;
    }
    companion.roaming = true;
    this.waitToWalk(companion);
    this.sitLoop(companion);
  }

  private stopRoaming(companion: Companion): void {
    companion.roaming = false;
    this.clearTimer(companion, 'walkTimer');
    this.clearTimer(companion, 'sitTimer');
    // A walk in progress ends at its target, which is already the position.
    this.patch(companion, { pose: 'stand', walkMs: 0 });
  }

  private waitToWalk(companion: Companion): void {
    const wait = 5_000 + Math.round(13_000 * this.random.next());
    companion.walkTimer = this.timers.set(() => {
      companion.walkTimer = null;
      if (companion.view.pose !== 'stand') {
        this.waitToWalk(companion);
        return;
      }
      const from = { x: companion.view.x, y: companion.view.y };
      const target = chooseWalkTarget(from, this.random);
      const walkMs = walkDuration(from, target);
      this.patch(companion, { x: target.x, y: target.y, pose: 'walk', walkMs });
      this.publish();
      companion.walkTimer = this.timers.set(() => {
        companion.walkTimer = null;
        this.patch(companion, { pose: 'stand' });
        this.publish();
        this.waitToWalk(companion);
      }, walkMs);
    }, wait);
  }

  private sitLoop(companion: Companion): void {
    const delay = 12_000 + Math.round(23_000 * this.random.next());
    const sit = this.random.next() < 0.5;
    const duration = 6_000 + Math.round(9_000 * this.random.next());
    companion.sitTimer = this.timers.set(() => {
      companion.sitTimer = null;
      if (!sit || companion.view.pose !== 'stand') {
        this.sitLoop(companion);
        return;
      }
      this.patch(companion, { pose: 'sit' });
      this.publish();
      companion.sitTimer = this.timers.set(() => {
        companion.sitTimer = null;
        this.patch(companion, { pose: 'stand' });
        this.publish();
        this.sitLoop(companion);
      }, duration);
    }, delay);
  }

  private applyEmote(companion: Companion, emote: EmoteInput | null | undefined, strength: Strength): void {
    const sequence = emote?.sequence ?? 0;
    if (emote?.kind && sequence > companion.emoteSeen) {
      // Seen even when the chip is not shown: a later return to "normal" does not replay it.
      companion.emoteSeen = sequence;
      if (strength === 'normal') {
        this.showChip(companion, emote.kind);
        return;
      }
    }
    if (!emote || sequence === 0 || strength !== 'normal') {
      this.hideChip(companion);
    } else if (companion.view.chip !== null && companion.chipTimer === null) {
      this.showChip(companion, companion.view.chip);
    }
  }

  private showChip(companion: Companion, kind: EmoteKind): void {
    this.clearTimer(companion, 'chipTimer');
    this.patch(companion, { chip: kind });
    companion.chipTimer = this.timers.set(() => {
      companion.chipTimer = null;
      this.patch(companion, { chip: null });
      this.publish();
    }, EMOTE_MS);
  }

  private hideChip(companion: Companion): void {
    this.clearTimer(companion, 'chipTimer');
    this.patch(companion, { chip: null });
  }

  private applyCue(companion: Companion, cue: FieldCue | null | undefined, reducedMotion: boolean): void {
    const sequence = cue?.sequence ?? 0;
    if (cue && sequence > companion.cueSeen) {
      companion.cueSeen = sequence;
      if (!reducedMotion) {
        this.startStretch(companion);
        return;
      }
    }
    if (reducedMotion) {
      this.clearTimer(companion, 'stretchTimer');
      this.patch(companion, { stretching: false });
    } else if (companion.view.stretching && companion.stretchTimer === null) {
      this.startStretch(companion);
    }
  }

  private startStretch(companion: Companion): void {
    this.clearTimer(companion, 'stretchTimer');
    this.patch(companion, { stretching: true });
    companion.stretchTimer = this.timers.set(() => {
      companion.stretchTimer = null;
      this.patch(companion, { stretching: false });
      this.publish();
    }, STRETCH_MS);
  }

  private applyBreath(breathing: boolean): void {
    if (breathing && this.breathTimer === null) {
      const tick = () => {
        this.breathTimer = this.timers.set(() => {
          this.counter += 1;
          this.dirty = true;
          this.publish();
          tick();
        }, BREATH_MS);
      };
      tick();
    } else if (!breathing && this.breathTimer !== null) {
      // The counter keeps its value.
      this.timers.clear(this.breathTimer);
      this.breathTimer = null;
    }
  }

  private clearTimer(companion: Companion, which: 'walkTimer' | 'sitTimer' | 'chipTimer' | 'stretchTimer'): void {
    if (companion[which] !== null) this.timers.clear(companion[which]);
    companion[which] = null;
  }

  private cancelTimers(companion: Companion): void {
    this.clearTimer(companion, 'walkTimer');
    this.clearTimer(companion, 'sitTimer');
    this.clearTimer(companion, 'chipTimer');
    this.clearTimer(companion, 'stretchTimer');
  }

  private patch(companion: Companion, change: Partial<CompanionView>): void {
    const view = companion.view;
    const changed = (Object.keys(change) as (keyof CompanionView)[]).some((key) => view[key] !== change[key]);
    if (!changed) return;
    companion.view = { ...view, ...change };
    this.dirty = true;
  }

  private publish(): void {
    if (!this.dirty) return;
    this.dirty = false;
    const companions = new Map<string, CompanionView>();
    for (const [key, companion] of this.companions) companions.set(key, companion.view);
    this.snapshot = { counter: this.counter, companions };
    for (const listener of [...this.listeners]) listener();
  }
}
