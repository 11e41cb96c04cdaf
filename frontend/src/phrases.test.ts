import { describe, expect, it } from 'vitest';
import { onboardingTexts } from './texts';
import { phrases } from './phrases';

describe('phrases', () => {
  it.each([
    ['画面、キー入力、使っているアプリは取得しません。', ['画面、', 'キー入力、', '使っている', 'アプリは', '取得しません。']],
    ['表示されるライブの生物は、実在する利用者だけです。', ['表示される', 'ライブの', '生物は、', '実在する', '利用者だけです。']],
    ['小さないきものの姿で現れます。', ['小さないきものの', '姿で', '現れます。']],
    ['チャットはありません。', ['チャットはありません。']],
  ])('keeps words whole and phrases together in %s', (text, want) => {
    expect(phrases(text)).toEqual(want);
  });

  it('loses and adds nothing of any onboarding text', () => {
    const texts = [...onboardingTexts.pages.flatMap((p) => p.body), onboardingTexts.localRecordsNote];
    for (const text of texts) expect(phrases(text).join('')).toBe(text);
  });
});
