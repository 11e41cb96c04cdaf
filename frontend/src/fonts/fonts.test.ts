// @vitest-environment node
// The subset fonts must draw every character the page can show. The check reads
// the character maps of the WOFF2 files themselves; when it fails, run
// tools/subset-fonts.py to cut the fonts again.
import { describe, it, expect } from 'vitest';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliDecompressSync } from 'node:zlib';

const HERE = fileURLToPath(new URL('.', import.meta.url));
const FONTS_DIR = HERE;
const SRC = join(HERE, '..');

interface Coverage {
  fonts: Record<string, { codepoints: number[] }>;
  unavailable: number[];
}

const coverage: Coverage = JSON.parse(readFileSync(join(FONTS_DIR, 'coverage.json'), 'utf8'));

function readBase128(bytes: Buffer, at: number): [number, number] {
  let value = 0;
  for (let i = 0; i < 5; i++) {
    const b = bytes[at + i];
    value = value * 128 + (b & 0x7f);
    if ((b & 0x80) === 0) return [value, at + i + 1];
  }
  throw new Error('bad UIntBase128');
}

/** The code points a WOFF2 font maps to a glyph, from its cmap table. */
function woff2Codepoints(path: string): Set<number> {
  const file = readFileSync(path);
  expect(file.toString('latin1', 0, 4)).toBe('wOF2');
  const numTables = file.readUInt16BE(12);
  const compressedLength = file.readUInt32BE(20);
  let at = 48;
  let offset = 0;
  let cmap: { offset: number; length: number } | undefined;
  for (let i = 0; i < numTables; i++) {
    const flags = file[at++];
    const tagIndex = flags & 0x3f;
    const transform = flags >> 6;
    if (tagIndex === 63) at += 4;
    let origLength: number;
    [origLength, at] = readBase128(file, at);
    let length = origLength;
    // glyf (10) and loca (11) are transformed unless version 3; others only when non-zero.
    const transformed = tagIndex === 10 || tagIndex === 11 ? transform !== 3 : transform !== 0;
    if (transformed) [length, at] = readBase128(file, at);
    if (tagIndex === 0) cmap = { offset, length };
    offset += length;
  }
  if (!cmap) throw new Error(`${path} has no cmap`);
  const tables = brotliDecompressSync(file.subarray(at, at + compressedLength));
  const t = tables.subarray(cmap.offset, cmap.offset + cmap.length);

  const codepoints = new Set<number>();
  const count = t.readUInt16BE(2);
  for (let i = 0; i < count; i++) {
    const platform = t.readUInt16BE(4 + i * 8);
    const encoding = t.readUInt16BE(6 + i * 8);
    if (!(platform === 0 || (platform === 3 && (encoding === 1 || encoding === 10)))) continue;
    const sub = t.subarray(t.readUInt32BE(8 + i * 8));
    const format = sub.readUInt16BE(0);
    if (format === 4) {
      const segments = sub.readUInt16BE(6) / 2;
      const ends = 14;
      const starts = ends + segments * 2 + 2;
      const deltas = starts + segments * 2;
      const ranges = deltas + segments * 2;
      for (let s = 0; s < segments; s++) {
        const end = sub.readUInt16BE(ends + s * 2);
        const start = sub.readUInt16BE(starts + s * 2);
        const delta = sub.readUInt16BE(deltas + s * 2);
        const range = sub.readUInt16BE(ranges + s * 2);
        for (let c = start; c <= end && c !== 0xffff; c++) {
          let glyph: number;
          if (range === 0) glyph = (c + delta) & 0xffff;
          else {
            const g = sub.readUInt16BE(ranges + s * 2 + range + (c - start) * 2);
            glyph = g === 0 ? 0 : (g + delta) & 0xffff;
          }
          if (glyph !== 0) codepoints.add(c);
        }
      }
    } else if (format === 12) {
      const groups = sub.readUInt32BE(12);
      for (let g = 0; g < groups; g++) {
        const start = sub.readUInt32BE(16 + g * 12);
        const end = sub.readUInt32BE(20 + g * 12);
        const glyph = sub.readUInt32BE(24 + g * 12);
        for (let c = start; c <= end; c++) if (glyph + (c - start) !== 0) codepoints.add(c);
      }
    }
  }
  return codepoints;
}

/** Every character of the page: its sources (tests aside). */
function pageCharacters(): Set<number> {
  const chars = new Set<number>();
  for (let c = 0x20; c < 0x7f; c++) chars.add(c);
  const add = (text: string) => {
    for (const ch of text) {
      const cp = ch.codePointAt(0)!;
      if (cp > 0x7e && !/\p{C}/u.test(ch)) chars.add(cp);
    }
  };
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (/\.tsx?$/.test(name) && !name.includes('.test.') && !name.endsWith('.generated.ts')) {
        // Comments are never shown: those that start a line (block or //) are skipped.
        add(
          readFileSync(path, 'utf8')
            .replace(/^[ \t]*\/\*[\s\S]*?\*\//gm, '')
            .replace(/^[ \t]*\/\/.*$/gm, ''),
        );
      }
    }
  };
  walk(SRC);
  return chars;
}

const show = (cps: number[]) => cps.map((c) => `${String.fromCodePoint(c)} U+${c.toString(16).toUpperCase()}`);

describe('subset fonts', () => {
  const files = ['Inter-var.woff2', 'NotoSansJP-var.woff2', 'ZenMaruGothic-500.woff2'];
  const maps = Object.fromEntries(files.map((f) => [f, woff2Codepoints(join(FONTS_DIR, f))]));

  it.each(files)('%s covers what the subset tool recorded', (file) => {
    expect([...maps[file]].sort((a, b) => a - b)).toEqual(coverage.fonts[file].codepoints);
  });

  it('the body font draws every character of the page', () => {
    // Noto Sans JP closes the display and number stacks too, so it must cover everything
    // except the few characters no bundled font has (the platform draws those).
    const unavailable = new Set(coverage.unavailable);
    const missing = [...pageCharacters()].filter((c) => !maps['NotoSansJP-var.woff2'].has(c) && !unavailable.has(c));
    expect(show(missing), 'run tools/subset-fonts.py').toEqual([]);
  });

  it('the number font has the digits and time separators', () => {
    for (const ch of '0123456789:/ ') expect(maps['Inter-var.woff2'].has(ch.codePointAt(0)!)).toBe(true);
  });

  it('the display font has the share card texts', () => {
    for (const ch of '今日集中しました時間分回') {
      expect(maps['ZenMaruGothic-500.woff2'].has(ch.codePointAt(0)!), ch).toBe(true);
    }
  });
});
