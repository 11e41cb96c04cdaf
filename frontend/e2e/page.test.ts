import { readFileSync, readdirSync } from 'node:fs';
import { JSDOM } from 'jsdom';
import { describe, expect, it } from 'vitest';
import { DIST, type Desktop } from './harness';
import { browserSession } from './session';

const session = browserSession();
let desktop: Desktop;

describe('built page', () => {
  it('has exactly the page shape the shell embeds', () => {
    const html = readFileSync(`${DIST}/index.html`, 'utf8');
    const { document } = new JSDOM(html).window;
    expect(document.documentElement.lang).toBe('ja');
    expect(document.characterSet).toBe('UTF-8');
    expect(document.querySelector('meta[name="viewport"]')?.getAttribute('content')).toBe('width=device-width, initial-scale=1.0');
    expect(document.title).toBe('PELORINE');

    const scripts = [...document.querySelectorAll('script')];
    expect(scripts).toHaveLength(1);
    expect(scripts[0]!.type).toBe('module');
    expect(scripts[0]!.hasAttribute('crossorigin')).toBe(true);
    expect(scripts[0]!.textContent).toBe('');
    expect(scripts[0]!.parentElement).toBe(document.head);

    const links = [...document.querySelectorAll('link')];
    expect(links.map((l) => [l.rel, l.hasAttribute('crossorigin')])).toEqual([['stylesheet', true]]);
    expect(document.querySelectorAll('style, [style]')).toHaveLength(0);

    expect(document.body.children).toHaveLength(1);
    expect(document.body.firstElementChild!.id).toBe('root');
    expect(document.body.firstElementChild!.childNodes).toHaveLength(0);

    const assets = readdirSync(`${DIST}/assets`);
    const js = assets.filter((name) => name.endsWith('.js'));
    const css = assets.filter((name) => name.endsWith('.css'));
    expect(js).toEqual([expect.stringMatching(/^index-[\w-]{8}\.js$/)]);
    expect(css).toEqual([expect.stringMatching(/^index-[\w-]{8}\.css$/)]);
    expect(scripts[0]!.getAttribute('src')).toBe(`/assets/${js[0]}`);
    expect(links[0]!.getAttribute('href')).toBe(`/assets/${css[0]}`);

    // Images travel as data URIs; the only other files are the fonts the style sheet names.
    const sheet = readFileSync(`${DIST}/assets/${css[0]}`, 'utf8');
    const referenced = [...sheet.matchAll(/url\(\s*['"]?([^'")]+)['"]?\s*\)/g)].map((m) => m[1]!).filter((url) => !url.startsWith('data:'));
    const others = assets.filter((name) => name !== js[0] && name !== css[0]);
    expect(others.every((name) => name.endsWith('.woff2'))).toBe(true);
    expect(new Set(referenced)).toEqual(new Set(others.map((name) => `/assets/${name}`)));
  });

  it('shows its window under the policy without any violation', async () => {
    desktop = await session.open();
    const capsule = await desktop.window('capsule', { settings: { onboarding_done: 'true' } });
    await capsule.locator('main.widget-root .waiting-card').waitFor();
    for (const label of ['history', 'feedback']) {
      const page = await desktop.window(label);
      await page.locator(`main.${label}-window`).waitFor();
    }
    expect(await desktop.violations()).toEqual([]);
  });

  it('reports a violation when the page breaks the policy', async () => {
    desktop = await session.open();
    const page = await desktop.window('capsule');
    await page.evaluate(() => {
      const inline = document.createElement('script');
      inline.textContent = 'document.title = "changed"';
      document.head.append(inline);
    });
    await expect.poll(async () => (await desktop.violations()).length).toBeGreaterThan(0);
    expect(await page.title()).toBe('PELORINE');
  });
});

describe('field relay between two windows', () => {
  const fieldDeliveries = (desktop: Desktop) =>
    desktop.pages.get('overlay')!.evaluate(() => window.__fakeBridge.delivered.filter((d) => d.event === 'pelorine-field-state'));

  it('answers a late overlay with the state the capsule published', async () => {
    desktop = await session.open();
    const capsule = await desktop.window('capsule', { settings: { onboarding_done: 'true', companion_character: 'rabbit' } });
    await capsule.locator('.waiting-card').waitFor();

    const overlay = await desktop.window('overlay');
    await expect
      .poll(async () => (await fieldDeliveries(desktop)).at(-1)?.payload)
      .toMatchObject({ view: 'idle', selfCharacter: 'rabbit', strength: 'normal', members: [] });
    expect(await overlay.evaluate(() => window.__fakeBridge.emitted)).toEqual([
      { label: 'capsule', event: 'pelorine-field-state-request', payload: null },
    ]);
    expect(
      await capsule.evaluate(() =>
        window.__fakeBridge.delivered.filter((d) => d.event === 'pelorine-field-state-request').map((d) => d.handlers),
      ),
    ).toEqual([1]);
    // What the field shows: hidden or not, and the own companion's character and pose.
    const fieldView = () =>
      overlay.$eval('main.field', (field) => {
        const self = field.querySelector('[data-testid="field-self"]');
        return [field.getAttribute('aria-hidden'), self?.getAttribute('data-character'), self?.getAttribute('data-pose')];
      });
    await expect.poll(fieldView).toEqual(['true', 'rabbit', 'stand']);

    // Later states replace the held one; a payload that is not a field state is dropped.
    const focus = { view: 'focus', paused: false, strength: 'normal', members: [], selfEmote: null, selfCharacter: 'dog-corgi' };
    await desktop.push('overlay', 'pelorine-field-state', focus);
    await expect.poll(fieldView).toEqual([null, 'dog-corgi', 'stand']);
    await desktop.push('overlay', 'pelorine-field-state', { ...focus, view: 'settings', members: null });
    await desktop.push('overlay', 'pelorine-field-state', { ...focus, view: 'breaking' });
    await expect.poll(fieldView).toEqual([null, 'dog-corgi', 'rest']);
    expect(await desktop.violations()).toEqual([]);
  });

  it('lets a late capsule announce its state to a waiting overlay', async () => {
    desktop = await session.open();
    const overlay = await desktop.window('overlay');
    // The request reaches no capsule yet and is lost, as with the shell.
    await expect.poll(() => overlay.evaluate(() => window.__fakeBridge.emitted.length)).toBe(1);
    await desktop.window('capsule');
    await expect.poll(async () => (await fieldDeliveries(desktop)).length).toBeGreaterThan(0);
    expect((await fieldDeliveries(desktop)).every((d) => d.handlers === 1)).toBe(true);
    expect(await desktop.violations()).toEqual([]);
  });
});
