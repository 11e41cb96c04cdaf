// "Xに投稿": draws today's card, hands it to the shell and says what happened.
import { useEffect, useRef, useState } from 'react';
import { useTodayStats } from '../hooks';
import { isNoAnswer } from '../hooks/pageLimit';
import type { CharacterId, ShareRecord, ShareResult } from '../ports/types';
import { Phrased } from '../phrases';
import { capsuleTexts, shareTexts } from '../texts';
import { bytesToBase64, composeSharePng, failureText, resultTexts, shareRecord, type ShareStage } from './composer';

export interface ShareActionProps {
  companion: CharacterId;
  shareImage: (record: ShareRecord, png: Uint8Array) => Promise<ShareResult>;
  /** The capsule reads today again so the card can drop the action. */
  onNoRecord: () => Promise<void> | void;
  compose?: typeof composeSharePng;
  userAgent?: string;
}

type Status = { text: string } | { primary: string; secondary: string } | null;

const codeOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function ShareAction({
  companion,
  shareImage,
  onNoRecord,
  compose = composeSharePng,
  userAgent = navigator.userAgent,
}: ShareActionProps) {
  const readToday = useTodayStats();
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<Status>(null);
  const [preview, setPreview] = useState<{ src: string; alt: string } | null>(null);
  const running = useRef(false);
  const onScreen = useRef(true);
  useEffect(() => {
    onScreen.current = true;
    return () => {
      onScreen.current = false;
    };
  }, []);

  const press = async () => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setStatus(null);
    setPreview(null);
    let stage: ShareStage = 'record';
    try {
      // The native steps are bounded: a share that never answers gives the button back.
      const stats = await readToday();
      const record = shareRecord(stats.completedSessions, stats.focusedMinutes);
      stage = 'image';
      const png = await compose(record, companion);
      stage = 'native';
      const result = await shareImage(record, png);
      if (!onScreen.current) return;
      setStatus(resultTexts(result, userAgent));
      try {
        setPreview({
          src: `data:image/png;base64,${bytesToBase64(png)}`,
          alt: result.image === 'saved' ? shareTexts.savedAlt : shareTexts.copiedAlt,
        });
      } catch {
        // No preview then.
      }
    } catch (error) {
      if (!onScreen.current) return;
      if (isNoAnswer(error)) {
        setStatus({ text: capsuleTexts.noAnswer });
        return;
      }
      const code = codeOf(error);
      setStatus({ text: failureText(code, stage) });
      if (code === 'share_no_record') Promise.resolve(onNoRecord()).catch(() => undefined);
    } finally {
      running.current = false;
      if (onScreen.current) setBusy(false);
    }
  };

  return (
    <div className="share-action" aria-busy={busy}>
      <button type="button" className="button button--sub share-action__button" disabled={busy} onClick={() => void press()}>
        {shareTexts.button}
      </button>
      {status && 'text' in status ? (
        <p className="share-action__status" role="status">
          <Phrased text={status.text} />
        </p>
      ) : null}
      {status && 'primary' in status ? (
        <div className="share-action__feedback">
          {preview ? <img className="share-action__preview" src={preview.src} width={80} height={45} alt={preview.alt} /> : null}
          <p className="share-action__status" role="status">
            <span className="share-action__summary">
              <Phrased text={status.primary} />
            </span>{' '}
            <span className="share-action__detail">
              <Phrased text={status.secondary} />
            </span>
          </p>
        </div>
      ) : null}
    </div>
  );
}
