// The settings card's body, a section at a time: the companion and its
// picker, the scene (strength, sounds, the time), usage measurement. Each
// shows the values it is given and calls back; the card keeps the sheets.
import { useId } from 'react';
import { CHARACTER_IDS, STRENGTHS, type CharacterId, type Strength } from '../ports/types';
import { Phrased } from '../phrases';
import { MOON_IMAGE, spriteFor } from '../sprites';
import { ambientSoundNames, companionNames, endChimeNames, measurementTexts, settingsTexts as T, strengthNames } from '../texts';
import { Switch } from './common';
import { measurementStateText, measurementSwitchEnabled, type MeasurementView } from './measurement';
import { AMBIENT_SOUNDS, END_CHIMES, sliderVolume, type AmbientSound, type EndChime, type SettingsValues } from './settings';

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

interface CompanionSectionProps {
  companion: CharacterId;
  strength: Strength;
  onCompanion: (companion: CharacterId) => void;
}

/** The companion standing in its scene, and the picker that steps through the others. */
export function CompanionSection({ companion, strength, onCompanion }: CompanionSectionProps) {
  const index = Math.max(0, CHARACTER_IDS.indexOf(companion));
  const step = (by: number) => onCompanion(CHARACTER_IDS[(index + by + CHARACTER_IDS.length) % CHARACTER_IDS.length]!);
  return (
    <section className="settings-companion" aria-label={T.companionLabel}>
      <div className="settings-companion__scene">
        <img className="settings-companion__moon" src={MOON_IMAGE} width={16} height={16} alt="" />
        <span className="settings-companion__ground" aria-hidden="true" />
        <img
          className="settings-companion__image"
          src={spriteFor(companion, 'stand-a')}
          width={48}
          height={48}
          alt={T.companionImage(companionNames[companion])}
          data-character={companion}
          data-strength={strength}
        />
      </div>
      <div className="companion-picker">
        <button type="button" aria-label={T.previousCompanionLabel} onClick={() => step(-1)}>
          {T.previousCompanion}
        </button>
        <div className="companion-picker__label">
          <span className="companion-picker__name">{companionNames[companion]}</span>
          {strength === 'hidden' ? (
            <span className="settings-companion__visibility-note">{T.hiddenWhileWorking}</span>
          ) : (
            <span className="companion-picker__count">{T.companionCount(index + 1)}</span>
          )}
        </div>
        <button type="button" aria-label={T.nextCompanionLabel} onClick={() => step(1)}>
          {T.nextCompanion}
        </button>
      </div>
    </section>
  );
}

interface SceneSectionProps {
  settings: SettingsValues;
  onStrength: (strength: Strength) => void;
  onShowTime: (show: boolean) => void;
  onAmbientSound: (sound: AmbientSound) => void;
  onAmbientVolume: (volume: number) => void;
  onEndChime: (chime: EndChime) => void;
  onChimeVolume: (volume: number) => void;
}

/** How the companion shows while working, the ambient sound, the end chime and the time display. */
export function SceneSection({ settings, ...on }: SceneSectionProps) {
  const showTimeId = useId();
  return (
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
              onClick={() => on.onStrength(s)}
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
        onChoose={on.onAmbientSound}
        volume={settings.ambientVolume}
        volumeLabel={T.ambientVolumeLabel}
        onVolume={on.onAmbientVolume}
      />
      <SoundRow
        label={T.endChime}
        name="end-chime"
        options={END_CHIMES}
        names={endChimeNames}
        optionLabel={T.endChimeOption}
        value={settings.endChime}
        off="none"
        onChoose={on.onEndChime}
        volume={settings.chimeVolume}
        volumeLabel={T.endChimeVolumeLabel}
        onVolume={on.onChimeVolume}
        hint={T.endChimeHint}
      />
      <div className="settings-row">
        <span id={showTimeId}>{T.showTime}</span>
        <Switch checked={settings.showTime} labelledBy={showTimeId} onChange={on.onShowTime} />
      </div>
    </section>
  );
}

interface MeasurementSectionProps {
  measurement: MeasurementView;
  /** Opens the measurement sheet from the pressed link. */
  onDetails: (from: HTMLElement) => void;
  onSwitch: (enabled: boolean) => void;
  onRecheck: () => void;
}

/** The usage-measurement switch with its state, its note or error, and how a deletion stands. */
export function MeasurementSection({ measurement, onDetails, onSwitch, onRecheck }: MeasurementSectionProps) {
  const noteId = useId();
  const stateText = measurementStateText(measurement);
  const deletion = measurement.status?.deletionStatus;
  const noted = !measurement.error && (!deletion || deletion === 'none');
  return (
    <section className="settings-group settings-measurement" aria-label={measurementTexts.heading}>
      <div className="settings-group__heading">
        <h3>{measurementTexts.heading}</h3>
        <button type="button" className="settings-link" onClick={(e) => onDetails(e.currentTarget)}>
          {measurementTexts.details}
        </button>
      </div>
      <div className="settings-row">
        <span>{measurementTexts.share}</span>
        {stateText ? <span className="settings-row__state">{stateText}</span> : null}
        <Switch
          checked={measurement.status?.enabled === true}
          label={measurementTexts.switchLabel}
          describedBy={noted ? noteId : undefined}
          disabled={!measurementSwitchEnabled(measurement)}
          onChange={onSwitch}
        />
      </div>
      {noted ? (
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
            onClick={onRecheck}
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
  );
}
