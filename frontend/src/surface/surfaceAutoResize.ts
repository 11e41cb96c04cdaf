// Keeps the capsule panel as tall as the card shown in the capsule page's root.
// The pill surface is requested by the capsule app itself, not here.
import { holdRegistration } from '../ports/registration';
import type { SurfacePort } from '../ports/types';

export const DEBOUNCE_MS = 100;
export const HEIGHT_STEP = 8;
export const STATUS_GAP = 8;
export const RETRY_DELAYS_MS = [250, 500, 1_000, 2_000, 4_000] as const;

type ResizeObserverClass = new (callback: ResizeObserverCallback) => ResizeObserver;

export interface AutoResizeOptions {
  ResizeObserver?: ResizeObserverClass;
}

const px = (value: string) => {
  const n = Number.parseFloat(value);
  return Number.isFinite(n) ? n : 0;
};

function boxOrScrollHeight(el: Element): number {
  return Math.max(el.getBoundingClientRect().height, el.scrollHeight);
}

/** A card whose own part scrolls: the sum of its parts, each by its content. */
function contentHeight(el: Element): number {
  const style = getComputedStyle(el);
  const inFlow = Array.from(el.children).filter((child) => {
    const position = getComputedStyle(child).position;
    return position !== 'absolute' && position !== 'fixed';
  });
  const rowGap = Number.parseFloat(style.rowGap);
  const gap = Number.isFinite(rowGap) ? rowGap : px(style.gap);
  const content =
    inFlow.reduce((sum, child) => sum + boxOrScrollHeight(child), 0) +
    gap * Math.max(0, inFlow.length - 1) +
    px(style.paddingTop) +
    px(style.paddingBottom) +
    px(style.borderTopWidth) +
    px(style.borderBottomWidth);
  return Math.max(el.getBoundingClientRect().height, content);
}

const SCROLLING_PART = ['settings-card', 'onboarding__window--measurement'];

export function measureElement(el: Element): number {
  return SCROLLING_PART.some((name) => el.classList.contains(name)) ? contentHeight(el) : boxOrScrollHeight(el);
}

/** The card (or focus capsule, or onboarding window) the panel has to fit. */
export function findMeasuredElement(root: Element): Element | null {
  for (const child of Array.from(root.children)) {
    if (child.classList.contains('card') || child.classList.contains('focus-capsule')) return child;
    if (child.classList.contains('onboarding')) return child.querySelector('.onboarding__window');
  }
  return null;
}

const statusChildren = (root: Element) => Array.from(root.children).filter((child) => child.getAttribute('role') === 'status');

/** Starts the loop; returns the function that stops it. */
export function attachSurfaceAutoResize(root: HTMLElement, surface: SurfacePort, options: AutoResizeOptions = {}): () => void {
  const Observer = options.ResizeObserver ?? globalThis.ResizeObserver;
  let debounceTimer: ReturnType<typeof setTimeout> | undefined;
  let retryTimer: ReturnType<typeof setTimeout> | undefined;
  let lastHeight: number | null = null;
  let requestNumber = 0;
  let retryIndex = 0;
  let stopped = false;
  let releaseRemeasure: (() => void) | null = null;

  const schedule = () => {
    if (stopped) return;
    clearTimeout(debounceTimer);
    debounceTimer = setTimeout(measure, DEBOUNCE_MS);
  };

  const scheduleRetry = () => {
    lastHeight = null;
    const delay = RETRY_DELAYS_MS[retryIndex];
    if (delay === undefined) return;
    retryIndex += 1;
    clearTimeout(retryTimer);
    retryTimer = setTimeout(schedule, delay);
  };

  function measure() {
    const measured = findMeasuredElement(root);
    if (!measured) return;
    if (measured.classList.contains('focus-capsule')) {
      lastHeight = null;
      return;
    }
    const height = measureElement(measured);
    if (!(height > 0)) return;
    const rootStyle = getComputedStyle(root);
    const status = statusChildren(root)[0];
    const total = height + (status ? measureElement(status) + STATUS_GAP : 0) + px(rootStyle.paddingTop) + px(rootStyle.paddingBottom);
    const rounded = Math.ceil(total / HEIGHT_STEP) * HEIGHT_STEP;
    if (rounded === lastHeight) return;
    lastHeight = rounded;
    const request = ++requestNumber;
    const settle = (ok: boolean) => {
      if (request !== requestNumber || stopped) return;
      if (ok) retryIndex = 0;
      else scheduleRetry();
    };
    surface.setSurface('card', rounded).then(settle, () => settle(false));
  }

  const resizeObserver = new Observer(() => schedule());
  const rebuild = () => {
    resizeObserver.disconnect();
    resizeObserver.observe(root);
    const measured = findMeasuredElement(root);
    if (measured) resizeObserver.observe(measured);
    for (const status of statusChildren(root)) resizeObserver.observe(status);
    if (measured?.classList.contains('focus-capsule')) lastHeight = null;
    schedule();
  };
  const mutationObserver = new MutationObserver(rebuild);
  mutationObserver.observe(root, { childList: true, subtree: true });
  rebuild();

  if (surface.onRemeasureRequested) {
    releaseRemeasure = holdRegistration(
      surface.onRemeasureRequested(() => {
        if (stopped) return;
        lastHeight = null;
        retryIndex = 0;
        clearTimeout(retryTimer);
        schedule();
      }),
    );
  }

  return () => {
    if (stopped) return;
    stopped = true;
    clearTimeout(debounceTimer);
    clearTimeout(retryTimer);
    resizeObserver.disconnect();
    mutationObserver.disconnect();
    releaseRemeasure?.();
  };
}
