import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { useKeyboardRefused, useTextInputFocus } from '../hooks';
import { rhythmTexts } from '../texts';
import { Switch } from './common';
import { BREAK_RANGE, FOCUS_RANGE, commitLength, stepDown, stepUp, type LengthRange, type Rhythm } from './rhythm';

function LengthField({
  label,
  range,
  value,
  disabled,
  onChange,
}: {
  label: string;
  range: LengthRange;
  value: number;
  disabled: boolean;
  onChange: (value: number) => void;
}) {
  const [text, setText] = useState(String(value));
  useEffect(() => setText(String(value)), [value]);
  // The capsule never takes the keyboard by itself: a press into the field
  // borrows it, leaving the field (or the sheet closing) gives it back.
  const textInputFocus = useTextInputFocus();
  const lent = useRef(false);
  const lend = useCallback(
    (focused: boolean) => {
      lent.current = focused;
      textInputFocus(focused);
    },
    [textInputFocus],
  );
  const giveBack = useCallback(() => {
    if (lent.current) lend(false);
  }, [lend]);
  useEffect(() => giveBack, [giveBack]);
  // No way to the keyboard: typed keys still reach the user's other window,
  // so the field must not look as if it took them (no caret, no ring).
  const input = useRef<HTMLInputElement>(null);
  useKeyboardRefused(() => {
    if (lent.current && document.activeElement === input.current) input.current?.blur();
  });
  const commit = () => {
    const next = commitLength(text, value, range);
    setText(String(next));
    if (next !== value) onChange(next);
  };
  return (
    <fieldset className="rhythm-field" disabled={disabled}>
      <legend>
        <span>{label}</span>
        <span className="rhythm-field__range">{rhythmTexts.range(range.min, range.max)}</span>
      </legend>
      <div className="rhythm-chips" role="radiogroup" aria-label={label}>
        {range.chips.map((chip) => (
          <label key={chip} className="rhythm-chips__option">
            <input
              type="radio"
              name={`rhythm-${label}`}
              aria-label={rhythmTexts.chip(label, chip)}
              checked={!disabled && value === chip}
              onChange={() => onChange(chip)}
            />
            {chip}
          </label>
        ))}
      </div>
      <div className="rhythm-stepper">
        <button type="button" aria-label={rhythmTexts.stepDownLabel(label)} onClick={() => onChange(stepDown(value, range))}>
          {rhythmTexts.stepDown}
        </button>
        <span className="rhythm-stepper__value">
          <input
            ref={input}
            type="text"
            inputMode="numeric"
            maxLength={3}
            aria-label={rhythmTexts.inputLabel(label)}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onPointerDown={() => {
              if (!disabled) lend(true);
            }}
            onBlur={(e) => {
              commit();
              // Straight into the other minutes field, whose press borrowed the keyboard already.
              const next = e.relatedTarget;
              if (next instanceof HTMLInputElement && next.type === 'text') lent.current = false;
              else giveBack();
            }}
            onKeyDown={(e) => {
              if (e.key === 'Enter') commit();
            }}
          />
          <span>{rhythmTexts.minutesUnit}</span>
        </span>
        <button type="button" aria-label={rhythmTexts.stepUpLabel(label)} onClick={() => onChange(stepUp(value, range))}>
          {rhythmTexts.stepUp}
        </button>
      </div>
    </fieldset>
  );
}

export interface RhythmSheetProps {
  initial: Rhythm;
  /** A start is in flight: the start button shows it. */
  starting?: boolean;
  onBack: () => void;
  onStart: (rhythm: Rhythm) => void;
}

export function RhythmSheet({ initial, starting, onBack, onStart }: RhythmSheetProps) {
  const [rhythm, setRhythm] = useState(initial);
  const heading = useRef<HTMLHeadingElement>(null);
  const headingId = useId();
  const openId = useId();
  useEffect(() => heading.current?.focus(), []);

  // Escape closes the sheet wherever the focus is in the window (a click on a
  // legend leaves it on the body), and goes no further.
  const back = useRef(onBack);
  back.current = onBack;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopImmediatePropagation();
      back.current();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);

  return (
    <section className="rhythm-sheet" aria-labelledby={headingId}>
      <header className="rhythm-sheet__header">
        <h2 id={headingId} ref={heading} tabIndex={-1}>
          {rhythmTexts.sheetHeading}
        </h2>
        <button type="button" className="rhythm-sheet__back" onClick={onBack}>
          {rhythmTexts.back}
        </button>
      </header>
      <LengthField
        label={rhythmTexts.focusLabel}
        range={FOCUS_RANGE}
        value={rhythm.focusMinutes}
        disabled={rhythm.open}
        onChange={(focusMinutes) => setRhythm((r) => ({ ...r, focusMinutes }))}
      />
      <div className="rhythm-open">
        <span id={openId}>{rhythmTexts.openEnded}</span>
        <Switch checked={rhythm.open} labelledBy={openId} onChange={(open) => setRhythm((r) => ({ ...r, open }))} />
        {rhythm.open ? <p className="rhythm-open__note">{rhythmTexts.openEndedNote}</p> : null}
      </div>
      <LengthField
        label={rhythmTexts.breakLabel}
        range={BREAK_RANGE}
        value={rhythm.breakMinutes}
        disabled={false}
        onChange={(breakMinutes) => setRhythm((r) => ({ ...r, breakMinutes }))}
      />
      <button
        type="button"
        className="button button--main rhythm-sheet__start"
        aria-busy={starting || undefined}
        onClick={() => onStart(rhythm)}
      >
        {rhythmTexts.startLabel(rhythm.focusMinutes, rhythm.open)}
      </button>
    </section>
  );
}
