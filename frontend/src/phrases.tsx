// Japanese text broken only between phrases: the engine's word boundaries,
// less those before a word that continues the one before it (okurigana,
// particles and auxiliaries are hiragana) or after a word that the next one
// extends (compounds of kanji and katakana). Drawn with `word-break:
// keep-all`, a line then never ends inside a word such as 取得しません.
import { Fragment } from 'react';

const segmenter = typeof Intl.Segmenter === 'function' ? new Intl.Segmenter('ja', { granularity: 'word' }) : null;

// A phrase may end after hiragana, a comma, a full stop, a middle dot, ! ? or
// white space (the marks in their full-width forms too)...
const ENDS_PHRASE = /[\u3041-\u309f\u3001\u3002\uff0c\uff0e\uff01\uff1f\u30fb\s]$/u;
// ...and never starts with hiragana, a long vowel or wave mark, those marks or
// a closing bracket.
const CONTINUES = /^[\u3041-\u309f\u30fc\u301c\uff5e\u3001\u3002\uff0c\uff0e\uff01\uff1f\u30fb\uff09\u300d\u300f]/u;

export function phrases(text: string): string[] {
  if (!segmenter) return [text];
  const out: string[] = [];
  for (const { segment } of segmenter.segment(text)) {
    const last = out.length - 1;
    if (last >= 0 && !(ENDS_PHRASE.test(out[last]!) && !CONTINUES.test(segment))) out[last] += segment;
    else out.push(segment);
  }
  return out;
}

/** The text with a break opportunity (`<wbr>`) between its phrases. */
export function Phrased({ text }: { text: string }) {
  return (
    <>
      {phrases(text).map((phrase, i) => (
        <Fragment key={i}>
          {i > 0 ? <wbr /> : null}
          {phrase}
        </Fragment>
      ))}
    </>
  );
}
