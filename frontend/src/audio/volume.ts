// The one volume rule of the page: 0 to 1, and a value that is not a finite
// number (a slider or a stored text gone wrong) is silence, never a blast.
export const clampVolume = (volume: number): number => (Number.isFinite(volume) ? Math.min(1, Math.max(0, volume)) : 0);
