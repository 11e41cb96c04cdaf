import { describe, expect, it } from 'vitest';
import { durationText, endedLine, historyTexts, rhythmTexts } from './texts';

describe('texts built from numbers', () => {
  it('writes minutes as hours and minutes', () => {
    const cases: [number, string][] = [
      [0, '0分'],
      [45, '45分'],
      [60, '1時間'],
      [75, '1時間15分'],
      [1440, '24時間'],
    ];
    for (const [minutes, text] of cases) expect(durationText(minutes)).toBe(text);
  });

  it('tells how long ago a part ended', () => {
    expect(endedLine.focusElapsed(1500, endedLine.ago(30), false)).toBe('25分の集中が終わりました · たった今');
    expect(endedLine.focusElapsed(1500, endedLine.ago(125), true)).toBe('25分になったので区切りました · 2分前');
    expect(endedLine.ago(59)).toBe('たった今');
    expect(endedLine.ago(60)).toBe('1分前');
    expect(endedLine.split(59)).toBe('集中を区切りました');
    expect(endedLine.split(61)).toBe('1分の集中を区切りました');
  });

  it('labels calendar days and rhythms', () => {
    expect(historyTexts.dayLabel(3, 9, 6, 2, 65, false)).toBe('3月9日 土曜日 2回 1時間5分');
    expect(historyTexts.dayLabel(3, 10, 0, 0, 0, false)).toBe('3月10日 日曜日 記録なし');
    expect(historyTexts.dayLabel(3, 11, 1, 0, 0, true)).toBe('3月11日 月曜日');
    expect(rhythmTexts.startLabel(25, false)).toBe('25分 はじめる');
    expect(rhythmTexts.summary(25, 5, true)).toBe('時間を決めない・休憩5分');
  });
});
