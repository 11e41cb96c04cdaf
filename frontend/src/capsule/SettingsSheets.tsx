// The settings card's sheets, one at a time over the covered card: the frame
// keeps the keyboard among its buttons, and each sheet its own words and
// actions. Which sheet shows, and the focus around it, is the card's.
import type { KeyboardEvent as ReactKeyboardEvent, ReactNode, RefObject } from 'react';
import { Phrased } from '../phrases';
import { sheetTexts } from '../texts';

export type SheetKind = 'delete' | 'report' | 'measurement';

interface SheetFrameProps {
  kind: SheetKind;
  frameRef: RefObject<HTMLElement | null>;
  /** Escape closes the sheet, giving the focus back to its opener. */
  onEscape: () => void;
  /** The frame's ✕ closes the whole card (the measurement sheet has none). */
  onCloseCard: () => void;
  children: ReactNode;
}

/** The sheet's frame: a modal dialog whose Tab and Shift+Tab cycle through its enabled buttons. */
export function SheetFrame({ kind, frameRef, onEscape, onCloseCard, children }: SheetFrameProps) {
  const onKey = (e: ReactKeyboardEvent) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      onEscape();
      return;
    }
    if (e.key !== 'Tab') return;
    const buttons = [...(frameRef.current?.querySelectorAll<HTMLButtonElement>('button') ?? [])].filter((b) => !b.disabled);
    if (buttons.length === 0) return;
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const next = e.shiftKey ? (at <= 0 ? buttons.length - 1 : at - 1) : at === buttons.length - 1 || at < 0 ? 0 : at + 1;
    e.preventDefault();
    buttons[next]!.focus();
  };
  return (
    <section
      ref={frameRef}
      className={`settings-confirmation settings-confirmation--${kind}`}
      role={kind === 'measurement' ? 'dialog' : 'alertdialog'}
      aria-modal="true"
      aria-label={kind === 'delete' ? sheetTexts.deleteLabel : kind === 'report' ? sheetTexts.reportLabel : undefined}
      aria-labelledby={kind === 'measurement' ? 'settings-measurement-title' : undefined}
      onKeyDown={onKey}
    >
      {kind !== 'measurement' ? (
        <button type="button" className="settings-card__close settings-confirmation__close" onClick={onCloseCard}>
          {sheetTexts.close}
        </button>
      ) : null}
      <div className="settings-sheet">{children}</div>
    </section>
  );
}

/** The quiet action that closes a sheet; it takes the focus when the sheet opens. */
function Dismiss({ label, onDismiss }: { label: string; onDismiss: () => void }) {
  return (
    <button type="button" className="settings-sheet__quiet" onClick={onDismiss}>
      {label}
    </button>
  );
}

export function DeleteSheet({ onDismiss, onConfirm }: { onDismiss: () => void; onConfirm: () => void }) {
  return (
    <>
      <h3>
        <Phrased text={sheetTexts.deleteHeading} />
      </h3>
      <p>
        <Phrased text={sheetTexts.deleteBody} />
      </p>
      <p>
        <Phrased text={sheetTexts.deleteCaution} />
      </p>
      <div className="settings-sheet__actions">
        <Dismiss label={sheetTexts.dismiss} onDismiss={onDismiss} />
        <button type="button" className="settings-sheet__danger" onClick={onConfirm}>
          {sheetTexts.confirmDelete}
        </button>
      </div>
    </>
  );
}

export function ReportSheet({ reporting, onDismiss, onSend }: { reporting?: boolean; onDismiss: () => void; onSend: () => void }) {
  return (
    <>
      <p>
        <Phrased text={sheetTexts.reportBody} />
      </p>
      <div className="settings-sheet__actions">
        <Dismiss label={sheetTexts.dismiss} onDismiss={onDismiss} />
        <button type="button" className="settings-sheet__primary" disabled={reporting} onClick={onSend}>
          {sheetTexts.confirmReport}
        </button>
      </div>
    </>
  );
}

export function MeasurementSheet({ onDismiss }: { onDismiss: () => void }) {
  return (
    <>
      <h3 id="settings-measurement-title">
        <Phrased text={sheetTexts.measurementTitle} />
      </h3>
      <dl>
        {sheetTexts.measurementFacts.map(([term, fact]) => (
          <div key={term}>
            <dt>{term}</dt>
            <dd>
              <Phrased text={fact} />
            </dd>
          </div>
        ))}
      </dl>
      <p>
        <Phrased text={sheetTexts.measurementCaution} />
      </p>
      <div className="settings-sheet__actions">
        <Dismiss label={sheetTexts.close} onDismiss={onDismiss} />
      </div>
    </>
  );
}
