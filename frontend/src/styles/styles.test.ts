// @vitest-environment node
// The style sheet's contract: the design tokens other code reads, references
// that resolve, font files that exist, and motion that honours reduced motion.
import { describe, it, expect } from 'vitest';
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const HERE = fileURLToPath(new URL('.', import.meta.url));
const SHEET = join(HERE, 'pelorine.css');
const css = readFileSync(SHEET, 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');

/** The declarations of the first rule whose selector is exactly `selector`. */
function block(selector: string): Map<string, string> {
  const at = css.search(new RegExp(`(^|\\n)${selector.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\s*\\{`));
  expect(at, selector).toBeGreaterThanOrEqual(0);
  const open = css.indexOf('{', at);
  const body = css.slice(open + 1, css.indexOf('}', open));
  const out = new Map<string, string>();
  for (const decl of body.split(';')) {
    const colon = decl.indexOf(':');
    if (colon > 0)
      out.set(
        decl.slice(0, colon).trim(),
        decl
          .slice(colon + 1)
          .trim()
          .replace(/\s+/g, ' '),
      );
  }
  return out;
}

describe('design tokens', () => {
  const root = block(':root');

  it('declares the 94 --pelorine- tokens on the root', () => {
    expect([...root.keys()].filter((k) => k.startsWith('--pelorine-')).length).toBe(94);
  });

  it.each([
    ['--pelorine-sumi-950', '#142532'],
    ['--pelorine-sumi-900', '#202936'],
    ['--pelorine-sumi-600', '#4a5665'],
    ['--pelorine-mist-100', '#d7dde4'],
    ['--pelorine-mist-200', '#cbd1dc'],
    ['--pelorine-mist-400', '#aeb8c6'],
    ['--pelorine-tovan-200', '#bfdccf'],
    ['--pelorine-moon-200', '#f1dfb9'],
    ['--field-weak-opacity', '0.32'],
    ['--capsule-alpha', '70%'],
  ])('%s is %s (read at run time)', (name, value) => {
    expect(root.get(name)).toBe(value);
  });

  it('resolves every var() to a declared custom property', () => {
    const declared = new Set([...css.matchAll(/(--[\w-]+)\s*:/g)].map((m) => m[1]));
    const used = new Set([...css.matchAll(/var\(\s*(--[\w-]+)/g)].map((m) => m[1]));
    expect([...used].filter((name) => !declared.has(name))).toEqual([]);
  });
});

describe('font faces', () => {
  const faces = [...css.matchAll(/@font-face\s*\{([^}]*)\}/g)].map((m) => m[1]);

  it.each([
    ["'Zen Maru Gothic'", '500'],
    ["'Noto Sans JP'", '100 900'],
    ["'Inter'", '100 900'],
  ])('%s (weight %s) points at a WOFF2 file that exists', (family, weight) => {
    const face = faces.find((f) => f.includes(`font-family: ${family}`));
    expect(face, family).toBeDefined();
    expect(face).toContain(`font-weight: ${weight};`);
    expect(face).toContain('font-style: normal;');
    expect(face).toContain('font-display: swap;');
    const url = face!.match(/url\('([^']+)'\) format\('woff2'\)/)?.[1];
    expect(url).toBeDefined();
    expect(existsSync(join(dirname(SHEET), url!))).toBe(true);
  });
});

describe('motion', () => {
  it('has one keyframe animation, field-stretch', () => {
    expect([...css.matchAll(/@keyframes\s+([\w-]+)/g)].map((m) => m[1])).toEqual(['field-stretch']);
  });

  it('turns animations off and keeps only fades under reduced motion', () => {
    const start = css.indexOf('@media (prefers-reduced-motion: reduce)');
    expect(start).toBeGreaterThanOrEqual(0);
    const media = css.slice(start);
    expect(media).toMatch(/animation:\s*none\s*!important/);
    expect(media).toMatch(/scroll-behavior:\s*auto\s*!important/);
    for (const selector of ['.focus-capsule__operations', '.field-creature', '.field-emote-chip', '.settings-switch::after']) {
      expect(media).toContain(selector);
    }
    expect(media).toMatch(/transition:\s*opacity 0\.2s ease\s*!important/);
  });
});
