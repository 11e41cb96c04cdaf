// Today's share card: a 1200 x 675 PNG drawn on a canvas from the day's record.
import { durationText, shareTexts } from '../texts';
import { MOON_IMAGE, spriteFor } from '../sprites';
import type { CharacterId, ShareRecord, ShareResult } from '../ports/types';

declare const __PELORINE_WEB_ORIGIN__: string;

export const CARD_WIDTH = 1200;
export const CARD_HEIGHT = 675;
export const PNG_LIMIT = 2 * 1024 * 1024;
const BASE64_SLICE = 32_768;

/** The maker's site as drawn on the card: its host in lower case. */
export const WEB_ADDRESS = new URL(__PELORINE_WEB_ORIGIN__).host.toLowerCase();

const VERIFIED_FONTS = ['500 56px "Zen Maru Gothic"', '400 160px "Inter"', '400 28px "Noto Sans JP"'] as const;
const TOKENS = [
  '--pelorine-sumi-950',
  '--pelorine-sumi-900',
  '--pelorine-sumi-600',
  '--pelorine-mist-100',
  '--pelorine-mist-200',
  '--pelorine-mist-400',
  '--pelorine-tovan-200',
] as const;
type Token = (typeof TOKENS)[number];

export class ShareError extends Error {}
const fail = (code: string): never => {
  throw new ShareError(code);
};

/** Maximal runs of ASCII digits and of other characters: 1, 時間, 15, 分. */
export function durationRuns(text: string): { text: string; digits: boolean }[] {
  return (text.match(/[0-9]+|[^0-9]+/g) ?? []).map((run) => ({ text: run, digits: /^[0-9]/.test(run) }));
}

/** The record read from today's statistics, or the code of why there is none. */
export function shareRecord(completedSessions: unknown, focusedMinutes: unknown): ShareRecord {
  const valid = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) >= 0 && (v as number) <= 1440;
  if (!valid(completedSessions) || !valid(focusedMinutes)) fail('share_invalid_record');
  if (completedSessions === 0 || focusedMinutes === 0) fail('share_no_record');
  return { kind: 'today', completedSessions: completedSessions as number, focusedMinutes: focusedMinutes as number };
}

/** "command+V" only where the user agent names a Mac; everyone else pastes with Ctrl+V. */
export const pasteKey = (userAgent: string) => (/Mac/.test(userAgent) ? shareTexts.pasteKeyMac : shareTexts.pasteKeyWindows);

export function resultTexts(result: ShareResult, userAgent: string): { primary: string; secondary: string } {
  if (result.image === 'saved') {
    return {
      primary: shareTexts.saved,
      secondary: (result.savedName ?? '') + (result.browserOpened ? '' : shareTexts.browserNotOpenedSuffix),
    };
  }
  return {
    primary: shareTexts.copied,
    secondary: result.browserOpened ? shareTexts.pasteHint(pasteKey(userAgent)) : shareTexts.browserNotOpened,
  };
}

export type ShareStage = 'record' | 'image' | 'native';

export function failureText(code: string, stage: ShareStage): string {
  if (code === 'share_no_record') return shareTexts.noRecord;
  if (code === 'share_busy') return shareTexts.busy;
  return stage === 'record' ? shareTexts.recordFailed : stage === 'image' ? shareTexts.imageFailed : shareTexts.nativeFailed;
}

/** Base64 built in slices, so no single step converts the whole image. */
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let at = 0; at < bytes.length; at += BASE64_SLICE) {
    binary += String.fromCharCode(...bytes.subarray(at, at + BASE64_SLICE));
  }
  return btoa(binary);
}

async function decodeImage(src: string): Promise<HTMLImageElement> {
  const image = new Image();
  image.src = src;
  await image.decode();
  return image;
}

export async function composeSharePng(record: ShareRecord, companion: CharacterId, doc: Document = document): Promise<Uint8Array> {
  if (!Number.isSafeInteger(record.focusedMinutes) || record.focusedMinutes < 1 || record.completedSessions < 1) {
    fail('share_no_record');
  }
  const duration = durationText(record.focusedMinutes);
  const detail = shareTexts.detail(record.completedSessions);
  const sample = duration + shareTexts.eyebrow + shareTexts.caption + detail;
  for (const font of VERIFIED_FONTS) {
    const faces = await doc.fonts.load(font, sample);
    if (faces.length === 0 || faces.some((f) => f.status !== 'loaded') || !doc.fonts.check(font, sample)) {
      fail('share_font_unavailable');
    }
  }
  const [sprite, moon] = await Promise.all([decodeImage(spriteFor(companion, 'sit-a')), decodeImage(MOON_IMAGE)]);

  const canvas = doc.createElement('canvas');
  canvas.width = CARD_WIDTH;
  canvas.height = CARD_HEIGHT;
  const ctx = canvas.getContext('2d');
  if (!ctx) return fail('share_canvas_unavailable');
  const style = getComputedStyle(doc.documentElement);
  const colour = {} as Record<Token, string>;
  for (const token of TOKENS) {
    const value = style.getPropertyValue(token).trim();
    if (!value) fail('share_style_unavailable');
    colour[token] = value;
  }

  ctx.imageSmoothingEnabled = false;
  ctx.textBaseline = 'alphabetic';
  ctx.fillStyle = colour['--pelorine-sumi-950'];
  ctx.fillRect(0, 0, 1200, 675);
  ctx.fillStyle = colour['--pelorine-sumi-900'];
  ctx.fillRect(0, 510, 1200, 165);
  ctx.fillStyle = colour['--pelorine-sumi-600'];
  ctx.fillRect(64, 510, 1072, 1);
  ctx.drawImage(sprite, 840, 318, 192, 192);
  ctx.drawImage(moon, 992, 128, 64, 64);
  const text = (value: string, font: string, fill: string, x: number, y: number) => {
    ctx.font = font;
    ctx.fillStyle = fill;
    ctx.fillText(value, x, y);
  };
  text(shareTexts.eyebrow, '500 32px "Zen Maru Gothic"', colour['--pelorine-mist-100'], 96, 168);
  let x = 96;
  for (const run of durationRuns(duration)) {
    ctx.font = run.digits ? '400 160px "Inter"' : '500 56px "Zen Maru Gothic"';
    ctx.fillStyle = colour['--pelorine-mist-100'];
    ctx.fillText(run.text, x, 340);
    x += ctx.measureText(run.text).width + 8;
  }
  text(shareTexts.caption, '500 36px "Zen Maru Gothic"', colour['--pelorine-mist-200'], 96, 410);
  text(detail, '400 28px "Noto Sans JP"', colour['--pelorine-mist-400'], 96, 462);
  text(shareTexts.brand, '400 18px "Inter"', colour['--pelorine-tovan-200'], 64, 630);
  ctx.textAlign = 'right';
  text(WEB_ADDRESS, '400 18px "Inter"', colour['--pelorine-mist-400'], 1136, 630);
  ctx.textAlign = 'left';

  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/png'));
  if (!blob) return fail('share_png_failed');
  if (blob.size > PNG_LIMIT) fail('share_png_too_large');
  try {
    return new Uint8Array(await blob.arrayBuffer());
  } catch {
    return fail('share_png_failed');
  }
}
