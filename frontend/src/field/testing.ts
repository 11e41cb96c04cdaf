// Helpers shared by the field's tests.
import { initialFieldState } from '../ports/defaults';
import type { FieldMember, FieldState } from '../ports/types';
import type { RandomSource } from './random';

/** Hands out the given values in order, then `rest` forever; counts the draws. */
export function scriptedRandom(values: number[] = [], rest = 1): RandomSource & { draws: number; push(...v: number[]): void } {
  const queue = [...values];
  const source = {
    draws: 0,
    next() {
      source.draws += 1;
      return queue.length > 0 ? queue.shift()! : rest;
    },
    push(...v: number[]) {
      queue.push(...v);
    },
  };
  return source;
}

export const member = (slot: number, extra: Partial<FieldMember> = {}): FieldMember => ({
  slot,
  resting: false,
  stale: false,
  character: 'dog-shiba',
  ...extra,
});

/** A focus period at strength "normal" for visit 3, focus period 2, presence revision 7. */
export const focusState = (extra: Partial<FieldState> = {}): FieldState => ({
  ...initialFieldState(),
  focusGeneration: 3,
  focusSequence: 2,
  presenceRevision: 7,
  presenceGeneration: 3,
  view: 'focus',
  ...extra,
});
