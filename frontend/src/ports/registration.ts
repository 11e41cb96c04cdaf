/**
 * Turns a pending listener registration into a synchronous release function:
 * a registration that completes after release is undone at once.
 */
export function holdRegistration(registration: Promise<() => void>): () => void {
  let released = false;
  let unlisten: (() => void) | null = null;
  registration.then(
    (fn) => {
      if (released) fn();
      else unlisten = fn;
    },
    () => undefined,
  );
  return () => {
    if (released) return;
    released = true;
    if (unlisten) {
      const fn = unlisten;
      unlisten = null;
      fn();
    }
  };
}
