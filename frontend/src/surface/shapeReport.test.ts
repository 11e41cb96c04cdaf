import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush } from '../testing/fakeBridge';
import type { ShapeRect, SurfacePort } from '../ports/types';
import { attachShapeReport, cornerRadius, MARK_CLASS, SHAPED_CLASS, shapeMark } from './shapeReport';

class FakeResizeObserver {
  static instances: FakeResizeObserver[] = [];
  constructor(private readonly callback: ResizeObserverCallback) {
    FakeResizeObserver.instances.push(this);
  }
  observe() {}
  unobserve() {}
  disconnect() {}
  static notify() {
    for (const o of FakeResizeObserver.instances) o.callback([], o as unknown as ResizeObserver);
  }
}

/** Animation frames run only when the test says the frame comes. */
const frames = new Map<number, () => void>();
let nextFrame = 0;
function runFrame() {
  const due = [...frames.values()];
  frames.clear();
  for (const callback of due) callback();
}

const radii = new Map<Element, string>();

/** An element laid out at the given window rectangle. */
function place(el: Element, x: number, y: number, w: number, h: number, radius = '0px') {
  radii.set(el, radius);
  Object.defineProperty(el, 'getBoundingClientRect', {
    configurable: true,
    value: () => ({ x, y, left: x, top: y, width: w, height: h, right: x + w, bottom: y + h }),
  });
  Object.defineProperty(el, 'getClientRects', { configurable: true, value: () => (w > 0 || h > 0 ? [{}] : []) });
  return el;
}

function makeRoot() {
  const root = document.createElement('main');
  root.className = 'widget-root';
  document.body.append(root);
  return root;
}

function fakeSurface(answer: () => Promise<boolean | null>) {
  let remeasure: () => void = () => undefined;
  const reportShape = vi.fn((_rects: ShapeRect[]) => answer());
  const port: SurfacePort = {
    setSurface: async () => true,
    reportShape,
    onRemeasureRequested: async (callback) => {
      remeasure = callback;
      return () => undefined;
    },
  };
  return { port, reportShape, remeasure: () => remeasure() };
}

let classRoot: HTMLElement;
let stop: () => void = () => undefined;

function attach(root: HTMLElement, port: SurfacePort) {
  stop = attachShapeReport(root, port, {
    ResizeObserver: FakeResizeObserver as unknown as typeof ResizeObserver,
    requestFrame: (callback) => {
      frames.set(++nextFrame, callback);
      return nextFrame;
    },
    cancelFrame: (handle) => frames.delete(handle),
    classRoot,
  });
}

beforeEach(() => {
  FakeResizeObserver.instances = [];
  frames.clear();
  radii.clear();
  classRoot = document.createElement('div');
  const real = window.getComputedStyle.bind(window);
  vi.spyOn(window, 'getComputedStyle').mockImplementation((el: Element) => {
    const radius = radii.get(el);
    if (radius === undefined) return real(el);
    return {
      visibility: 'visible',
      borderTopLeftRadius: radius,
      borderTopRightRadius: radius,
      borderBottomRightRadius: radius,
      borderBottomLeftRadius: radius,
    } as CSSStyleDeclaration;
  });
});

afterEach(() => {
  stop();
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

describe('the shape report', () => {
  it('sends the parts laid out in the frame, before it paints, and only when they changed', async () => {
    const root = makeRoot();
    const pill = place(document.createElement('section'), 260, 50, 94, 36, '999px');
    pill.className = 'focus-capsule';
    root.append(pill);
    const surface = fakeSurface(async () => true);
    attach(root, surface.port);
    expect(surface.reportShape).not.toHaveBeenCalled();
    runFrame();
    expect(surface.reportShape).toHaveBeenLastCalledWith([{ x: 260, y: 50, w: 94, h: 36, r: 999 }]);
    await flush();
    expect(classRoot.classList.contains(SHAPED_CLASS)).toBe(true);

    // The pointer reveals the controls: a class changes, the pill widens to the left.
    place(pill, 160, 50, 194, 36, '999px');
    pill.classList.add('is-hovered');
    await flush();
    runFrame();
    expect(surface.reportShape).toHaveBeenCalledTimes(2);
    expect(surface.reportShape).toHaveBeenLastCalledWith([{ x: 160, y: 50, w: 194, h: 36, r: 999 }]);

    // The time's text changes each second; the parts stay: nothing is sent.
    pill.textContent = '24:59';
    await flush();
    runFrame();
    FakeResizeObserver.notify();
    runFrame();
    expect(surface.reportShape).toHaveBeenCalledTimes(2);

    // A caption above the pill and a hidden part: only what shows is reported.
    const caption = place(document.createElement('span'), 300, 26, 40, 18, '6px');
    caption.className = 'control-caption';
    const gone = place(document.createElement('div'), 0, 0, 0, 0);
    gone.className = 'presence-failure';
    pill.append(caption, gone);
    await flush();
    runFrame();
    expect(surface.reportShape).toHaveBeenLastCalledWith([
      { x: 160, y: 50, w: 194, h: 36, r: 999 },
      { x: 300, y: 26, w: 40, h: 18, r: 6 },
    ]);
  });

  it('stops following with a compositor until the shell asks again, and resends a failed report', async () => {
    const root = makeRoot();
    const card = place(document.createElement('section'), 8, 8, 232, 300, '16px 16px 22px 22px');
    card.className = 'card';
    root.append(card);
    const answers: Array<boolean | null> = [false, null, true];
    const surface = fakeSurface(async () => {
      const answer = answers.shift();
      if (answer === undefined) throw new Error('no more reports expected');
      return answer;
    });
    classRoot.classList.add(SHAPED_CLASS);
    attach(root, surface.port);
    runFrame();
    await flush();
    expect(classRoot.classList.contains(SHAPED_CLASS)).toBe(false);
    expect(surface.reportShape.mock.calls[0]?.[0]).toEqual([{ x: 8, y: 8, w: 232, h: 300, r: 22 }]);

    // Whole window: a change of card sends nothing.
    place(card, 8, 100, 232, 208, '16px');
    card.classList.add('waiting-card');
    await flush();
    runFrame();
    expect(surface.reportShape).toHaveBeenCalledTimes(1);

    // The compositor went: the shell asks; the failed report goes again with the next frame.
    surface.remeasure();
    runFrame();
    await flush();
    expect(surface.reportShape).toHaveBeenCalledTimes(2);
    FakeResizeObserver.notify();
    runFrame();
    await flush();
    expect(surface.reportShape).toHaveBeenCalledTimes(3);
    expect(classRoot.classList.contains(SHAPED_CLASS)).toBe(true);
  });

  it('marks the frame of each report with its colour, and takes the mark away with a compositor', async () => {
    const root = makeRoot();
    const card = place(document.createElement('section'), 0, 0, 360, 224, '20px');
    card.className = 'card';
    root.append(card);
    const answers = [true, false];
    const surface = fakeSurface(async () => answers.shift() ?? false);
    attach(root, surface.port);
    const mark = () => document.querySelector<HTMLElement>(`.${MARK_CLASS}`);
    expect(mark()).toBeNull();
    runFrame();
    // Painted in the frame the report describes, before any answer.
    expect(mark()?.dataset.mark).toBe(String(shapeMark([{ x: 0, y: 0, w: 360, h: 224, r: 20 }])));
    await flush();
    place(card, 0, 0, 360, 120, '20px');
    FakeResizeObserver.notify();
    runFrame();
    expect(mark()?.dataset.mark).toBe(String(shapeMark([{ x: 0, y: 0, w: 360, h: 120, r: 20 }])));
    await flush();
    expect(mark()).toBeNull();
  });

  it('derives the mark as the shell does', () => {
    // The same values are checked against the shell's own derivation.
    const cases: Array<[ShapeRect[], number]> = [
      [[], 0x1c9d44],
      [[{ x: 0, y: 0, w: 360, h: 120, r: 20 }], 0xf50209],
      [
        [
          { x: 8.4, y: 9.5, w: 343.6, h: 104, r: 24 },
          { x: 300, y: 26, w: 40, h: 18, r: 6 },
        ],
        0xed0e9a,
      ],
    ];
    for (const [parts, want] of cases) expect(shapeMark(parts), JSON.stringify(parts)).toBe(want);
  });

  it('reads the largest corner, also a percentage or an ellipse', () => {
    const style = (r: string) =>
      ({
        borderTopLeftRadius: r,
        borderTopRightRadius: '0px',
        borderBottomRightRadius: '4px',
        borderBottomLeftRadius: '',
      }) as CSSStyleDeclaration;
    const cases: Array<[string, number]> = [
      ['18px', 18],
      ['50%', 20],
      ['10px 30px', 30],
      ['', 4],
    ];
    for (const [radius, want] of cases) expect(cornerRadius(style(radius), 100, 40), radius).toBe(want);
  });
});
