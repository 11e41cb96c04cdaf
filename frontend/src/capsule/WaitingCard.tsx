import { useEffect, useRef, useState, type ReactNode } from 'react';
import { MOON_IMAGE, spriteFor } from '../sprites';
import type { CharacterId } from '../ports/types';
import { rhythmTexts, waitingTexts } from '../texts';
import { SessionRipples, useTwoPress } from './common';
import type { Rhythm } from './rhythm';
import { RhythmSheet } from './RhythmSheet';

export interface WaitingCardProps {
  companion: CharacterId;
  sessions: number;
  minutes: number;
  rhythm: Rhythm;
  someonePresent: boolean;
  /** The share action for today, when sharing is available. */
  share?: ReactNode;
  /** A start is in flight: the start buttons show it. */
  starting?: boolean;
  onStart: (rhythm: Rhythm) => void;
  onOpenSettings: () => void;
  onOpenHistory: () => void;
  /** Absent when the application cannot be quit from the page. */
  onQuit?: () => void;
}

export function WaitingCard(props: WaitingCardProps) {
  const { companion, sessions, minutes, rhythm, someonePresent, share, starting, onStart, onOpenSettings, onOpenHistory, onQuit } = props;
  const [choosing, setChoosing] = useState(false);
  const rhythmButton = useRef<HTMLButtonElement>(null);
  const returnFocus = useRef(false);
  const secondary = useRef<HTMLDivElement>(null);
  const quit = useTwoPress(secondary);

  useEffect(() => {
    if (choosing || !returnFocus.current) return;
    returnFocus.current = false;
    rhythmButton.current?.focus();
  }, [choosing]);

  if (choosing) {
    return (
      <section className="card waiting-card waiting-card--choosing" aria-label={waitingTexts.cardLabel}>
        <RhythmSheet
          initial={rhythm}
          starting={starting}
          onBack={() => {
            returnFocus.current = true;
            setChoosing(false);
          }}
          onStart={onStart}
        />
      </section>
    );
  }

  const summary = rhythmTexts.summary(rhythm.focusMinutes, rhythm.breakMinutes, rhythm.open);
  return (
    <section className="card waiting-card" aria-label={waitingTexts.cardLabel}>
      <section className="waiting-scene" aria-label={waitingTexts.sceneLabel}>
        <h1 className="waiting-brand">{waitingTexts.brand}</h1>
        <p className="waiting-tagline">{waitingTexts.tagline}</p>
        <img className="waiting-moon" src={MOON_IMAGE} width={16} height={16} alt="" />
        <span className="waiting-shoreline" aria-hidden="true" />
        <img
          className="waiting-companion"
          src={spriteFor(companion, 'sit-a')}
          width={48}
          height={48}
          alt={waitingTexts.selfCompanion}
          data-character={companion}
        />
        <div className="waiting-presence">{someonePresent ? <p className="presence-hint">{waitingTexts.presenceHint}</p> : null}</div>
      </section>
      <div className="waiting-actions">
        <button type="button" className="button button--main" aria-busy={starting || undefined} onClick={() => onStart(rhythm)}>
          {rhythmTexts.startLabel(rhythm.focusMinutes, rhythm.open)}
        </button>
        <div ref={secondary} className={quit.armed ? 'waiting-secondary-actions is-armed' : 'waiting-secondary-actions'}>
          {quit.armed ? (
            <p className="waiting-quit-confirm" role="status">
              {waitingTexts.quitConfirm}
            </p>
          ) : (
            <>
              <button
                ref={rhythmButton}
                type="button"
                className="button waiting-rhythm"
                aria-label={waitingTexts.rhythmButtonLabel(summary)}
                onClick={() => setChoosing(true)}
              >
                {summary}
                <span className="waiting-rhythm__chevron" aria-hidden="true">
                  {waitingTexts.chevron}
                </span>
              </button>
              <button type="button" className="button" onClick={onOpenSettings}>
                {waitingTexts.settings}
              </button>
            </>
          )}
          {onQuit ? (
            <button
              type="button"
              className={quit.armed ? 'button waiting-quit is-armed' : 'button waiting-quit'}
              aria-label={quit.armed ? waitingTexts.quitArmedLabel : waitingTexts.quitLabel}
              onClick={() => quit.press(onQuit)}
            >
              {waitingTexts.quit}
            </button>
          ) : null}
        </div>
      </div>
      {sessions > 0 ? (
        <button type="button" className="today-stats" aria-label={waitingTexts.todayLabel} onClick={onOpenHistory}>
          {waitingTexts.today(sessions, minutes)}
          <small>{waitingTexts.todayNote}</small>
          <SessionRipples sessions={sessions} className="today-ripples" />
        </button>
      ) : null}
      {sessions > 0 && share ? share : null}
    </section>
  );
}
