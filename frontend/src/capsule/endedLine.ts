// The break card's ended line: why the last part ended, from the prompt the
// timer holds, and its text as the seconds since then count on.
import type { AwaitingReason, TimerSnapshot } from '../ports/types';
import { endedLine as endedTexts } from '../texts';

/** The ended line's data: the timer's prompt (`since`, seconds ago). */
export interface EndedLineData {
  reason: AwaitingReason;
  focused: number;
  since: number;
}

/** The line for the prompt the snapshot holds; none without one. */
export const endedLine = (snapshot: TimerSnapshot): EndedLineData | null =>
  snapshot.awaiting ? { reason: snapshot.awaiting.reason, focused: snapshot.awaiting.focused, since: snapshot.awaiting.since } : null;

export function endedLineText(data: EndedLineData, secondsAgo: number, open: boolean): string {
  const ago = endedTexts.ago(Math.max(0, secondsAgo));
  switch (data.reason) {
    case 'focus_split':
      return endedTexts.split(data.focused);
    case 'break_elapsed':
      return endedTexts.breakElapsed(ago);
    case 'focus_elapsed':
      return endedTexts.focusElapsed(data.focused, ago, open);
  }
}
