// Local calendar dates for the history window: built from year, month and day,
// never through UTC, so the date does not shift with the time zone.
const pad = (n: number, width = 2) => String(n).padStart(width, '0');

export const dateText = (year: number, month: number, day: number) => `${pad(year, 4)}-${pad(month)}-${pad(day)}`;

export const localToday = (now: Date) => dateText(now.getFullYear(), now.getMonth() + 1, now.getDate());

export interface YearMonth {
  year: number;
  month: number;
}

export const daysInMonth = ({ year, month }: YearMonth) => new Date(year, month, 0).getDate();

/** The column (0 = Sunday) of the month's first day. */
export const firstColumn = ({ year, month }: YearMonth) => new Date(year, month - 1, 1).getDay();

export const weekday = (year: number, month: number, day: number) => new Date(year, month - 1, day).getDay();

export const shiftMonth = ({ year, month }: YearMonth, by: number): YearMonth => {
  const index = year * 12 + (month - 1) + by;
  return { year: Math.floor(index / 12), month: (index % 12) + 1 };
};

export const parseDate = (text: string): { year: number; month: number; day: number } => {
  const [y, m, d] = text.split('-').map(Number);
  return { year: y!, month: m!, day: d! };
};

/** Arrow keys move by a day or a week, clamped to the month. */
export const ARROW_STEPS: Record<string, number> = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -7, ArrowDown: 7 };

export const clampDay = (day: number, shown: YearMonth) => Math.min(daysInMonth(shown), Math.max(1, day));
