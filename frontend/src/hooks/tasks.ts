// One hook per task a view asks of the ports: the views get a function for
// the task, never the port that carries it. Each function stays the same for
// the same ports.
import { useCallback } from 'react';
import { useDesktopPorts } from '../ports/context';
import type { MonthStats, PointerPosition, TodayStats } from '../ports/types';
import { useShellEvent } from './shellEvent';

/** Reads today's completed sessions and focused minutes. */
export function useTodayStats(): () => Promise<TodayStats> {
  const { store } = useDesktopPorts();
  return useCallback(() => store.todayStats(), [store]);
}

/** Reads one month's days and totals. */
export function useMonthStats(): (year: number, month: number) => Promise<MonthStats> {
  const { store } = useDesktopPorts();
  return useCallback((year: number, month: number) => store.monthStats(year, month), [store]);
}

/** Reads the stored companion's name (null when none is stored). */
export function useStoredCompanion(): () => Promise<string | null> {
  const { store } = useDesktopPorts();
  return useCallback(() => store.getSetting('companion_character'), [store]);
}

/**
 * Tells the shell a text field took the user's press (true) or was left
 * (false); a shell without the command or a failed one changes nothing.
 */
export function useTextInputFocus(): (focused: boolean) => void {
  const { uiCommands } = useDesktopPorts();
  return useCallback((focused: boolean) => void uiCommands.setTextInputFocus?.(focused).catch(() => undefined), [uiCommands]);
}

/** A text field's press that found no way to the keyboard, as the shell tells it. */
export function useKeyboardRefused(callback: () => void): void {
  useShellEvent(useDesktopPorts().uiCommands.onKeyboardRefused, callback);
}

/** Starts moving the window with the pointer held down, where the shell can. */
export function useWindowDrag(): () => void {
  const { uiCommands } = useDesktopPorts();
  return useCallback(() => void uiCommands.beginWindowDrag?.().catch(() => undefined), [uiCommands]);
}

/** The pointer entering (true) and leaving (false) the window, as the shell sees it. */
export function usePointerOver(callback: (over: boolean) => void): void {
  useShellEvent(useDesktopPorts().uiCommands.onPointerOver, callback);
}

/** The pointer's moves over the window, from the window's bottom-left. */
export function usePointerMove(callback: (position: PointerPosition) => void): void {
  useShellEvent(useDesktopPorts().uiCommands.onPointerMove, callback);
}
