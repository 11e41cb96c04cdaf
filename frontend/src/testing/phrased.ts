// The phrase check the page tests share: every text element found carries a
// break opportunity (<wbr>) between each two of its phrases and nowhere else,
// so under `word-break: keep-all` no line ends inside a word.
import { expect } from 'vitest';
import { phrases } from '../phrases';

export function expectPhrased(root: ParentNode, selector: string) {
  const found = [...root.querySelectorAll(selector)].filter((e) => e.textContent);
  expect(found.length, selector).toBeGreaterThan(0);
  for (const e of found) {
    expect([e.textContent, e.querySelectorAll('wbr').length]).toEqual([e.textContent, phrases(e.textContent!).length - 1]);
  }
}
