/** For a promise nobody waits on (`.catch(ignore)`) and a release with nothing to release. */
export const ignore = (): undefined => undefined;
