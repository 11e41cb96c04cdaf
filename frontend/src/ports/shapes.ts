// Member tables for what crosses the bridge, written in the notation of
// contract/wire.json: one table both reads a payload and, in the tests, is held
// to the contract, so a member renamed on either side fails there instead of
// vanishing here.

/** `object`: an object whose members the contract lists elsewhere (an analytics event's properties). */
export type Scalar = 'string' | 'integer' | 'number' | 'boolean' | 'null' | 'object';

export type Shape =
  | Scalar
  /** A text of a closed set; `vocabulary` names the contract's list when it has one. */
  | { readonly kind: 'text'; readonly texts: readonly string[]; readonly vocabulary?: string }
  /** Members by name; a name ending in "?" may be absent or null. */
  | { readonly kind: 'object'; readonly members: Readonly<Record<string, Shape>> }
  | { readonly kind: 'array'; readonly of: Shape }
  | { readonly kind: 'either'; readonly of: readonly Shape[] };

export const text = <const T extends readonly string[]>(texts: T, vocabulary?: string) => ({ kind: 'text', texts, vocabulary }) as const;
export const object = <const M extends Readonly<Record<string, Shape>>>(members: M) => ({ kind: 'object', members }) as const;
export const arrayOf = <const S extends Shape>(of: S) => ({ kind: 'array', of }) as const;
export const orNull = <const S extends Shape>(shape: S) => ({ kind: 'either', of: [shape, 'null'] }) as const;

/** The record a table reads: required members as given, optional ones possibly absent or null. */
export type Infer<S> = S extends 'string'
  ? string
  : S extends 'integer' | 'number'
    ? number
    : S extends 'boolean'
      ? boolean
      : S extends 'null'
        ? null
        : S extends 'object'
          ? object
          : S extends { kind: 'text'; texts: readonly (infer T)[] }
            ? T
            : S extends { kind: 'array'; of: infer O }
              ? Infer<O>[]
              : S extends { kind: 'either'; of: readonly (infer O)[] }
                ? Infer<O>
                : S extends { kind: 'object'; members: infer M }
                  ? Flat<
                      { -readonly [K in keyof M as K extends `${string}?` ? never : K]: Infer<M[K]> } & {
                        -readonly [K in keyof M as K extends `${infer N}?` ? N : never]?: Infer<M[K]> | null;
                      }
                    >
                  : never;
type Flat<T> = { [K in keyof T]: T[K] };

/** A member's name without its optional mark, and whether it has one. */
export function memberName(key: string): { name: string; optional: boolean } {
  return key.endsWith('?') ? { name: key.slice(0, -1), optional: true } : { name: key, optional: false };
}

/** What `read` answers for a value that does not fit. */
export const MISFIT: unique symbol = Symbol('misfit');

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function readScalar(shape: Scalar, v: unknown): unknown {
  switch (shape) {
    case 'string':
      return typeof v === 'string' ? v : MISFIT;
    case 'integer':
      return Number.isSafeInteger(v) ? v : MISFIT;
    case 'number':
      return typeof v === 'number' && Number.isFinite(v) ? v : MISFIT;
    case 'boolean':
      return typeof v === 'boolean' ? v : MISFIT;
    case 'null':
      return v === null ? null : MISFIT;
    case 'object':
      return isRecord(v) ? v : MISFIT;
  }
}

/**
 * The value as the shape reads it: a copy holding only the members the table
 * names (others are left out, so unknown members do no harm), or MISFIT. An
 * absent optional member stays absent; a null one stays null.
 */
export function read(shape: Shape, v: unknown): unknown {
  if (typeof shape === 'string') return readScalar(shape, v);
  switch (shape.kind) {
    case 'text':
      return typeof v === 'string' && shape.texts.includes(v) ? v : MISFIT;
    case 'array': {
      if (!Array.isArray(v)) return MISFIT;
      const out: unknown[] = [];
      for (const element of v) {
        const taken = read(shape.of, element);
        if (taken === MISFIT) return MISFIT;
        out.push(taken);
      }
      return out;
    }
    case 'either':
      for (const one of shape.of) {
        const taken = read(one, v);
        if (taken !== MISFIT) return taken;
      }
      return MISFIT;
    case 'object': {
      if (!isRecord(v)) return MISFIT;
      const out: Record<string, unknown> = {};
      for (const [key, member] of Object.entries(shape.members)) {
        const { name, optional } = memberName(key);
        const given = v[name];
        if (optional && (given === undefined || given === null)) {
          if (given === null) out[name] = null;
          continue;
        }
        const taken = read(member, given);
        if (taken === MISFIT) return MISFIT;
        out[name] = taken;
      }
      return out;
    }
  }
}

/** A payload: its table, and how a value that fits becomes the record the views use. */
export interface Payload<T> {
  readonly shape: Shape;
  /** The record, or MISFIT when the value does not fit the table. */
  take(v: unknown): T | typeof MISFIT;
  /** The record, or null when the value does not fit (for payloads that are never null). */
  read(v: unknown): T | null;
}

export function payload<const S extends Shape>(shape: S): Payload<Infer<S>>;
export function payload<const S extends Shape, T>(shape: S, finish: (fitted: Infer<S>) => T): Payload<T>;
export function payload(shape: Shape, finish?: (fitted: never) => unknown): Payload<unknown> {
  // `read` gives exactly the record the table describes.
  const take = (v: unknown): unknown => {
    const taken = read(shape, v);
    return taken === MISFIT || !finish ? taken : finish(taken as never);
  };
  return {
    shape,
    take,
    read(v) {
      const taken = take(v);
      return taken === MISFIT ? null : taken;
    },
  };
}
