// @vitest-environment node
// Checks the generated pixel art against its format rules, reading the PNG files
// themselves, and the lookup module that serves them to the page.
import { describe, it, expect } from 'vitest';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';
import { CHARACTERS, EMOTES, MOON_IMAGE, ONBOARDING_PREVIEWS, POSES, characterOrDefault, isCharacterId, spriteFor } from './index';
import { IMAGES } from './images.generated';

const HERE = fileURLToPath(new URL('.', import.meta.url));
const ASSETS = join(HERE, '..', 'assets');

interface Image {
  width: number;
  height: number;
  /** RGBA, rows top to bottom. */
  data: Uint8Array;
}

function decodePng(bytes: Buffer): Image {
  expect(bytes.subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
  let offset = 8;
  let width = 0;
  let height = 0;
  const idat: Buffer[] = [];
  while (offset < bytes.length) {
    const length = bytes.readUInt32BE(offset);
    const type = bytes.toString('latin1', offset + 4, offset + 8);
    const body = bytes.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      // 8-bit RGBA, no interlacing.
      expect([body[8], body[9], body[12]]).toEqual([8, 6, 0]);
    } else if (type === 'IDAT') {
      idat.push(body);
    }
    offset += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * 4;
  const data = new Uint8Array(width * height * 4);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= 4 ? data[y * stride + x - 4] : 0;
      const b = y > 0 ? data[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y > 0 ? data[(y - 1) * stride + x - 4] : 0;
      let predicted = 0;
      if (filter === 1) predicted = a;
      else if (filter === 2) predicted = b;
      else if (filter === 3) predicted = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      data[y * stride + x] = (v + predicted) & 0xff;
    }
  }
  return { width, height, data };
}

const hex = (img: Image, x: number, y: number): string => {
  const i = (y * img.width + x) * 4;
  const [r, g, b, a] = img.data.subarray(i, i + 4);
  if (a === 0) return '';
  return `#${[r, g, b]
    .map((v) => v.toString(16).padStart(2, '0'))
    .join('')
    .toUpperCase()}/${a}`;
};

/** Rows of colour strings ('' for transparent), for comparing frames row by row. */
const grid = (img: Image): string[][] =>
  Array.from({ length: img.height }, (_, y) => Array.from({ length: img.width }, (_, x) => hex(img, x, y)));

const rowKey = (row: string[]) => row.join(',');
const drawnRows = (g: string[][]) => g.map((r, y) => (r.some((p) => p) ? y : -1)).filter((y) => y >= 0);

const readImage = (path: string) => decodePng(readFileSync(join(ASSETS, path)));
const sprite = (id: string, pose: string) => readImage(`characters/sprites/${id}/${pose}.png`);

// Outline, then the three fills in decreasing area.
const PALETTES: Record<string, [string, string, string, string]> = {
  'cat-tabby': ['#24272B', '#8A8F94', '#E7E2D7', '#555B61'],
  'cat-tuxedo': ['#1C1E22', '#F0EEE7', '#34373D', '#D98F94'],
  'cat-calico': ['#29221E', '#F5EBDD', '#C87532', '#4B3B35'],
  'dog-shiba': ['#211815', '#E28E2E', '#F0D39C', '#4A2E20'],
  'dog-corgi': ['#2B1D15', '#C97832', '#F3DEB1', '#6A3B24'],
  'dog-blacktan': ['#151517', '#36343A', '#B96C32', '#E4B760'],
  'bird-sparrow': ['#201A16', '#D8C29B', '#4F3221', '#8C5935'],
  'bird-chick': ['#3A2B1B', '#F2D76D', '#E6B43F', '#E47B2D'],
  'bird-white': ['#22272A', '#E7ECEB', '#A6B0B6', '#D5978A'],
  rabbit: ['#28211C', '#F0D7AA', '#E79B91', '#4A302A'],
};

const ALL_POSES = ['stand-a', 'stand-b', 'walk-a', 'walk-b', 'sit-a', 'sit-b', 'rest'];

describe('character sprites', () => {
  it('cover exactly the ten characters in seven poses', () => {
    const dir = join(ASSETS, 'characters', 'sprites');
    expect(readdirSync(dir).sort()).toEqual(Object.keys(PALETTES).sort());
    for (const id of Object.keys(PALETTES)) {
      expect(readdirSync(join(dir, id)).sort()).toEqual(ALL_POSES.map((p) => `${p}.png`).sort());
    }
  });

  describe.each(Object.entries(PALETTES))('%s', (id, palette) => {
    const frames = Object.fromEntries(ALL_POSES.map((pose) => [pose, grid(sprite(id, pose))]));
    const allowed = new Set(palette.map((c) => `${c}/255`));

    it.each(ALL_POSES)('%s is 24 x 24 in its own four colours, fully opaque or fully clear', (pose) => {
      const img = sprite(id, pose);
      expect([img.width, img.height]).toEqual([24, 24]);
      const used = new Set(frames[pose].flat().filter((p) => p));
      for (const colour of used) expect(allowed, `${pose} uses ${colour}`).toContain(colour);
      expect(used.size).toBe(4);
    });

    it.each(ALL_POSES)('%s keeps the side margins and stands on row 22', (pose) => {
      const g = frames[pose];
      expect(g.map((r) => r[0]).every((p) => !p)).toBe(true);
      expect(g.map((r) => r[23]).every((p) => !p)).toBe(true);
      expect(g[23].every((p) => !p)).toBe(true);
      expect(g[22].some((p) => p)).toBe(true);
    });

    it.each(ALL_POSES)('%s covers decreasing areas with the three fills', (pose) => {
      const counts = palette.slice(1).map((c) => frames[pose].flat().filter((p) => p === `${c}/255`).length);
      expect(counts[0]).toBeGreaterThan(counts[1]);
      expect(counts[1]).toBeGreaterThan(counts[2]);
    });

    it('derives the moving poses from the standing figure', () => {
      const stand = frames['stand-a'].map(rowKey);
      const differing = (pose: string) => frames[pose].map(rowKey).flatMap((row, y) => (row === stand[y] ? [] : [y]));

      // Breath: the top sinks by one pixel; only the upper rows change.
      const rows = drawnRows(frames['stand-a']);
      const top = rows[0];
      const height = rows[rows.length - 1] - top + 1;
      expect(drawnRows(frames['stand-b'])[0]).toBe(top + 1);
      const breath = differing('stand-b');
      expect(breath.length).toBeGreaterThan(0);
      expect(Math.max(...breath)).toBeLessThan(top + height / 2);

      // Walking changes the legs (rows 21-22) only, in two different strides.
      for (const pose of ['walk-a', 'walk-b']) {
        expect(differing(pose).length).toBeGreaterThan(0);
        expect(differing(pose).every((y) => y === 21 || y === 22)).toBe(true);
      }
      expect(frames['walk-a'].map(rowKey)).not.toEqual(frames['walk-b'].map(rowKey));

      // Sitting tucks the feet: only the bottom row changes.
      expect(differing('sit-a')).toEqual([22]);

      // sit-b is sit-a with the same breath change as stand-b.
      const standB = frames['stand-b'].map(rowKey);
      const sitA = frames['sit-a'].map(rowKey);
      const expected = standB.map((row, y) => (breath.includes(y) ? row : sitA[y]));
      expect(frames['sit-b'].map(rowKey)).toEqual(expected);
    });

    it('rests as a separate, lower figure', () => {
      expect(drawnRows(frames.rest)[0]).toBeGreaterThan(drawnRows(frames['stand-a'])[0]);
      for (const pose of ALL_POSES.filter((p) => p !== 'rest')) {
        expect(frames.rest.map(rowKey)).not.toEqual(frames[pose].map(rowKey));
      }
    });
  });
});

describe('moon and emote glyphs', () => {
  it('draws the moon as a crescent opening to the right', () => {
    const img = readImage('moon.png');
    expect([img.width, img.height]).toEqual([16, 16]);
    const g = grid(img);
    expect(new Set(g.flat().filter((p) => p))).toEqual(new Set(['#F1DFB9/255']));
    // The middle rows are lit on the left and open on the right of the disc.
    for (const y of [6, 7, 8, 9]) {
      const lit = g[y].map((p, x) => (p ? x : -1)).filter((x) => x >= 0);
      expect(lit.length).toBeGreaterThan(0);
      expect(Math.min(...lit)).toBeLessThanOrEqual(2);
      expect(Math.max(...lit)).toBeLessThan(8);
    }
  });

  it.each([
    ['dots', 12, 4, '#F2F0EA/220'],
    ['zz', 9, 8, '#F2F0EA/220'],
    ['fuu', 8, 3, '#F2F0EA/220'],
    ['note', 7, 7, '#D8A13A/235'],
    ['kira', 9, 9, '#F0DCB9/225'],
  ])('%s is %i x %i in one colour', (kind, width, height, colour) => {
    const img = readImage(`emotes/${kind}.png`);
    expect([img.width, img.height]).toEqual([width, height]);
    const used = new Set(
      grid(img)
        .flat()
        .filter((p) => p),
    );
    expect(used).toEqual(new Set([colour]));
  });

  it('draws the dots as three 2 x 2 dots', () => {
    const g = grid(readImage('emotes/dots.png'));
    const lit = g.flatMap((row, y) => row.flatMap((p, x) => (p ? [[x, y]] : [])));
    expect(lit.length).toBe(12);
    const columns = [...new Set(lit.map(([x]) => x))].sort((a, b) => a - b);
    expect(columns.length).toBe(6);
    for (let i = 0; i < 6; i += 2) expect(columns[i + 1]).toBe(columns[i] + 1);
  });
});

describe('built-in image module', () => {
  const files = (dir: string): string[] =>
    readdirSync(dir).flatMap((name) => {
      const path = join(dir, name);
      return statSync(path).isDirectory() ? files(path) : [relative(ASSETS, path).split('\\').join('/')];
    });

  it('holds every generated image, byte for byte', () => {
    const pngs = files(ASSETS).filter((p) => p.endsWith('.png'));
    expect(Object.keys(IMAGES).sort()).toEqual(pngs.sort());
    for (const path of pngs) {
      expect(IMAGES[path]).toBe(`data:image/png;base64,${readFileSync(join(ASSETS, path)).toString('base64')}`);
    }
  });

  it('resolves all 70 sprite keys and refuses anything else', () => {
    for (const { id } of CHARACTERS) {
      for (const pose of POSES) {
        expect(spriteFor(id, pose)).toBe(IMAGES[`characters/sprites/${id}/${pose}.png`]);
      }
    }
    expect(() => spriteFor('cat-tabby', 'jump')).toThrow(new Error('Missing canonical sprite: cat-tabby/jump'));
    expect(() => spriteFor('Cat-Tabby', 'stand-a')).toThrow('Missing canonical sprite: Cat-Tabby/stand-a');
  });

  it.each([
    ['cat-tabby', true],
    ['rabbit', true],
    ['Cat-Tabby', false],
    ['RABBIT', false],
    ['', false],
    [null, false],
    ['dog-shiba ', false],
  ])('checks the character id %j', (value, valid) => {
    expect(isCharacterId(value)).toBe(valid);
    expect(characterOrDefault(value)).toBe(valid ? value : 'cat-tabby');
  });

  it('shows the standing sprites as onboarding previews', () => {
    expect(ONBOARDING_PREVIEWS.map((p) => p.character)).toEqual(['cat-tabby', 'dog-shiba', 'bird-sparrow', 'rabbit']);
    for (const p of ONBOARDING_PREVIEWS) expect(p.image).toBe(spriteFor(p.character, 'stand-a'));
  });

  it('lists the emotes in picker order with their glyph sizes', () => {
    expect(EMOTES.map((e) => [e.kind, e.label, e.width, e.height])).toEqual([
      ['dots', '…', 12, 4],
      ['zz', 'zz', 9, 8],
      ['fuu', 'ふぅ〜', 8, 3],
      ['note', '♪', 7, 7],
      ['kira', '✦', 9, 9],
    ]);
    for (const e of EMOTES) expect(e.image).toBe(IMAGES[`emotes/${e.kind}.png`]);
    expect(MOON_IMAGE).toBe(IMAGES['moon.png']);
  });
});
