import { useEffect, useMemo, useState, type ReactNode } from 'react';
import { EMOTES } from '../sprites';
import type { EmoteKind } from '../ports/types';
import { breakTexts } from '../texts';
import { Switch } from './common';
import { endedLineText, type EndedLineData } from './endedLine';

export const EMOTE_FEEDBACK_MS = 2_500;
const ENDED_REFRESH_MS = 15_000;

function EndedLine({ data, open, now }: { data: EndedLineData; open: boolean; now: () => number }) {
  const [, refresh] = useState(0);
  // A snapshot's `since` is counted on from when it arrived, until the next snapshot says more.
  // eslint-disable-next-line react-hooks/exhaustive-deps -- a new snapshot's reason or since restarts the count
  const arrived = useMemo(() => now(), [data.since, data.reason, now]);
  useEffect(() => {
    const interval = setInterval(() => refresh((n) => n + 1), ENDED_REFRESH_MS);
    return () => clearInterval(interval);
  }, []);
  const secondsAgo = data.since + Math.floor((now() - arrived) / 1000);
  return (
    <p className="break-card__ended">
      <span className="break-card__ended-dot" aria-hidden="true" />
      {endedLineText(data, secondsAgo, open)}
    </p>
  );
}

export function EmoteRow({ disabled, onEmote }: { disabled: boolean; onEmote: (kind: EmoteKind) => void }) {
  const [sent, setSent] = useState<{ label: string; n: number } | null>(null);
  useEffect(() => {
    if (!sent) return undefined;
    const timer = setTimeout(() => setSent(null), EMOTE_FEEDBACK_MS);
    return () => clearTimeout(timer);
  }, [sent]);
  return (
    <div className="break-emotes" role="group" aria-label={breakTexts.emotesLabel}>
      <span className="break-emotes__label">{breakTexts.emotesLabel}</span>
      <div className="break-emotes__choices">
        {EMOTES.map((emote) => (
          <button
            key={emote.kind}
            type="button"
            aria-label={emote.label}
            title={emote.label}
            disabled={disabled}
            onClick={() => {
              onEmote(emote.kind);
              setSent((s) => ({ label: emote.label, n: (s?.n ?? 0) + 1 }));
            }}
          >
            <img src={emote.image} width={emote.width * 2} height={emote.height * 2} alt="" />
          </button>
        ))}
      </div>
      <p className="break-emotes__feedback" role="status" aria-atomic="true">
        {disabled ? breakTexts.emotesDisabled : (sent?.label ?? '')}
      </p>
    </div>
  );
}

export interface BreakCardProps {
  breakMinutes: number;
  sessions: number;
  ended: EndedLineData | null;
  open: boolean;
  now: () => number;
  inviteOffered: boolean;
  emotesDisabled: boolean;
  share?: ReactNode;
  /** A start is in flight: continue and rest show it. */
  starting?: boolean;
  onContinue: () => void;
  onRest: () => void;
  onEnd: () => void;
  onEmote: (kind: EmoteKind) => void;
  onChimeInvite: () => void;
  onChimeInviteClose: () => void;
}

export function BreakCard(props: BreakCardProps) {
  const { breakMinutes, sessions, ended, open, now, inviteOffered, emotesDisabled, share } = props;
  // Whether the invitation was answered on this card: by its switch or its close button.
  const [invite, setInvite] = useState<'open' | 'chosen' | 'closed'>('open');
  const over = ended?.reason === 'break_elapsed';
  const main = over
    ? { text: breakTexts.continue, action: props.onContinue }
    : { text: breakTexts.rest(breakMinutes), action: props.onRest };
  const quiet = over
    ? { text: breakTexts.restMore(breakMinutes), action: props.onRest }
    : { text: breakTexts.continue, action: props.onContinue };

  return (
    <section className="card break-card" aria-label={breakTexts.cardLabel}>
      {ended ? <EndedLine data={ended} open={open} now={now} /> : null}
      <h2>{over ? breakTexts.headingOver : breakTexts.heading}</h2>
      <p className="card__sub">{over ? breakTexts.subOver : breakTexts.sub}</p>
      <EmoteRow disabled={emotesDisabled} onEmote={props.onEmote} />
      <div className="button-row">
        <button type="button" className="button button--main" aria-busy={props.starting || undefined} onClick={main.action}>
          {main.text}
        </button>
        <button type="button" className="button button--quiet" aria-busy={props.starting || undefined} onClick={quiet.action}>
          {quiet.text}
        </button>
      </div>
      <button type="button" className="button button--sub" onClick={props.onEnd}>
        {breakTexts.endForToday}
      </button>
      {share && sessions > 0 ? share : null}
      {invite === 'chosen' ? (
        <p className="chime-invite chime-invite--done" role="status">
          {breakTexts.chimeInviteDone}
        </p>
      ) : inviteOffered && invite === 'open' ? (
        <div className="chime-invite">
          <span id="chime-invite-label">{breakTexts.chimeInvite}</span>
          <Switch
            checked={false}
            labelledBy="chime-invite-label"
            onChange={() => {
              setInvite('chosen');
              props.onChimeInvite();
            }}
          />
          <button
            type="button"
            className="chime-invite__close"
            aria-label={breakTexts.chimeInviteCloseLabel}
            onClick={() => {
              setInvite('closed');
              props.onChimeInviteClose();
            }}
          >
            {breakTexts.chimeInviteClose}
          </button>
        </div>
      ) : null}
    </section>
  );
}
