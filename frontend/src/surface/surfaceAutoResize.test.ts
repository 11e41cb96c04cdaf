import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, flush } from '../testing/fakeBridge';
import type { SurfacePort } from '../ports/types';
import { attachSurfaceAutoResize } from './surfaceAutoResize';

/** Resize observers the loop creates; `notify` plays a layout change. */
class FakeResizeObserver {
  static instances: FakeResizeObserver[] = [];
  observed = new Set<Element>();
  constructor(private readonly callback: ResizeObserverCallback) {
    FakeResizeObserver.instances.push(this);
  }
  observe(el: Element) {
    this.observed.add(el);
  }
  unobserve(el: Element) {
    this.observed.delete(el);
  }
  disconnect() {
    this.observed.clear();
  }
  static notify() {
    for (const o of FakeResizeObserver.instances) o.callback([], o as unknown as ResizeObserver);
  }
}

const styles = new Map<Element, Record<string, string>>();
const BASE_STYLE: Record<string, string> = {
  position: 'static',
  rowGap: 'normal',
  gap: 'normal',
  paddingTop: '0px',
  paddingBottom: '0px',
  borderTopWidth: '0px',
  borderBottomWidth: '0px',
};

function box(el: Element, height: number, scrollHeight = 0) {
  Object.defineProperty(el, 'getBoundingClientRect', {
    configurable: true,
    value: () => ({ height, width: 100, top: 0, left: 0, right: 100, bottom: height, x: 0, y: 0 }),
  });
  Object.defineProperty(el, 'scrollHeight', { configurable: true, get: () => scrollHeight });
  return el;
}

function element(className: string, height: number, attrs: Record<string, string> = {}) {
  const el = document.createElement('section');
  el.className = className;
  for (const [name, value] of Object.entries(attrs)) el.setAttribute(name, value);
  return box(el, height);
}

function makeRoot(padding = 8) {
  const root = document.createElement('main');
  root.className = 'widget-root';
  styles.set(root, { paddingTop: `${padding}px`, paddingBottom: `${padding}px` });
  document.body.append(root);
  return root;
}

function fakeSurface(answer: (height?: number) => Promise<boolean> = async () => true) {
  const setSurface = vi.fn((_surface: string, height?: number) => answer(height));
  return { port: { setSurface } as SurfacePort, setSurface };
}

/** Lets observers and answers run, then moves the page clock on. */
async function advance(ms: number) {
  await flush();
  await vi.advanceTimersByTimeAsync(ms);
  await flush();
}

beforeEach(() => {
  vi.useFakeTimers();
  FakeResizeObserver.instances = [];
  styles.clear();
  const real = window.getComputedStyle.bind(window);
  vi.spyOn(window, 'getComputedStyle').mockImplementation((el: Element) => {
    const own = styles.get(el);
    return own || el instanceof HTMLElement ? ({ ...BASE_STYLE, ...own } as unknown as CSSStyleDeclaration) : real(el);
  });
});

afterEach(() => {
  vi.useRealTimers();
  document.body.replaceChildren();
});

const options = { ResizeObserver: FakeResizeObserver as unknown as typeof ResizeObserver };

describe('surface auto-resize', () => {
  it('reports the card height rounded up to 8 px, once per real change', async () => {
    const root = makeRoot(8);
    const card = element('card waiting-card', 301.2);
    root.append(card);
    const { port, setSurface } = fakeSurface();
    attachSurfaceAutoResize(root, port, options);

    await advance(99);
    expect(setSurface).not.toHaveBeenCalled();
    await advance(1);
    expect(setSurface.mock.calls).toEqual([['card', 320]]);

    box(card, 302); // 318 in all: still 320
    FakeResizeObserver.notify();
    await advance(100);
    expect(setSurface).toHaveBeenCalledTimes(1);

    box(card, 310);
    FakeResizeObserver.notify();
    await advance(50);
    FakeResizeObserver.notify(); // a burst restarts the debounce
    await advance(99);
    expect(setSurface).toHaveBeenCalledTimes(1);
    await advance(1);
    expect(setSurface.mock.calls[1]).toEqual(['card', 328]);
  });

  it('adds a status line above the card with its gap', async () => {
    const root = makeRoot(8);
    root.append(element('status-line', 18, { role: 'status' }), element('card', 200));
    const { port, setSurface } = fakeSurface();
    attachSurfaceAutoResize(root, port, options);
    await advance(100);
    expect(setSurface.mock.calls).toEqual([['card', 248]]); // 200 + 18 + 8 + 16 = 242
  });

  it('measures the onboarding window and the settings card by their content', async () => {
    const root = makeRoot(0);
    const onboarding = element('onboarding', 0);
    onboarding.append(element('onboarding__window', 161));
    root.append(onboarding);
    const { port, setSurface } = fakeSurface();
    attachSurfaceAutoResize(root, port, options);
    await advance(100);
    expect(setSurface.mock.calls).toEqual([['card', 168]]);

    const settings = element('card settings-card', 120);
    styles.set(settings, {
      rowGap: '12px',
      paddingTop: '10px',
      paddingBottom: '10px',
      borderTopWidth: '1px',
      borderBottomWidth: 'thin-ish',
    });
    const sheet = element('settings-confirmation', 500);
    styles.set(sheet, { position: 'absolute' });
    settings.append(element('settings-card__header', 40), box(document.createElement('div'), 30, 100), sheet);
    root.replaceChildren(settings);
    await advance(100);
    // 40 + 100 + 12 + 10 + 10 + 1 (+0 for the unparsable border) = 173
    expect(setSurface.mock.calls[1]).toEqual(['card', 176]);

    // The consent panel clamped to the window, its explanation scrolling: the
    // window still grows to all it holds.
    const consent = element('onboarding__window onboarding__window--measurement', 300);
    styles.set(consent, { rowGap: '12px', paddingTop: '24px', paddingBottom: '18px' });
    consent.append(element('heading', 24), box(document.createElement('div'), 60, 280), element('choices', 200));
    const wrapper = element('onboarding', 0);
    wrapper.append(consent);
    root.replaceChildren(wrapper);
    await advance(100);
    // 24 + 280 + 200 + 2 * 12 + 24 + 18 = 570
    expect(setSurface.mock.calls[2]).toEqual(['card', 576]);
  });

  it('sends nothing for the focus capsule and reports the same card again after it', async () => {
    const root = makeRoot(8);
    const card = element('card', 200);
    root.append(card);
    const { port, setSurface } = fakeSurface();
    attachSurfaceAutoResize(root, port, options);
    await advance(100);
    expect(setSurface.mock.calls).toEqual([['card', 216]]);

    root.replaceChildren(element('focus-capsule', 56));
    await advance(500);
    expect(setSurface).toHaveBeenCalledTimes(1);

    root.replaceChildren(card);
    await advance(100);
    expect(setSurface.mock.calls).toEqual([
      ['card', 216],
      ['card', 216],
    ]);
  });

  it('retries a failing surface change after 250, 500, 1000, 2000 and 4000 ms, then waits for a change', async () => {
    const root = makeRoot(8);
    const card = element('card', 200);
    root.append(card);
    const { port, setSurface } = fakeSurface(async () => false);
    attachSurfaceAutoResize(root, port, options);

    const callTimes: number[] = [];
    let now = 0;
    for (let step = 0; step < 20_000; step += 50) {
      await advance(50);
      now += 50;
      while (callTimes.length < setSurface.mock.calls.length) callTimes.push(now);
    }
    expect(callTimes).toEqual([100, 450, 1050, 2150, 4250, 8350]);

    FakeResizeObserver.notify();
    await advance(100);
    expect(setSurface).toHaveBeenCalledTimes(7);
  });

  it('lets only the latest request steer the retries', async () => {
    const root = makeRoot(0);
    const card = element('card', 200);
    root.append(card);
    const answers: ReturnType<typeof deferred<boolean>>[] = [];
    const { port, setSurface } = fakeSurface(() => {
      const d = deferred<boolean>();
      answers.push(d);
      return d.promise;
    });
    attachSurfaceAutoResize(root, port, options);
    await advance(100);
    box(card, 240);
    FakeResizeObserver.notify();
    await advance(100);
    expect(setSurface).toHaveBeenCalledTimes(2);

    answers[0]!.resolve(false); // stale: no retry, the newer height is kept
    await advance(1_000);
    FakeResizeObserver.notify();
    await advance(100);
    expect(setSurface).toHaveBeenCalledTimes(2);

    answers[1]!.resolve(false);
    await advance(349);
    expect(setSurface).toHaveBeenCalledTimes(2);
    await advance(1);
    expect(setSurface).toHaveBeenCalledTimes(3);
  });

  it('re-measures on request and releases everything when stopped', async () => {
    const root = makeRoot(0);
    root.append(element('card', 200));
    const unlisten = vi.fn();
    let remeasure: () => void = () => undefined;
    const answer = deferred<boolean>();
    const setSurface = vi.fn().mockResolvedValueOnce(true).mockReturnValueOnce(answer.promise);
    const port: SurfacePort = {
      setSurface,
      onRemeasureRequested: async (callback) => {
        remeasure = callback;
        return unlisten;
      },
    };
    const stop = attachSurfaceAutoResize(root, port, options);
    await advance(100);
    remeasure();
    await advance(100);
    expect(setSurface.mock.calls).toEqual([
      ['card', 200],
      ['card', 200],
    ]);

    stop();
    expect(unlisten).toHaveBeenCalledTimes(1);
    answer.resolve(false);
    FakeResizeObserver.notify();
    root.append(element('card', 400));
    await advance(10_000);
    expect(setSurface).toHaveBeenCalledTimes(2);
  });

  it('releases a re-measure registration that completes after the loop stopped', async () => {
    const root = makeRoot(0);
    const registration = deferred<() => void>();
    const unlisten = vi.fn();
    const stop = attachSurfaceAutoResize(root, { setSurface: async () => true, onRemeasureRequested: () => registration.promise }, options);
    stop();
    registration.resolve(unlisten);
    await flush();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });
});
