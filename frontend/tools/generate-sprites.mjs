#!/usr/bin/env node
// Draws the companion sprites, the moon and the emote glyphs from sprite-art.mjs
// and writes them as PNG files plus a TypeScript module of data URIs.
//
//   node tools/generate-sprites.mjs           (from frontend/)
//   node tools/generate-sprites.mjs --preview out.png   also writes an 8x contact sheet
//
// Poses are derived from each character's standing figure so that every frame
// shares the baseline: only the rows a pose is allowed to change are touched.
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { encodePng } from './png.mjs';
import { CHARACTERS, EMOTES, MOON, SIZE, moonMask } from './sprite-art.mjs';

const FRONTEND = join(dirname(fileURLToPath(import.meta.url)), '..');
const ASSETS = join(FRONTEND, 'src', 'assets');
const MODULE = join(FRONTEND, 'src', 'sprites', 'images.generated.ts');

export const POSES = ['stand-a', 'stand-b', 'walk-a', 'walk-b', 'sit-a', 'sit-b', 'rest'];

const LEG_ROW = 21;
const FOOT_ROW = 22;

function clone(grid) {
  return grid.map((r) => [...r]);
}

function firstDrawnRow(grid) {
  return grid.findIndex((r) => r.some((s) => s !== '.'));
}

/**
 * Breathing out: the top of the figure (ears and the head's top outline) sinks
 * one pixel. The rows from the top down to `depth` move down by one; the row
 * just below them, inside the head, is the one that gives way.
 */
function breathe(grid, top, depth) {
  const out = clone(grid);
  for (let r = top + depth; r > top; r--) out[r] = [...grid[r - 1]];
  out[top] = Array(SIZE).fill('.');
  return out;
}

/** A lifted foot: the foot row of the block moves up into the leg row. */
function lift(grid, [from, to]) {
  const out = clone(grid);
  for (let c = from; c <= to; c++) {
    out[LEG_ROW][c] = grid[FOOT_ROW][c];
    out[FOOT_ROW][c] = '.';
  }
  return out;
}

/** Seated: the feet fold under the body into one outline from the first to the last foot, one wider each side. */
function tuck(grid, feet) {
  const out = clone(grid);
  const from = feet[0][0] - 1;
  const to = feet[feet.length - 1][1] + 1;
  for (let c = 0; c < SIZE; c++) out[FOOT_ROW][c] = c >= from && c <= to ? 'o' : '.';
  return out;
}

export function poseGrids(character) {
  const stand = character.stand;
  const top = firstDrawnRow(stand);
  // The part that sinks: ears plus the head's top outline.
  const depth = breathDepth(stand, top);
  const sit = tuck(stand, character.feet);
  const [first, second] = splitFeet(character.feet);
  return {
    'stand-a': stand,
    'stand-b': breathe(stand, top, depth),
    'walk-a': first.reduce(lift, stand),
    'walk-b': second.reduce(lift, stand),
    'sit-a': sit,
    'sit-b': breathe(sit, top, depth),
    rest: character.rest,
  };
}

/** Rows from the top through the first full-width head row (the top outline and everything above it). */
function breathDepth(grid, top) {
  for (let r = top; r < SIZE; r++) {
    const drawn = grid[r].filter((s) => s !== '.').length;
    const outline = grid[r].filter((s) => s === 'o').length;
    if (outline >= 6 && drawn >= 10) return r - top + 1;
  }
  throw new Error('figure has no head outline');
}

/** Walking moves diagonal pairs of feet together (or one foot at a time for two feet). */
function splitFeet(feet) {
  if (feet.length === 2) return [[feet[0]], [feet[1]]];
  return [
    [feet[0], feet[2]],
    [feet[1], feet[3]],
  ];
}

function hexToRgb(hex) {
  const n = Number.parseInt(hex.slice(1), 16);
  return [(n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff];
}

function renderGrid(grid, palette) {
  const height = grid.length;
  const width = grid[0].length;
  const rgba = new Uint8Array(width * height * 4);
  grid.forEach((row, y) =>
    row.forEach((s, x) => {
      if (s === '.') return;
      const colour = palette[s];
      if (!colour) throw new Error(`symbol ${s} has no colour`);
      rgba.set(colour, (y * width + x) * 4);
    }),
  );
  return { width, height, rgba };
}

function characterPalette(character) {
  const [f1, f2, f3] = character.fills.map(hexToRgb);
  return {
    o: [...hexToRgb(character.outline), 255],
    1: [...f1, 255],
    2: [...f2, 255],
    3: [...f3, 255],
  };
}

function glyphImage(rows, colour, alpha) {
  return renderGrid(
    rows.map((r) => [...r]),
    { '#': [...hexToRgb(colour), alpha] },
  );
}

function checkGrid(grid, label) {
  if (grid.length !== SIZE || grid.some((r) => r.length !== SIZE)) throw new Error(`${label}: not ${SIZE}x${SIZE}`);
}

function build() {
  const files = new Map(); // path under src/assets -> PNG bytes
  for (const character of CHARACTERS) {
    const palette = characterPalette(character);
    for (const [pose, grid] of Object.entries(poseGrids(character))) {
      checkGrid(grid, `${character.id}/${pose}`);
      const { width, height, rgba } = renderGrid(grid, palette);
      files.set(`characters/sprites/${character.id}/${pose}.png`, encodePng(width, height, rgba));
    }
  }
  const moon = glyphImage(moonMask(), MOON.colour, 255);
  files.set('moon.png', encodePng(moon.width, moon.height, moon.rgba));
  for (const emote of EMOTES) {
    const img = glyphImage(emote.rows, emote.colour, emote.alpha);
    files.set(`emotes/${emote.kind}.png`, encodePng(img.width, img.height, img.rgba));
  }
  return files;
}

function moduleSource(files) {
  const lines = [
    '// Generated by tools/generate-sprites.mjs; do not edit.',
    '// Every built-in image of the page, by its path under src/assets, as a data URI.',
    '',
    'export const IMAGES: Readonly<Record<string, string>> = {',
  ];
  for (const [path, bytes] of files) {
    lines.push(`  '${path}': 'data:image/png;base64,${bytes.toString('base64')}',`);
  }
  lines.push('};', '');
  return lines.join('\n');
}

function writePreview(target) {
  // Contact sheet: one row per character, poses left to right, scale 8.
  const scale = 8;
  const cell = SIZE * scale + 8;
  const width = POSES.length * cell;
  const height = CHARACTERS.length * cell;
  const rgba = new Uint8Array(width * height * 4);
  for (let i = 0; i < width * height; i++) rgba.set([32, 41, 54, 255], i * 4);
  CHARACTERS.forEach((character, ci) => {
    const palette = characterPalette(character);
    Object.values(poseGrids(character)).forEach((grid, pi) => {
      grid.forEach((row, y) =>
        row.forEach((s, x) => {
          if (s === '.') return;
          for (let dy = 0; dy < scale; dy++)
            for (let dx = 0; dx < scale; dx++) {
              const px = pi * cell + 4 + x * scale + dx;
              const py = ci * cell + 4 + y * scale + dy;
              rgba.set(palette[s], (py * width + px) * 4);
            }
        }),
      );
    });
  });
  writeFileSync(target, encodePng(width, height, rgba));
}

function main() {
  const files = build();
  rmSync(join(ASSETS, 'characters'), { recursive: true, force: true });
  rmSync(join(ASSETS, 'emotes'), { recursive: true, force: true });
  for (const [path, bytes] of files) {
    const target = join(ASSETS, path);
    mkdirSync(dirname(target), { recursive: true });
    writeFileSync(target, bytes);
  }
  writeFileSync(MODULE, moduleSource(files));
  const previewAt = process.argv.indexOf('--preview');
  if (previewAt !== -1) writePreview(process.argv[previewAt + 1]);
  console.log(`wrote ${files.size} images`);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) main();
