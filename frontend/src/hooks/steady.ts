// Deliveries arrive four times a second whether or not anything changed; the
// views see a new object only when the value really differs, so an unchanged
// delivery renders nothing.

/** Equality of two JSON values (plain objects, arrays, primitives); member order does not count. */
export function jsonEqual(a: unknown, b: unknown, ignoreKey?: string): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i += 1) if (!jsonEqual(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  let count = 0;
  for (const key in left) {
    if (key === ignoreKey || left[key] === undefined) continue;
    count += 1;
    if (!jsonEqual(left[key], right[key])) return false;
  }
  for (const key in right) if (key !== ignoreKey && right[key] !== undefined) count -= 1;
  return count === 0;
}

/**
 * Reads through `read`, answering the previously answered object while the
 * new one is equal to it, so `useSyncExternalStore` sees no change.
 */
export function steady<T>(read: () => T): () => T {
  let seen: T | undefined;
  let shown: T | undefined;
  let primed = false;
  return () => {
    const next = read();
    if (!primed || next !== seen) {
      seen = next;
      if (!primed || !jsonEqual(next, shown)) shown = next;
      primed = true;
    }
    return shown as T;
  };
}

/** Like `steady`, for values computed by the caller: the previous one while equal. */
export function keepEqual<T>(previous: T | undefined, next: T): T {
  return previous !== undefined && jsonEqual(previous, next) ? previous : next;
}
