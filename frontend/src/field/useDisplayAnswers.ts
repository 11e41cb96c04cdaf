// The overlay's answers to the display challenges of usage measurement: one
// run per field state (its key), judged against what the field draws.
import { useEffect, type RefObject } from 'react';
import { useDisplayMeasurement } from '../hooks';
import type { FieldState } from '../ports/types';
import { displayLoopKey, startDisplayLoop } from './displayLoop';
import { captureMemberImages, displayVerdict, readField } from './verdict';

/** No measurement port (outside the overlay) answers nothing. */
export function useDisplayAnswers(state: FieldState, fieldRef: RefObject<HTMLElement | null>): void {
  const port = useDisplayMeasurement();
  const key = displayLoopKey(state);
  useEffect(() => {
    if (!port) return;
    // The run keeps the state it started with; a change of the key starts the next one.
    return startDisplayLoop(port, state, {
      capture: () => (fieldRef.current ? captureMemberImages(fieldRef.current) : []),
      judge: (captured, stopped) => displayVerdict(state, readField(fieldRef.current, captured, stopped)),
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the key stands for the state
  }, [port, key, fieldRef]);
}
