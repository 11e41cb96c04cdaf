// Small pieces the cards share.
import { useEffect, useRef, useState, type RefObject } from 'react';
import { rippleLevel } from './rhythm';

export const CONFIRM_WINDOW_MS = 4_000;

/**
 * Two-press confirmation: the first press arms, a second press while armed
 * runs the action. Escape anywhere, a press outside the container (caught
 * before any other handler) or the window running out disarms.
 */
export function useTwoPress(container: RefObject<HTMLElement | null>, onExpire?: () => void) {
  const [armed, setArmed] = useState(false);
  const expire = useRef(onExpire);
  expire.current = onExpire;

  useEffect(() => {
    if (!armed) return undefined;
    const timer = setTimeout(() => {
      setArmed(false);
      expire.current?.();
    }, CONFIRM_WINDOW_MS);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setArmed(false);
    };
    const onPress = (e: Event) => {
      if (!(e.target instanceof Node) || !container.current?.contains(e.target)) setArmed(false);
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('pointerdown', onPress, true);
    return () => {
      clearTimeout(timer);
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('pointerdown', onPress, true);
    };
  }, [armed, container]);

  return {
    armed,
    press(action: () => void) {
      if (armed) {
        setArmed(false);
        action();
      } else {
        setArmed(true);
      }
    },
    disarm: () => setArmed(false),
  };
}

/** A button of role "switch"; a press reports the opposite of its state. */
export function Switch({
  checked,
  onChange,
  label,
  labelledBy,
  describedBy,
  disabled,
}: {
  checked: boolean;
  onChange: (next: boolean) => void;
  label?: string;
  labelledBy?: string;
  describedBy?: string;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      className="settings-switch"
      aria-checked={checked}
      aria-label={label}
      aria-labelledby={labelledBy}
      aria-describedby={describedBy}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    />
  );
}

export function SessionRipples({ sessions, className }: { sessions: number; className?: string }) {
  const level = rippleLevel(sessions);
  return (
    <span className={className ? `session-ripples ${className}` : 'session-ripples'} aria-hidden="true">
      {Array.from({ length: level }, (_, i) => (
        <i key={i} className="session-ripple" />
      ))}
    </span>
  );
}

/** "⏸" is in no font the page can rely on: two bars drawn instead. */
export function PauseGlyph() {
  return (
    <svg className="pause-glyph" viewBox="0 0 10 10" width="10" height="10" aria-hidden="true" focusable="false">
      <rect x="2" y="1.5" width="2" height="7" rx="0.5" fill="currentColor" />
      <rect x="6" y="1.5" width="2" height="7" rx="0.5" fill="currentColor" />
    </svg>
  );
}
