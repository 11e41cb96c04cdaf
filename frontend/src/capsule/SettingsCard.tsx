// The settings card. The values are the capsule store's, the measurement
// state the measurement view's and the handlers the controller's; the card
// holds only which sheet shows (the focus around it) and the report's result
// line. Its sections and sheets are components of their own.
import { useEffect, useRef, useState } from 'react';
import type { CharacterId, Strength } from '../ports/types';
import { isNoAnswer } from '../hooks/pageLimit';
import { Phrased } from '../phrases';
import { capsuleTexts, reportTexts, settingsTexts as T } from '../texts';
import type { MeasurementView } from './measurement';
import type { AmbientSound, EndChime, SettingsValues } from './settings';
import { CompanionSection, MeasurementSection, SceneSection } from './SettingsSections';
import { DeleteSheet, MeasurementSheet, ReportSheet, SheetFrame, type SheetKind } from './SettingsSheets';

export const SHEET_CLOSE_MS = 4_000;

export interface SettingsCardProps {
  settings: SettingsValues;
  version: string | null;
  measurement: MeasurementView;
  onClose: () => void;
  onStrength: (strength: Strength) => void;
  onShowTime: (show: boolean) => void;
  onCompanion: (companion: CharacterId) => void;
  onAmbientSound: (sound: AmbientSound) => void;
  onAmbientVolume: (volume: number) => void;
  onEndChime: (chime: EndChime) => void;
  onChimeVolume: (volume: number) => void;
  onMeasurementSwitch: (enabled: boolean) => void;
  onRecheckMeasurement: () => void;
  onOpenFeedback: () => void;
  /** The report's answer; null when one is already running (the press is ignored). */
  onReport: () => Promise<string> | null;
  /** An issue report runs: "送信する" takes no press. */
  reporting?: boolean;
  onReplay: () => void;
  onDeleteAll: () => void;
}

export function SettingsCard(props: SettingsCardProps) {
  const { settings, version, measurement } = props;
  const [sheet, setSheet] = useState<SheetKind | null>(null);
  const [report, setReport] = useState<string | null>(null);
  const opener = useRef<HTMLElement | null>(null);
  const sheetRef = useRef<HTMLElement>(null);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const openSheet = (kind: SheetKind, from: HTMLElement) => {
    opener.current = from;
    setSheet(kind);
  };
  const returnTo = useRef<HTMLElement | null>(null);
  const closeSheet = (returnFocus: boolean) => {
    returnTo.current = returnFocus ? opener.current : null;
    opener.current = null;
    setSheet(null);
  };
  // The opener is back in the tab order only once the sheet is gone.
  useEffect(() => {
    if (sheet !== null || !returnTo.current) return;
    returnTo.current.focus();
    returnTo.current = null;
  }, [sheet]);

  // The dismiss action takes the focus; delete and report close by themselves.
  useEffect(() => {
    if (!sheet) return undefined;
    sheetRef.current?.querySelector<HTMLButtonElement>('.settings-sheet__quiet')?.focus();
    if (sheet === 'measurement') return undefined;
    const timer = setTimeout(() => closeSheet(true), SHEET_CLOSE_MS);
    return () => clearTimeout(timer);
  }, [sheet]);

  // The result lands below the links, maybe below the scrolled body's end.
  const reportLine = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    const line = reportLine.current;
    const body = line?.closest('.settings-card__body');
    if (!line || !body) return;
    // Only the body scrolls: the window's own root must never move.
    const shown = body.getBoundingClientRect();
    const at = line.getBoundingClientRect();
    if (at.bottom > shown.bottom) body.scrollTop += at.bottom - shown.bottom;
    else if (at.top < shown.top) body.scrollTop -= shown.top - at.top;
  }, [report]);

  const sendReport = () => {
    if (props.reporting) return;
    const answer = props.onReport();
    if (!answer) return;
    closeSheet(false);
    setReport(null);
    answer.then(
      (outcome) => alive.current && setReport(outcome === 'sent' ? reportTexts.sent : reportTexts.exported),
      (error: unknown) => alive.current && setReport(isNoAnswer(error) ? capsuleTexts.noAnswer : reportTexts.failed),
    );
  };

  const hidden = sheet !== null;
  const covered = hidden ? { inert: true, 'aria-hidden': true as const } : {};
  const dismiss = () => closeSheet(true);

  return (
    <section className="card settings-card" data-view="settings" aria-label={T.cardLabel}>
      <header className="settings-card__header" {...covered}>
        <h2>{T.heading}</h2>
        {hidden ? null : (
          <button type="button" className="settings-card__close" onClick={props.onClose}>
            {T.close}
          </button>
        )}
      </header>
      <div className="settings-card__body" {...covered}>
        <CompanionSection companion={settings.companion} strength={settings.strength} onCompanion={props.onCompanion} />
        <SceneSection
          settings={settings}
          onStrength={props.onStrength}
          onShowTime={props.onShowTime}
          onAmbientSound={props.onAmbientSound}
          onAmbientVolume={props.onAmbientVolume}
          onEndChime={props.onEndChime}
          onChimeVolume={props.onChimeVolume}
        />
        <MeasurementSection
          measurement={measurement}
          onDetails={(from) => openSheet('measurement', from)}
          onSwitch={props.onMeasurementSwitch}
          onRecheck={props.onRecheckMeasurement}
        />

        <section className="settings-group settings-help" aria-label={T.supportHeading}>
          <h3>{T.supportHeading}</h3>
          <button type="button" className="settings-row settings-nav" onClick={props.onOpenFeedback}>
            {T.sendFeedback}
          </button>
          <button type="button" className="settings-link" onClick={(e) => openSheet('report', e.currentTarget)}>
            {T.reportIssue}
          </button>
          <button
            type="button"
            className="settings-link"
            onClick={() => {
              closeSheet(false);
              props.onReplay();
            }}
          >
            {T.replayOnboarding}
          </button>
          {report ? (
            <p ref={reportLine} className="settings-note" role="status">
              <Phrased text={report} />
            </p>
          ) : null}
        </section>
      </div>

      {sheet ? (
        <SheetFrame
          kind={sheet}
          frameRef={sheetRef}
          onEscape={dismiss}
          onCloseCard={() => {
            closeSheet(false);
            props.onClose();
          }}
        >
          {sheet === 'delete' ? (
            <DeleteSheet
              onDismiss={dismiss}
              onConfirm={() => {
                closeSheet(false);
                props.onDeleteAll();
              }}
            />
          ) : sheet === 'report' ? (
            <ReportSheet reporting={props.reporting} onDismiss={dismiss} onSend={sendReport} />
          ) : (
            <MeasurementSheet onDismiss={dismiss} />
          )}
        </SheetFrame>
      ) : null}

      <footer className="settings-card__footer" {...covered}>
        <section className="settings-danger-zone" aria-label={T.dataZoneLabel}>
          <button
            type="button"
            className="settings-danger"
            disabled={measurement.busy || measurement.deleting}
            onClick={(e) => openSheet('delete', e.currentTarget)}
          >
            {T.deleteAll}
          </button>
          {measurement.deleting ? (
            <p role="status">
              <Phrased text={T.deleting} />
            </p>
          ) : null}
        </section>
        {version ? <p className="settings-card__version">{T.version(version)}</p> : null}
      </footer>
    </section>
  );
}
