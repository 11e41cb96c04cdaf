// The pill shown while a focus part or a break runs. The panel never takes
// keyboard focus, so besides its own pointer events it follows the native
// pointer events to know what is under the pointer.
import { useCallback, useEffect, useRef, useState } from 'react';
import { usePointerMove, usePointerOver, useWindowDrag } from '../hooks';
import type { EmoteKind, PointerPosition, PresenceSnapshot, Strength } from '../ports/types';
import { EMOTES } from '../sprites';
import { focusCapsuleTexts as T, presenceFailureTexts } from '../texts';
import { PauseGlyph, useTwoPress } from './common';

export const CAPTION_MS = 4_000;
export const PALETTE_MS = 8_000;

const NEXT_STRENGTH: Record<Strength, Strength> = { normal: 'weak', weak: 'hidden', hidden: 'normal' };

/** Minutes and seconds, each at least two digits: "04:05", "120:00". */
export function formatClock(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
}

export interface FocusCapsuleProps {
  breakMode: boolean;
  focused: number;
  remaining: number;
  paused: boolean;
  open: boolean;
  showTime: boolean;
  strength: Strength;
  presence: PresenceSnapshot;
  retryConnection?: () => Promise<boolean>;
  onEnd: () => void;
  onSplit: () => void;
  onTogglePause: () => void;
  onStrength: (strength: Strength) => void;
  onEmote: (kind: EmoteKind) => void;
}

function PresenceFailure({ code, retry }: { code: keyof typeof presenceFailureTexts; retry?: () => Promise<boolean> }) {
  const [retrying, setRetrying] = useState(false);
  const [failed, setFailed] = useState(false);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  const press = () => {
    if (retrying || !retry) return;
    setRetrying(true);
    setFailed(false);
    // Unanswered past the command's bound counts as a failed retry.
    retry().then(
      (ok) => alive.current && (setRetrying(false), setFailed(!ok)),
      () => alive.current && (setRetrying(false), setFailed(true)),
    );
  };
  return (
    <div className="presence-failure" role="status">
      <p>{failed ? T.retryFailed : presenceFailureTexts[code]}</p>
      <small>{T.timerKeepsRunning}</small>
      {retry ? null : <small>{T.contactSupport}</small>}
      {retry ? (
        <button type="button" className="presence-failure__retry" aria-label={T.retryLabel} disabled={retrying} onClick={press}>
          {retrying ? T.retrying : T.retry}
        </button>
      ) : null}
    </div>
  );
}

export function FocusCapsule(props: FocusCapsuleProps) {
  const { breakMode, focused, remaining, paused, open, showTime, strength, presence } = props;
  const beginWindowDrag = useWindowDrag();
  const capsule = useRef<HTMLElement>(null);
  const endControl = useRef<HTMLButtonElement>(null);
  const emoteControl = useRef<HTMLDivElement>(null);
  const [caption, setCaptionState] = useState<string | null>(null);
  const captionTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [hovered, setHovered] = useState(false);
  const [paletteOpen, setPaletteOpen] = useState(false);

  const setCaption = useCallback((text: string | null) => {
    if (captionTimer.current) clearTimeout(captionTimer.current);
    captionTimer.current = null;
    setCaptionState(text || null);
    if (text) captionTimer.current = setTimeout(() => setCaptionState(null), CAPTION_MS);
  }, []);
  useEffect(
    () => () => {
      if (captionTimer.current) clearTimeout(captionTimer.current);
    },
    [],
  );

  const countingUp = open && !breakMode;
  const end = useTwoPress(endControl, () => setCaption(null));
  const endCaption = end.armed ? (countingUp ? T.splitArmed : T.endArmed) : countingUp ? T.splitCaption : T.endCaption;
  const pauseCaption = paused ? T.resumeCaption : T.pauseCaption;
  const emotesDisabled = strength !== 'normal';
  const emoteCaption = emotesDisabled ? T.emoteDisabled : T.emoteCaption;

  // Leaving the capsule clears the caption and closes the palette.
  useEffect(() => {
    if (hovered) return;
    setCaption(null);
    setPaletteOpen(false);
  }, [hovered, setCaption]);

  useEffect(() => {
    if (!paletteOpen) return undefined;
    const timer = setTimeout(() => setPaletteOpen(false), PALETTE_MS);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setPaletteOpen(false);
    };
    const onClick = (e: MouseEvent) => {
      if (!(e.target instanceof Node) || !emoteControl.current?.contains(e.target)) setPaletteOpen(false);
    };
    window.addEventListener('keydown', onKey);
    document.addEventListener('click', onClick);
    return () => {
      clearTimeout(timer);
      window.removeEventListener('keydown', onKey);
      document.removeEventListener('click', onClick);
    };
  }, [paletteOpen]);

  usePointerOver((over: boolean) => setHovered(over));
  usePointerMove(({ x, y }: PointerPosition) => {
    // Native coordinates count from the bottom-left of the window.
    const under = document.elementFromPoint(x, window.innerHeight - y);
    const target = under?.closest<HTMLElement>('[data-caption]');
    setCaption(target && capsule.current?.contains(target) ? (target.dataset.caption ?? null) : null);
  });

  const showOn = (text: string) => ({
    onPointerEnter: () => setCaption(text),
    onPointerLeave: () => setCaption(null),
    onFocus: () => setCaption(text),
    onBlur: () => setCaption(null),
  });

  const failure = presence.connectionFailure && presence.connection !== 'connected' ? presence.connectionFailure : undefined;
  const retry = props.retryConnection && presence.connectionRetryable !== false ? props.retryConnection : undefined;

  const classes = ['focus-capsule'];
  if (breakMode) classes.push('focus-capsule--break');
  if (!showTime) classes.push('focus-capsule--time-hidden');
  if (hovered) classes.push('is-hovered');

  const modeLine = paused ? T.paused : breakMode ? T.breakMode : countingUp ? T.countingUp : '';

  return (
    <section
      ref={capsule}
      className={classes.join(' ')}
      aria-label={breakMode ? T.breakLabel : T.focusLabel}
      onPointerEnter={() => setHovered(true)}
      onPointerMove={() => setHovered(true)}
      onPointerLeave={() => setHovered(false)}
      onMouseLeave={() => setHovered(false)}
    >
      {caption && !failure ? <p className="control-caption">{caption}</p> : null}
      {failure ? <PresenceFailure key={failure} code={failure} retry={retry} /> : null}
      {!failure && presence.connection === 'reconnecting' ? <p className="presence-reconnecting">{T.reconnecting}</p> : null}
      <div className="focus-capsule__operations">
        {paletteOpen ? (
          <div ref={emoteControl} className="emote-palette" role="menu" aria-label={T.emotePaletteLabel}>
            {EMOTES.map((emote) => (
              <button
                key={emote.kind}
                type="button"
                role="menuitem"
                className="control-button"
                aria-label={emote.label}
                data-caption={emote.label}
                {...showOn(emote.label)}
                onClick={(e) => {
                  e.stopPropagation();
                  props.onEmote(emote.kind);
                  setPaletteOpen(false);
                  setCaption(emote.label);
                }}
              >
                <img src={emote.image} width={emote.width * 2} height={emote.height * 2} alt="" />
              </button>
            ))}
          </div>
        ) : (
          <>
            <div className="control-group">
              <button
                type="button"
                className="control-button"
                data-caption={pauseCaption}
                aria-label={pauseCaption}
                {...showOn(pauseCaption)}
                onClick={() => {
                  setCaption(pauseCaption);
                  props.onTogglePause();
                }}
              >
                {paused ? T.resume : <PauseGlyph />}
              </button>
              <button
                ref={endControl}
                type="button"
                className={end.armed ? 'control-button is-armed' : 'control-button'}
                data-caption={endCaption}
                aria-label={endCaption}
                onPointerEnter={() => setCaption(endCaption)}
                onPointerLeave={() => {
                  if (!end.armed) setCaption(null);
                }}
                onFocus={() => setCaption(endCaption)}
                onBlur={() => {
                  if (!end.armed) setCaption(null);
                }}
                onClick={() => {
                  if (!end.armed) setCaption(countingUp ? T.splitArmed : T.endArmed);
                  end.press(() => {
                    setCaption(null);
                    (countingUp ? props.onSplit : props.onEnd)();
                  });
                }}
              >
                {T.end}
              </button>
            </div>
            <span className="controls-divider" aria-hidden="true" />
            <div className="control-group">
              <button
                type="button"
                className="control-button"
                data-caption={T.strengthCaption[strength]}
                aria-label={T.strengthCaption[strength]}
                {...showOn(T.strengthCaption[strength])}
                onClick={() => {
                  const next = NEXT_STRENGTH[strength];
                  props.onStrength(next);
                  setCaption(T.strengthCaption[next]);
                }}
              >
                {T.strengthGlyph[strength]}
              </button>
              <div ref={emoteControl} className="control-group" {...showOn(emoteCaption)}>
                <button
                  type="button"
                  className="control-button"
                  data-caption={emoteCaption}
                  aria-label={emoteCaption}
                  disabled={emotesDisabled}
                  onClick={(e) => {
                    e.stopPropagation();
                    setPaletteOpen(true);
                    setCaption(T.emoteCaption);
                  }}
                >
                  {T.emote}
                </button>
              </div>
            </div>
          </>
        )}
      </div>
      {showTime ? (
        <>
          <span className="focus-capsule__mode">{modeLine}</span>
          <time className="focus-capsule__time">{formatClock(countingUp ? focused : remaining)}</time>
          <span
            className="focus-capsule__drag-grip"
            role="button"
            aria-label={T.dragGripLabel}
            data-caption={T.dragGripCaption}
            onPointerDown={(e) => {
              if (e.button !== 0) return;
              e.preventDefault();
              setCaption(null);
              beginWindowDrag();
            }}
          >
            {T.dragGrip}
          </span>
        </>
      ) : (
        <span className="focus-capsule__hidden-dot" role="img" aria-label={T.hiddenDotLabel} />
      )}
    </section>
  );
}
