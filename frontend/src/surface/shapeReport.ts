// Tells the shell which parts of the capsule page show. Without a compositor
// the window shows, and takes the pointer, only inside them, so each report
// goes out in the frame whose layout it describes (measured in the frame's
// requestAnimationFrame, before it paints): a pill that reveals its controls
// under the pointer takes the press on them at once. The answer says whether
// the window is cut to them; while it is, the root carries SHAPED_CLASS and
// the parts paint themselves opaque. With a compositor nothing is cut, and
// the page reports again only when the shell asks (a compositor came or went).
//
// The layout runs ahead of the frame on screen (WebKit may take seconds to
// draw a frame at a new window size), so each report is also painted as a
// mark: two pixels at the viewport's bottom-right corner, outside every
// part, in colours derived from the parts. The shell reads them from the
// frame it is about to show and cuts the window to a report only once that
// report's frame is the one on screen.
import { holdRegistration } from '../ports/registration';
import type { ShapeRect, SurfacePort } from '../ports/types';

/** On the document's root while the window is cut to the reported parts. */
export const SHAPED_CLASS = 'is-shaped';

/**
 * The page's painted parts: a card, the pill (its revealed controls and the
 * emote palette widen it), the onboarding window, the status line, and the
 * caption and presence notice that float above the pill.
 */
export const PART_SELECTOR = [
  '.widget-root > .card',
  '.widget-root > .focus-capsule',
  '.widget-root > p[role="status"]',
  '.onboarding__window',
  '.control-caption',
  '.presence-failure',
].join(', ');

/** The mark's element, outside the page's root (it is not a part and changes nothing the report watches). */
export const MARK_CLASS = 'shape-mark';

/**
 * The colour (24 bits) that marks a frame laid out with these parts. The shell
 * derives the same from the report it gets: FNV-1a over the rounded
 * numbers, folded to 24 bits, never black or white.
 */
export function shapeMark(parts: readonly ShapeRect[]): number {
  let hash = 0x811c9dc5;
  for (const p of parts) {
    for (const v of [p.x, p.y, p.w, p.h, p.r]) {
      const n = Number.isFinite(v) ? Math.round(v) | 0 : 0;
      for (let i = 0; i < 4; i++) {
        hash = Math.imul((hash ^ ((n >>> (8 * i)) & 0xff)) >>> 0, 0x01000193) >>> 0;
      }
    }
  }
  const mark = (hash ^ (hash >>> 24)) & 0xffffff;
  return mark === 0 || mark === 0xffffff ? 1 : mark;
}

function cssColour(rgb: number): string {
  return `rgb(${(rgb >> 16) & 0xff}, ${(rgb >> 8) & 0xff}, ${rgb & 0xff})`;
}

/** Paints the mark (its complement beside it, to the left); null takes it away. */
function paintMark(doc: Document, mark: number | null) {
  let el = doc.querySelector<HTMLElement>(`.${MARK_CLASS}`);
  if (mark === null) {
    el?.remove();
    return;
  }
  if (!el) {
    el = doc.createElement('div');
    el.className = MARK_CLASS;
    el.setAttribute('aria-hidden', 'true');
    el.style.cssText =
      'position:fixed;right:0;bottom:0;display:flex;width:2px;height:1px;margin:0;padding:0;border:0;' +
      'pointer-events:none;z-index:2147483647;';
    // Solid colours, one pixel each: a gradient could be dithered.
    for (let i = 0; i < 2; i++) {
      const dot = doc.createElement('span');
      dot.style.cssText = 'display:block;width:1px;height:1px;';
      el.append(dot);
    }
    doc.body.append(el);
  }
  const [complement, own] = Array.from(el.children) as HTMLElement[];
  if (complement) complement.style.background = cssColour(mark ^ 0xffffff);
  if (own) own.style.background = cssColour(mark);
  el.dataset.mark = String(mark);
}

type ResizeObserverClass = new (callback: ResizeObserverCallback) => ResizeObserver;

export interface ShapeReportOptions {
  ResizeObserver?: ResizeObserverClass;
  requestFrame?: (callback: () => void) => number;
  cancelFrame?: (handle: number) => void;
  /** The element that carries SHAPED_CLASS (the document's root). */
  classRoot?: Element;
}

/** The largest corner radius of an element in pixels: the shell keeps its corners inside it. */
export function cornerRadius(style: CSSStyleDeclaration, width: number, height: number): number {
  const corners = [style.borderTopLeftRadius, style.borderTopRightRadius, style.borderBottomRightRadius, style.borderBottomLeftRadius];
  let largest = 0;
  for (const corner of corners) {
    for (const part of (corner || '').split(' ')) {
      const n = Number.parseFloat(part);
      if (!Number.isFinite(n)) continue;
      largest = Math.max(largest, part.trim().endsWith('%') ? (n / 100) * Math.min(width, height) : n);
    }
  }
  return largest;
}

/** The visible parts under `root`, in window pixels. */
export function measureParts(root: Element): ShapeRect[] {
  const parts: ShapeRect[] = [];
  for (const el of Array.from(root.querySelectorAll(PART_SELECTOR))) {
    if (el.getClientRects().length === 0) continue;
    const style = getComputedStyle(el);
    if (style.visibility === 'hidden') continue;
    const r = el.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) continue;
    parts.push({ x: r.left, y: r.top, w: r.width, h: r.height, r: cornerRadius(style, r.width, r.height) });
  }
  return parts;
}

/** Starts the reports; returns the function that stops them. */
export function attachShapeReport(root: HTMLElement, surface: SurfacePort, options: ShapeReportOptions = {}): () => void {
  const report = surface.reportShape?.bind(surface);
  if (!report) return () => undefined;
  const Observer = options.ResizeObserver ?? globalThis.ResizeObserver;
  const requestFrame = options.requestFrame ?? ((callback: () => void) => requestAnimationFrame(callback));
  const cancelFrame = options.cancelFrame ?? ((handle: number) => cancelAnimationFrame(handle));
  const classRoot = options.classRoot ?? document.documentElement;
  // Reporting every change: until the first answer, and while the window is cut.
  let following = true;
  let frame: number | null = null;
  let sent: string | null = null;
  let stopped = false;
  let releaseRemeasure: (() => void) | null = null;

  const measure = () => {
    frame = null;
    if (stopped || !following) return;
    const parts = measureParts(root);
    const text = JSON.stringify(parts);
    if (text === sent) return;
    sent = text;
    // In this frame, with the layout it describes.
    paintMark(root.ownerDocument, shapeMark(parts));
    void report(parts).then((shaped) => {
      if (stopped) return;
      if (shaped === null) {
        // The next change, or the shell's request, sends it again.
        if (sent === text) sent = null;
        return;
      }
      classRoot.classList.toggle(SHAPED_CLASS, shaped);
      following = shaped;
      if (!shaped) paintMark(root.ownerDocument, null);
    });
  };

  const schedule = () => {
    if (stopped || !following || frame !== null) return;
    frame = requestFrame(measure);
  };

  // A size change is observed after the layout of the frame that shows it,
  // before that frame paints: measured at once, the frame carries its mark.
  const sizes = new Observer(() => {
    if (stopped || !following) return;
    if (frame !== null) cancelFrame(frame);
    measure();
  });
  const watchParts = () => {
    sizes.disconnect();
    sizes.observe(root);
    for (const el of Array.from(root.querySelectorAll(PART_SELECTOR))) sizes.observe(el);
  };
  // A class (the pill's hover), a node or a text may move a part without resizing it.
  const changes = new MutationObserver((records) => {
    if (records.some((r) => r.type === 'childList')) watchParts();
    schedule();
  });
  changes.observe(root, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ['class', 'style', 'hidden'],
    characterData: true,
  });
  watchParts();
  schedule();

  if (surface.onRemeasureRequested) {
    releaseRemeasure = holdRegistration(
      surface.onRemeasureRequested(() => {
        if (stopped) return;
        following = true;
        sent = null;
        schedule();
      }),
    );
  }

  return () => {
    if (stopped) return;
    stopped = true;
    if (frame !== null) cancelFrame(frame);
    sizes.disconnect();
    changes.disconnect();
    releaseRemeasure?.();
    paintMark(root.ownerDocument, null);
  };
}
