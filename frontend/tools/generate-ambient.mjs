#!/usr/bin/env node
// Synthesises the two ambient loops (rain, night) and encodes them with ffmpeg
// as AAC in M4A, 44.1 kHz stereo, 3,132,124 samples each.
//
//   node tools/generate-ambient.mjs        (from frontend/; needs ffmpeg)
//
// Seamless looping: everything periodic (gusts, insect rhythms) uses whole
// cycles per loop, short events are written modulo the loop length so that an
// event crossing the end continues at the start, and the filtered noise beds
// are rendered a little longer than the loop with the overhang cross-faded into
// the beginning. Output is deterministic (seeded random numbers, bit-exact
// encoder flags).
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const FRONTEND = join(dirname(fileURLToPath(import.meta.url)), '..');
const OUT_DIR = join(FRONTEND, 'public', 'audio', 'ambient');

const RATE = 44100;
const LENGTH = 3_132_124;
const OVERHANG = 2 * RATE;
const TAU = 2 * Math.PI;

function random(seed) {
  // mulberry32
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** RBJ biquad; type 'lowpass' | 'highpass' | 'bandpass'. */
function biquad(type, freq, q) {
  const w = (TAU * freq) / RATE;
  const cos = Math.cos(w);
  const alpha = Math.sin(w) / (2 * q);
  let b0, b1, b2;
  if (type === 'lowpass') [b0, b1, b2] = [(1 - cos) / 2, 1 - cos, (1 - cos) / 2];
  else if (type === 'highpass') [b0, b1, b2] = [(1 + cos) / 2, -(1 + cos), (1 + cos) / 2];
  else [b0, b1, b2] = [alpha, 0, -alpha];
  const a0 = 1 + alpha;
  const [c0, c1, c2, d1, d2] = [b0 / a0, b1 / a0, b2 / a0, (-2 * cos) / a0, (1 - alpha) / a0];
  let x1 = 0;
  let x2 = 0;
  let y1 = 0;
  let y2 = 0;
  return (x) => {
    const y = c0 * x + c1 * x1 + c2 * x2 - d1 * y1 - d2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  };
}

const chain =
  (...filters) =>
  (x) =>
    filters.reduce((v, f) => f(v), x);

/** Folds a bed rendered LENGTH + OVERHANG long into a seamless loop of LENGTH. */
function foldLoop(long) {
  const out = long.slice(0, LENGTH);
  for (let i = 0; i < OVERHANG; i++) {
    // Equal-power fade: the noise halves are uncorrelated.
    const t = (i + 0.5) / OVERHANG;
    out[i] = long[i] * Math.sin((t * Math.PI) / 2) + long[LENGTH + i] * Math.cos((t * Math.PI) / 2);
  }
  return out;
}

/** Renders a noise bed per channel: noise through `makeFilter()`, scaled by gain(i). */
function noiseBed(seed, makeFilter, gain) {
  const rnd = random(seed);
  const filter = makeFilter();
  const long = new Float32Array(LENGTH + OVERHANG);
  // Let the filters settle before the part that is kept.
  for (let i = 0; i < RATE; i++) filter(rnd() * 2 - 1);
  for (let i = 0; i < long.length; i++) long[i] = filter(rnd() * 2 - 1) * gain(i % LENGTH);
  return foldLoop(long);
}

/** Adds an event into a loop channel, wrapping past the end to the start. */
function addWrapped(channel, start, samples, level) {
  for (let i = 0; i < samples.length; i++) channel[(start + i) % LENGTH] += samples[i] * level;
}

/** A slow periodic swell with whole cycles per loop. */
const swell =
  (cycles, depth, phase = 0) =>
  (i) =>
    1 - depth / 2 + (depth / 2) * Math.sin((TAU * cycles * i) / LENGTH + phase);

function rain() {
  const left = new Float32Array(LENGTH);
  const right = new Float32Array(LENGTH);
  const gust = (i) => swell(5, 0.35)(i) * swell(13, 0.15, 1.3)(i);

  // Steady hiss of rain on leaves and ground, partly shared between channels.
  const hiss = (seed) =>
    noiseBed(seed, () => chain(biquad('highpass', 500, 0.7), biquad('lowpass', 7000, 0.7), biquad('lowpass', 9000, 0.5)), gust);
  const shared = hiss(11);
  const hissL = hiss(12);
  const hissR = hiss(13);
  // Low body of distant rain.
  const rumble = noiseBed(14, () => chain(biquad('lowpass', 220, 0.7), biquad('lowpass', 260, 0.7)), gust);
  for (let i = 0; i < LENGTH; i++) {
    left[i] = 0.22 * shared[i] + 0.16 * hissL[i] + 0.9 * rumble[i];
    right[i] = 0.22 * shared[i] + 0.16 * hissR[i] + 0.9 * rumble[i];
  }

  // Drops: short filtered noise ticks, and fewer, rounder drips.
  const rnd = random(15);
  const tick = (freq, ms) => {
    const n = Math.round((ms / 1000) * RATE);
    const f = biquad('bandpass', freq, 1.4);
    const out = new Float32Array(n);
    for (let i = 0; i < n; i++) out[i] = f(rnd() * 2 - 1) * Math.exp((-6 * i) / n);
    return out;
  };
  const drip = (freq, ms) => {
    const n = Math.round((ms / 1000) * RATE);
    const out = new Float32Array(n);
    for (let i = 0; i < n; i++) {
      const t = i / RATE;
      // A falling pitch gives the "plink" of water on water.
      out[i] = Math.sin(TAU * freq * t * (1 - 0.35 * (i / n))) * Math.exp((-7 * i) / n) * Math.min(1, i / 40);
    }
    return out;
  };
  const place = (count, make, level) => {
    for (let k = 0; k < count; k++) {
      const start = Math.floor(rnd() * LENGTH);
      const pan = rnd();
      const amp = level * (0.3 + 0.7 * rnd() ** 2);
      const samples = make();
      addWrapped(left, start, samples, amp * Math.cos((pan * Math.PI) / 2));
      addWrapped(right, start, samples, amp * Math.sin((pan * Math.PI) / 2));
    }
  };
  place(71 * 45, () => tick(1800 + 4200 * rnd(), 6 + 14 * rnd()), 0.9);
  place(71 * 3, () => drip(900 + 1400 * rnd(), 60 + 80 * rnd()), 0.05);
  return [left, right];
}

function night() {
  const left = new Float32Array(LENGTH);
  const right = new Float32Array(LENGTH);

  // Faint wind through trees.
  const air = (seed, phase) =>
    noiseBed(
      seed,
      () => chain(biquad('lowpass', 420, 0.6), biquad('highpass', 60, 0.7)),
      (i) => swell(3, 0.6, phase)(i) * swell(7, 0.3, phase * 2)(i),
    );
  const airL = air(21, 0);
  const airR = air(22, 0.9);
  for (let i = 0; i < LENGTH; i++) {
    left[i] = 0.5 * airL[i];
    right[i] = 0.5 * airR[i];
  }

  // Crickets: each chirps a few pulses of a high tone at its own steady pace.
  const rnd = random(23);
  const crickets = [
    { freq: 4300, pulses: 3, period: 0.9, pan: 0.2, level: 0.08 },
    { freq: 4750, pulses: 4, period: 1.15, pan: 0.8, level: 0.065 },
    { freq: 3900, pulses: 2, period: 0.7, pan: 0.55, level: 0.04 },
  ];
  for (const c of crickets) {
    // A whole number of chirps per loop keeps the rhythm seamless.
    const chirps = Math.round(LENGTH / RATE / c.period);
    const spacing = LENGTH / chirps;
    const pulseLength = Math.round(0.016 * RATE);
    const gap = Math.round(0.014 * RATE);
    const chirp = new Float32Array(c.pulses * (pulseLength + gap));
    for (let p = 0; p < c.pulses; p++) {
      for (let i = 0; i < pulseLength; i++) {
        const env = Math.sin((Math.PI * i) / pulseLength) ** 2;
        chirp[p * (pulseLength + gap) + i] = Math.sin((TAU * c.freq * i) / RATE) * env;
      }
    }
    const offset = rnd() * spacing;
    for (let k = 0; k < chirps; k++) {
      // Slight timing and loudness drift; a chirp now and then is skipped.
      if (rnd() < 0.06) continue;
      const start = Math.floor(offset + k * spacing + (rnd() - 0.5) * 0.06 * RATE + LENGTH) % LENGTH;
      const amp = c.level * (0.75 + 0.25 * rnd()) * swell(2, 0.4, c.freq)(start);
      addWrapped(left, start, chirp, amp * Math.cos((c.pan * Math.PI) / 2));
      addWrapped(right, start, chirp, amp * Math.sin((c.pan * Math.PI) / 2));
    }
  }
  return [left, right];
}

function normalise([left, right], peak) {
  let max = 0;
  for (const ch of [left, right]) for (const v of ch) max = Math.max(max, Math.abs(v));
  const scale = peak / max;
  for (const ch of [left, right]) for (let i = 0; i < ch.length; i++) ch[i] *= scale;
  return [left, right];
}

function wav([left, right]) {
  const data = Buffer.alloc(LENGTH * 4);
  for (let i = 0; i < LENGTH; i++) {
    data.writeInt16LE(Math.round(Math.max(-1, Math.min(1, left[i])) * 32767), i * 4);
    data.writeInt16LE(Math.round(Math.max(-1, Math.min(1, right[i])) * 32767), i * 4 + 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'latin1');
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8, 'latin1');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(2, 22);
  header.writeUInt32LE(RATE, 24);
  header.writeUInt32LE(RATE * 4, 28);
  header.writeUInt16LE(4, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36, 'latin1');
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

function encode(pcm, target) {
  const work = mkdtempSync(join(tmpdir(), 'pelorine-ambient-'));
  try {
    const input = join(work, 'bed.wav');
    writeFileSync(input, pcm);
    const result = spawnSync(
      'ffmpeg',
      [
        ...['-hide_banner', '-loglevel', 'error', '-y', '-i', input],
        ...['-map_metadata', '-1', '-fflags', '+bitexact', '-flags:a', '+bitexact'],
        ...['-c:a', 'aac', '-b:a', '96k', '-ar', String(RATE), '-ac', '2'],
        // A movie timescale of the sample rate keeps the edit list (the length without
        // encoder priming and padding) exact to the sample.
        ...['-movflags', '+faststart', '-movie_timescale', String(RATE), '-f', 'ipod', target],
      ],
      { stdio: 'inherit' },
    );
    if (result.status !== 0) throw new Error(`ffmpeg failed for ${target}`);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

function main() {
  mkdirSync(OUT_DIR, { recursive: true });
  // Rain is played 8.7 dB below night, so its file sits higher.
  encode(wav(normalise(rain(), 0.89)), join(OUT_DIR, 'rain-bed.m4a'));
  encode(wav(normalise(night(), 0.5)), join(OUT_DIR, 'night-bed.m4a'));
  console.log('wrote rain-bed.m4a and night-bed.m4a');
}

main();
