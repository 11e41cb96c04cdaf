// The feedback window: one form that sends a trimmed message through the shell.
import { useState } from 'react';
import { isNoAnswer } from '../hooks/pageLimit';
import { Phrased } from '../phrases';
import { capsuleTexts, feedbackTexts as T } from '../texts';

export const FEEDBACK_LIMIT = 2_000;

export interface FeedbackWindowProps {
  send: (message: string) => Promise<void>;
  close: () => void;
}

export function FeedbackWindow({ send, close }: FeedbackWindowProps) {
  const [message, setMessage] = useState('');
  const [sending, setSending] = useState(false);
  const [result, setResult] = useState<'sent' | 'failed' | 'noAnswer' | null>(null);
  const trimmed = message.trim();

  const submit = () => {
    if (!trimmed || sending) return;
    setSending(true);
    setResult(null);
    // The field is read-only until the answer, so emptying it loses nothing.
    send(trimmed)
      .then(
        () => {
          setMessage('');
          setResult('sent');
        },
        (error: unknown) => setResult(isNoAnswer(error) ? 'noAnswer' : 'failed'),
      )
      .finally(() => setSending(false));
  };

  return (
    <main className="feedback-window">
      <section className="feedback-window__card" aria-label={T.title}>
        <h1>{T.title}</h1>
        <p>
          <Phrased text={T.intro} />
        </p>
        <label className="feedback-window__label" htmlFor="feedback-message">
          {T.messageLabel}
        </label>
        <textarea
          id="feedback-message"
          maxLength={FEEDBACK_LIMIT}
          value={message}
          readOnly={sending}
          aria-busy={sending || undefined}
          onChange={(e) => {
            if (sending) return;
            setMessage(e.target.value);
            setResult(null);
          }}
        />
        <p className="feedback-window__count">{T.count(message.length)}</p>
        {result ? (
          <p role="status">
            <Phrased text={result === 'sent' ? T.sent : result === 'failed' ? T.failed : capsuleTexts.noAnswer} />
          </p>
        ) : null}
        <div className="feedback-window__actions">
          <button type="button" className="button button--main" disabled={!trimmed || sending} onClick={submit}>
            {sending ? T.sending : T.send}
          </button>
          <button type="button" className="button button--quiet" onClick={close}>
            {T.close}
          </button>
        </div>
      </section>
    </main>
  );
}
