// The settings card. The values are the capsule store's, the measurement
// state the measurement view's and the handlers the controller's; the card
// holds only its sheets and the report's result line.
import { useEffect, useId, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { MOON_IMAGE, spriteFor } from '../sprites';
import { CHARACTER_IDS, STRENGTHS, type CharacterId, type Strength } from '../ports/types';
import { isNoAnswer } from '../hooks/pageLimit';
import {
  ambientSoundNames,
  capsuleTexts,
  companionNames,
  endChimeNames,
  measurementTexts,
  reportTexts,
  settingsTexts as T,
  sheetTexts,
  strengthNames,
} from '../texts';
import { Switch } from './common';
import { Phrased } from './phrases';
import { measurementStateText, measurementSwitchEnabled, type MeasurementView } from './measurement';
import { AMBIENT_SOUNDS, END_CHIMES, sliderVolume, type AmbientSound, type EndChime, type SettingsValues } from './settings';

export const SHEET_CLOSE_MS = 4_000;

type SheetKind = 'delete' | 'report' | 'measurement';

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

interface SoundRowProps<T extends string> {
  label: string;
  /** The radio group's form name. */
  name: string;
  options: readonly T[];
  names: Record<T, string>;
  /** Each radio's accessible name from the option's name, where the visible one is not enough. */
  optionLabel?: (name: string) => string;
  value: T;
  /** The choice that plays nothing: no volume row for it. */
  off: T;
  onChoose: (value: T) => void;
  volume: number;
  volumeLabel: string;
  onVolume: (volume: number) => void;
  hint?: string;
}

/** A sound's choices as radios, and its volume slider while one that plays is chosen. */
function SoundRow<T extends string>(props: SoundRowProps<T>) {
  const { label, names, optionLabel, value } = props;
  return (
    <>
      <div className="settings-row">
        <span>{label}</span>
        <div role="radiogroup" aria-label={label}>
          {props.options.map((option) => (
            <label key={option}>
              <input
                type="radio"
                name={props.name}
                aria-label={optionLabel?.(names[option])}
                checked={value === option}
                onChange={() => props.onChoose(option)}
              />
              {names[option]}
            </label>
          ))}
        </div>
      </div>
      {value !== props.off ? (
        <>
          <label className="settings-row settings-volume">
            <span>{T.volume}</span>
            <input
              type="range"
              min={0}
              max={100}
              step={1}
              aria-label={props.volumeLabel}
              value={Math.round(props.volume * 100)}
              onChange={(e) => props.onVolume(sliderVolume(Number(e.target.value)))}
            />
          </label>
          {props.hint ? (
            <p className="settings-hint">
              <Phrased text={props.hint} />
            </p>
          ) : null}
        </>
      ) : null}
    </>
  );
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

  const onSheetKey = (e: ReactKeyboardEvent) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      closeSheet(true);
      return;
    }
    if (e.key !== 'Tab') return;
    const buttons = [...(sheetRef.current?.querySelectorAll<HTMLButtonElement>('button') ?? [])].filter((b) => !b.disabled);
    if (buttons.length === 0) return;
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const next = e.shiftKey ? (at <= 0 ? buttons.length - 1 : at - 1) : at === buttons.length - 1 || at < 0 ? 0 : at + 1;
    e.preventDefault();
    buttons[next]!.focus();
  };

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

  const companionIndex = Math.max(0, CHARACTER_IDS.indexOf(settings.companion));
  const stepCompanion = (by: number) =>
    props.onCompanion(CHARACTER_IDS[(companionIndex + by + CHARACTER_IDS.length) % CHARACTER_IDS.length]!);
  const hidden = sheet !== null;
  const covered = hidden ? { inert: true, 'aria-hidden': true as const } : {};
  const showTimeId = useId();
  const noteId = useId();

  const stateText = measurementStateText(measurement);
  const deletion = measurement.status?.deletionStatus;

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
        <section className="settings-companion" aria-label={T.companionLabel}>
          <div className="settings-companion__scene">
            <img className="settings-companion__moon" src={MOON_IMAGE} width={16} height={16} alt="" />
            <span className="settings-companion__ground" aria-hidden="true" />
            <img
              className="settings-companion__image"
              src={spriteFor(settings.companion, 'stand-a')}
              width={48}
              height={48}
              alt={T.companionImage(companionNames[settings.companion])}
              data-character={settings.companion}
              data-strength={settings.strength}
            />
          </div>
          <div className="companion-picker">
            <button type="button" aria-label={T.previousCompanionLabel} onClick={() => stepCompanion(-1)}>
              {T.previousCompanion}
            </button>
            <div className="companion-picker__label">
              <span className="companion-picker__name">{companionNames[settings.companion]}</span>
              {settings.strength === 'hidden' ? (
                <span className="settings-companion__visibility-note">{T.hiddenWhileWorking}</span>
              ) : (
                <span className="companion-picker__count">{T.companionCount(companionIndex + 1)}</span>
              )}
            </div>
            <button type="button" aria-label={T.nextCompanionLabel} onClick={() => stepCompanion(1)}>
              {T.nextCompanion}
            </button>
          </div>
        </section>

        <section className="settings-group settings-scene" aria-label={T.sceneHeading}>
          <h3>{T.sceneHeading}</h3>
          <div className="settings-row">
            <span>{T.strength}</span>
            <div className="settings-segment" role="radiogroup" aria-label={T.strength}>
              {STRENGTHS.map((s) => (
                <button
                  key={s}
                  type="button"
                  role="radio"
                  aria-checked={settings.strength === s}
                  aria-label={T.strengthOption(strengthNames[s])}
                  onClick={() => props.onStrength(s)}
                >
                  {strengthNames[s]}
                </button>
              ))}
            </div>
          </div>
          <SoundRow
            label={T.ambientSound}
            name="ambient-sound"
            options={AMBIENT_SOUNDS}
            names={ambientSoundNames}
            value={settings.ambientSound}
            off="silence"
            onChoose={props.onAmbientSound}
            volume={settings.ambientVolume}
            volumeLabel={T.ambientVolumeLabel}
            onVolume={props.onAmbientVolume}
          />
          <SoundRow
            label={T.endChime}
            name="end-chime"
            options={END_CHIMES}
            names={endChimeNames}
            optionLabel={T.endChimeOption}
            value={settings.endChime}
            off="none"
            onChoose={props.onEndChime}
            volume={settings.chimeVolume}
            volumeLabel={T.endChimeVolumeLabel}
            onVolume={props.onChimeVolume}
            hint={T.endChimeHint}
          />
          <div className="settings-row">
            <span id={showTimeId}>{T.showTime}</span>
            <Switch checked={settings.showTime} labelledBy={showTimeId} onChange={props.onShowTime} />
          </div>
        </section>

        <section className="settings-group settings-measurement" aria-label={measurementTexts.heading}>
          <div className="settings-group__heading">
            <h3>{measurementTexts.heading}</h3>
            <button type="button" className="settings-link" onClick={(e) => openSheet('measurement', e.currentTarget)}>
              {measurementTexts.details}
            </button>
          </div>
          <div className="settings-row">
            <span>{measurementTexts.share}</span>
            {stateText ? <span className="settings-row__state">{stateText}</span> : null}
            <Switch
              checked={measurement.status?.enabled === true}
              label={measurementTexts.switchLabel}
              describedBy={!measurement.error && (!deletion || deletion === 'none') ? noteId : undefined}
              disabled={!measurementSwitchEnabled(measurement)}
              onChange={props.onMeasurementSwitch}
            />
          </div>
          {!measurement.error && (!deletion || deletion === 'none') ? (
            <p id={noteId} className="settings-note">
              <Phrased text={measurementTexts.note} />
            </p>
          ) : null}
          {measurement.error ? (
            <>
              <p role="alert">
                <Phrased text={measurement.error} />
              </p>
              <button
                type="button"
                className="settings-link"
                disabled={measurement.busy || measurement.deleting || measurement.loading}
                onClick={props.onRecheckMeasurement}
              >
                {measurementTexts.recheck}
              </button>
            </>
          ) : null}
          {deletion === 'pending' ? (
            <p className="settings-note" role="status">
              <Phrased text={measurementTexts.pending(measurement.status!.pendingDeletionCount)} />
            </p>
          ) : deletion === 'complete' ? (
            <p className="settings-note" role="status">
              <Phrased text={measurementTexts.complete} />
            </p>
          ) : deletion === 'expired' ? (
            <p className="settings-note" role="status">
              <Phrased text={measurementTexts.expired} />
            </p>
          ) : null}
        </section>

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
        <section
          ref={sheetRef}
          className={`settings-confirmation settings-confirmation--${sheet}`}
          role={sheet === 'measurement' ? 'dialog' : 'alertdialog'}
          aria-modal="true"
          aria-label={sheet === 'delete' ? sheetTexts.deleteLabel : sheet === 'report' ? sheetTexts.reportLabel : undefined}
          aria-labelledby={sheet === 'measurement' ? 'settings-measurement-title' : undefined}
          onKeyDown={onSheetKey}
        >
          {sheet !== 'measurement' ? (
            <button
              type="button"
              className="settings-card__close settings-confirmation__close"
              onClick={() => {
                closeSheet(false);
                props.onClose();
              }}
            >
              {sheetTexts.close}
            </button>
          ) : null}
          <div className="settings-sheet">
            {sheet === 'delete' ? (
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
                  <button type="button" className="settings-sheet__quiet" onClick={() => closeSheet(true)}>
                    {sheetTexts.dismiss}
                  </button>
                  <button
                    type="button"
                    className="settings-sheet__danger"
                    onClick={() => {
                      closeSheet(false);
                      props.onDeleteAll();
                    }}
                  >
                    {sheetTexts.confirmDelete}
                  </button>
                </div>
              </>
            ) : sheet === 'report' ? (
              <>
                <p>
                  <Phrased text={sheetTexts.reportBody} />
                </p>
                <div className="settings-sheet__actions">
                  <button type="button" className="settings-sheet__quiet" onClick={() => closeSheet(true)}>
                    {sheetTexts.dismiss}
                  </button>
                  <button type="button" className="settings-sheet__primary" disabled={props.reporting} onClick={sendReport}>
                    {sheetTexts.confirmReport}
                  </button>
                </div>
              </>
            ) : (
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
                  <button type="button" className="settings-sheet__quiet" onClick={() => closeSheet(true)}>
                    {sheetTexts.close}
                  </button>
                </div>
              </>
            )}
          </div>
        </section>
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
