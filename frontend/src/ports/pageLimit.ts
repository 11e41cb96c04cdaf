// The page's own bound on commands it waits on. The native side always
// answers, but one lost answer must not leave a control dead for the page's
// life: past the bound the command rejects with `NoAnswer`, the caller
// releases its control and says the action did not complete, and the answer,
// should it still come, is dropped. `invoke` applies each command's bound
// (commands.ts); no caller applies one of its own.

/**
 * Each bound lies well above the command's own native bound: store reads wait
 * up to 5 s for a lock; measurement changes and the deletion up to about 5 s
 * on a stuck keyring plus a 5 s request; feedback has its 10 s request, the
 * issue report its 10 s request and then the export.
 */
export const PAGE_LIMIT_MS = {
  start: 15_000,
  storeRead: 15_000,
  storeWrite: 15_000,
  measurement: 20_000,
  deleteAll: 20_000,
  retry: 20_000,
  privacy: 15_000,
  share: 20_000,
  feedback: 25_000,
  report: 40_000,
} as const;

/** The rejection of a command that did not answer within its bound. */
export class NoAnswer extends Error {
  constructor() {
    super('no answer within the page limit');
    this.name = 'NoAnswer';
  }
}

export const isNoAnswer = (error: unknown): error is NoAnswer => error instanceof NoAnswer;

/** `work`'s outcome when it settles within `ms`, else a `NoAnswer` rejection; a later outcome is dropped. */
export function withinLimit<T>(work: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new NoAnswer()), ms);
    work.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}
