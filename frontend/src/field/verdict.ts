// What the field really drew, judged from the document rather than from the
// page's own account: the probes read the DOM into plain records, and the
// verdict is a pure function of the field state and those readings.
import type { DisplayState, FieldState } from '../ports/types';

export interface CapturedImage {
  image: HTMLImageElement;
  src: string | null;
  currentSrc: string;
}

/** The member images that count: drawn for another person and not stale. */
export function captureMemberImages(field: Element): CapturedImage[] {
  const images = field.querySelectorAll<HTMLImageElement>('img[data-testid="field-member"]:not(.is-stale)');
  return [...images].map((image) => ({ image, src: image.getAttribute('src'), currentSrc: image.currentSrc }));
}

export interface ImageReading {
  /** Still in the document and inside the field element. */
  inField: boolean;
  stale: boolean;
  sameSrc: boolean;
  sameCurrentSrc: boolean;
  complete: boolean;
  naturalWidth: number;
  width: number;
  height: number;
  display: string;
  visibility: string;
  opacity: string;
}

export interface FieldReading {
  /** The loop was stopped while waiting. */
  stopped: boolean;
  fieldInDocument: boolean;
  pageVisible: boolean;
  display: string;
  visibility: string;
  opacity: string;
  width: number;
  height: number;
  images: ImageReading[];
}

export function readImage(field: Element, captured: CapturedImage): ImageReading {
  const { image } = captured;
  const box = image.getBoundingClientRect();
  const style = getComputedStyle(image);
  return {
    inField: image.isConnected && field.contains(image),
    stale: image.classList.contains('is-stale'),
    sameSrc: image.getAttribute('src') === captured.src,
    sameCurrentSrc: image.currentSrc === captured.currentSrc,
    complete: image.complete,
    naturalWidth: image.naturalWidth,
    width: box.width,
    height: box.height,
    display: style.display,
    visibility: style.visibility,
    opacity: style.opacity,
  };
}

export function readField(field: Element | null, captured: readonly CapturedImage[], stopped: boolean): FieldReading {
  const pageVisible = document.visibilityState === 'visible';
  if (!field || !field.isConnected) {
    return {
      stopped,
      fieldInDocument: false,
      pageVisible,
      display: 'none',
      visibility: 'hidden',
      opacity: '0',
      width: 0,
      height: 0,
      images: [],
    };
  }
  const box = field.getBoundingClientRect();
  const style = getComputedStyle(field);
  return {
    stopped,
    fieldInDocument: true,
    pageVisible,
    display: style.display,
    visibility: style.visibility,
    opacity: style.opacity,
    width: box.width,
    height: box.height,
    images: captured.map((c) => readImage(field, c)),
  };
}

function imageDrawn(image: ImageReading): boolean {
  return (
    image.inField &&
    !image.stale &&
    image.sameSrc &&
    image.sameCurrentSrc &&
    image.complete &&
    image.naturalWidth > 0 &&
    image.width > 0 &&
    image.height > 0 &&
    image.display !== 'none' &&
    image.visibility !== 'hidden' &&
    image.opacity !== '0'
  );
}

/** First match wins; "weak" comes from the strength setting, not from the measured opacity. */
export function displayVerdict(state: FieldState, reading: FieldReading): DisplayState {
  if (reading.stopped || !reading.fieldInDocument || !reading.pageVisible) return 'cancelled';
  if (
    state.view !== 'focus' ||
    state.strength === 'hidden' ||
    reading.display === 'none' ||
    reading.visibility === 'hidden' ||
    Number(reading.opacity) === 0
  ) {
    return 'hidden';
  }
  if (state.paused) return 'paused';
  if (reading.width === 0 || reading.height === 0) return 'unready';
  if (reading.images.length === 0) return 'empty';
  if (reading.images.some(imageDrawn)) return state.strength === 'weak' ? 'drawn_weak' : 'drawn_normal';
  return 'unready';
}
