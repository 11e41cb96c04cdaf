// The history window: the month's completed sessions, the companion on the
// shore and the month's totals. It reads the store and writes nothing.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useMonthStats, useStoredCompanion } from '../hooks';
import { characterOrDefault, spriteFor } from '../sprites';
import type { CharacterId, MonthStats } from '../ports/types';
import { durationText, historyTexts as T, weekdayShort } from '../texts';
import { Phrased } from '../phrases';
import { rippleLevel } from '../capsule/rhythm';
import {
  ARROW_STEPS,
  clampDay,
  dateText,
  daysInMonth,
  firstColumn,
  localToday,
  parseDate,
  shiftMonth,
  weekday,
  type YearMonth,
} from './calendar';

export interface HistoryWindowProps {
  close: () => void;
  now?: () => Date;
}

export function HistoryWindow({ close, now = () => new Date() }: HistoryWindowProps) {
  const monthStats = useMonthStats();
  const storedCompanion = useStoredCompanion();
  const [today] = useState(() => localToday(now()));
  const current = parseDate(today);
  const currentMonth: YearMonth = { year: current.year, month: current.month };
  const [shown, setShown] = useState<YearMonth>(currentMonth);
  const [stats, setStats] = useState<MonthStats | null>(null);
  const [selected, setSelected] = useState<string | null>(today);
  const [companion, setCompanion] = useState<CharacterId>('cat-tabby');
  const monthRequest = useRef(0);
  const companionRequest = useRef(0);
  const grid = useRef<HTMLDivElement>(null);
  // Whether the days are walked by keyboard: the day the arrows focus shows the
  // ring even where the browser keeps it off for a focus moved by script.
  const [keyboard, setKeyboard] = useState(false);
  const shownRef = useRef(shown);
  shownRef.current = shown;

  const readMonth = useCallback(
    (month: YearMonth) => {
      const request = ++monthRequest.current;
      monthStats(month.year, month.month).then(
        (answer) => request === monthRequest.current && setStats(answer),
        () => request === monthRequest.current && setStats(null),
      );
    },
    [monthStats],
  );
  const readCompanion = useCallback(() => {
    const request = ++companionRequest.current;
    const take = (value: string | null) => request === companionRequest.current && setCompanion(characterOrDefault(value));
    storedCompanion().then(take, () => take(null));
  }, [storedCompanion]);

  useEffect(() => {
    readMonth(shownRef.current);
    readCompanion();
    const onFocus = () => {
      readMonth(shownRef.current);
      readCompanion();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') close();
    };
    window.addEventListener('focus', onFocus);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('focus', onFocus);
      window.removeEventListener('keydown', onKey);
      // Late answers after closing are dropped.
      monthRequest.current += 1;
      companionRequest.current += 1;
    };
  }, [readMonth, readCompanion, close]);

  const isCurrent = shown.year === currentMonth.year && shown.month === currentMonth.month;
  const move = (to: YearMonth) => {
    monthRequest.current += 1;
    setStats(null);
    setShown(to);
    setSelected(to.year === currentMonth.year && to.month === currentMonth.month ? today : null);
    readMonth(to);
  };

  const count = daysInMonth(shown);
  const byDate = new Map((stats?.days ?? []).map((d) => [d.date, d]));
  const selectedInMonth = selected !== null && selected.startsWith(dateText(shown.year, shown.month, 1).slice(0, 8));
  const tabbable = selectedInMonth ? selected : dateText(shown.year, shown.month, 1);

  const focusDay = (day: number) => {
    const date = dateText(shown.year, shown.month, day);
    setSelected(date);
    grid.current?.querySelector<HTMLButtonElement>(`[data-date="${date}"]`)?.focus();
  };

  const onGridKey = (e: React.KeyboardEvent) => {
    const step = ARROW_STEPS[e.key];
    if (step === undefined) return;
    e.preventDefault();
    setKeyboard(true);
    const focused = (document.activeElement as HTMLElement | null)?.dataset?.date;
    const from = focused && focused.startsWith(tabbable.slice(0, 8)) ? focused : selectedInMonth ? selected! : tabbable;
    focusDay(clampDay(parseDate(from).day + step, shown));
  };

  const cells = [];
  for (let day = 1; day <= count; day += 1) {
    const date = dateText(shown.year, shown.month, day);
    const future = isCurrent && date > today;
    const entry = byDate.get(date);
    const sessions = entry?.completedSessions ?? 0;
    const minutes = entry?.focusedMinutes ?? 0;
    const level = future ? 0 : rippleLevel(sessions);
    const label = T.dayLabel(shown.month, day, weekday(shown.year, shown.month, day), sessions, minutes, future || !stats);
    cells.push(
      <button
        key={date}
        type="button"
        role="gridcell"
        className={future ? 'history-day history-day--future' : 'history-day'}
        data-date={date}
        data-level={level}
        aria-label={label}
        aria-disabled={future || undefined}
        aria-current={date === today ? 'date' : undefined}
        aria-selected={date === selected}
        tabIndex={date === tabbable ? 0 : -1}
        onPointerEnter={future ? undefined : () => setSelected(date)}
        onFocus={() => setSelected(date)}
        onClick={future ? undefined : () => setSelected(date)}
      >
        <span className="history-day__number">{day}</span>
        <span className="session-ripples history-ripples" aria-hidden="true">
          {Array.from({ length: level }, (_, i) => (
            <i key={i} className="session-ripple" />
          ))}
        </span>
      </button>,
    );
  }

  const lead = firstColumn(shown);
  const slots = [...Array.from({ length: lead }, (_, i) => <span key={`blank-${i}`} aria-hidden="true" />), ...cells];
  const weeks = Array.from({ length: Math.ceil(slots.length / 7) }, (_, i) => slots.slice(i * 7, i * 7 + 7));

  const selectedEntry = selected ? byDate.get(selected) : undefined;
  const selectedDay = selectedInMonth && selected ? parseDate(selected) : null;
  const selectedFuture = selected !== null && isCurrent && selected > today;

  return (
    <main className="history-window">
      <nav className="history-nav" aria-label={T.navLabel}>
        <h1>{T.title}</h1>
        <button type="button" className="history-nav__arrow" aria-label={T.previousMonth} onClick={() => move(shiftMonth(shown, -1))}>
          {T.previousArrow}
        </button>
        <div className="history-month-line">
          <h2>{T.monthHeading(shown.year, shown.month)}</h2>
          {isCurrent ? (
            <p>
              <Phrased text={T.currentMonthNote} />
            </p>
          ) : (
            <button type="button" className="history-nav__today" onClick={() => move(currentMonth)}>
              {T.thisMonth}
            </button>
          )}
        </div>
        <button
          type="button"
          className="history-nav__arrow"
          aria-label={T.nextMonth}
          disabled={isCurrent}
          onClick={() => move(shiftMonth(shown, 1))}
        >
          {T.nextArrow}
        </button>
      </nav>
      <div className="history-weekdays" aria-hidden="true">
        {weekdayShort.map((name) => (
          <span key={name}>{name}</span>
        ))}
      </div>
      <div
        ref={grid}
        className="history-grid"
        role="grid"
        aria-label={T.gridLabel(shown.year, shown.month)}
        data-first-column={lead}
        data-keyboard={keyboard || undefined}
        onKeyDown={onGridKey}
        onPointerDown={() => setKeyboard(false)}
      >
        {weeks.map((week, i) => (
          // Rows of seven: assistive technology reaches the days only through them.
          <div key={i} className="history-grid__row" role="row">
            {week}
          </div>
        ))}
      </div>
      <section className="history-shore" aria-label={T.shoreLabel}>
        <img src={spriteFor(companion, 'sit-a')} width={48} height={48} alt={T.companionAlt} data-character={companion} />
        <div className="history-detail" aria-live="polite">
          {selectedDay && selected ? (
            <>
              <time dateTime={selected}>{T.detailDate(selectedDay.month, selectedDay.day, selected === today)}</time>
              {selectedFuture || !stats ? null : (
                <>
                  <strong>{T.detailCount(selectedEntry?.completedSessions ?? 0, selectedEntry?.focusedMinutes ?? 0)}</strong>
                  <small>{T.detailCaption}</small>
                </>
              )}
            </>
          ) : null}
        </div>
      </section>
      <section className="history-summary" aria-label={T.summaryLabel(shown.month)}>
        {stats === null ? null : isCurrent && stats.totalSessions === 0 ? (
          <div className="history-empty">
            <strong>
              <Phrased text={T.emptyHeading} />
            </strong>
            <p>
              <Phrased text={T.emptyBody} />
            </p>
          </div>
        ) : stats.totalSessions === 0 ? (
          <p className="history-summary__empty">
            <Phrased text={T.monthEmpty} />
          </p>
        ) : (
          <>
            <div className="history-summary__metric">
              <span>{T.monthTotal(shown.month)}</span>
              <strong className="history-summary__value">{durationText(stats.totalMinutes)}</strong>
            </div>
            <div className="history-summary__metric history-summary__metric--count">
              <span>{T.completedCount}</span>
              <strong className="history-summary__value">{T.sessions(stats.totalSessions)}</strong>
            </div>
          </>
        )}
      </section>
    </main>
  );
}
