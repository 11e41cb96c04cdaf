import { useMemo } from 'react';
import { useDesktopPorts } from '../ports/context';
import type { TimerPort, TimerSnapshot } from '../ports/types';
import { timerSnapshotStore } from './timerStore';

/**
 * The timer's commands for the views: each reply is handed to the timer store
 * before the caller sees it, so every view shows the same snapshot.
 */
export interface TimerActions {
  start: TimerPort['start'];
  pause: TimerPort['pause'];
  resume: TimerPort['resume'];
  end: TimerPort['end'];
  split: TimerPort['split'];
  /** Asks for a snapshot; the caller decides whether it is still wanted (`accept`). */
  poll: TimerPort['poll'];
  accept(snapshot: TimerSnapshot): void;
}

export function useTimerActions(): TimerActions {
  const { timer } = useDesktopPorts();
  return useMemo(() => {
    const store = timerSnapshotStore(timer);
    const accepted = (reply: Promise<TimerSnapshot>) =>
      reply.then((snapshot) => {
        store.accept(snapshot);
        return snapshot;
      });
    return {
      start: (...args) => accepted(timer.start(...args)),
      pause: (generation) => accepted(timer.pause(generation)),
      resume: (generation) => accepted(timer.resume(generation)),
      end: (generation) => accepted(timer.end(generation)),
      split: (generation) => accepted(timer.split(generation)),
      poll: () => timer.poll(),
      accept: store.accept,
    };
  }, [timer]);
}
