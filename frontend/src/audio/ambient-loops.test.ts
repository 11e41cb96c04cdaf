// @vitest-environment node
// The two ambient loops: container, format, exact length and a seamless wrap.
// Needs ffprobe and ffmpeg (scripts/deps.sh installs them); skips without them.
import { describe, it, expect } from 'vitest';
import { spawnSync } from 'node:child_process';
import { statSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { join } from 'node:path';

const HERE = fileURLToPath(new URL('.', import.meta.url));
const AMBIENT = join(HERE, '..', '..', 'public', 'audio', 'ambient');
const SAMPLES = 3_132_124;
const RATE = 44100;

const hasTools = ['ffprobe', 'ffmpeg'].every((tool) => spawnSync(tool, ['-version']).status === 0);

function probe(path: string) {
  const result = spawnSync('ffprobe', ['-v', 'error', '-show_format', '-show_streams', '-of', 'json', path], { encoding: 'utf8' });
  expect(result.status, result.stderr).toBe(0);
  return JSON.parse(result.stdout);
}

/** Decoded mono mix of the samples the container declares (encoder priming skipped). */
function decode(path: string): Float32Array {
  const result = spawnSync('ffmpeg', ['-v', 'error', '-i', path, '-f', 'f32le', '-ac', '1', '-'], {
    maxBuffer: 64 * 1024 * 1024,
  });
  expect(result.status, result.stderr?.toString()).toBe(0);
  const bytes = result.stdout;
  const all = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
  expect(all.length).toBeGreaterThanOrEqual(SAMPLES);
  return all.subarray(0, SAMPLES);
}

const rms = (x: Float32Array) => Math.sqrt(x.reduce((s, v) => s + v * v, 0) / x.length);

// ffmpeg decodes 71 s of audio: on a loaded machine that takes longer than the default 5 s.
describe.skipIf(!hasTools).each(['rain-bed.m4a', 'night-bed.m4a'])('ambient loop %s', { timeout: 60_000 }, (file) => {
  const path = join(AMBIENT, file);

  it('is AAC in an M4A file, 44.1 kHz stereo, 3,132,124 samples', () => {
    const info = probe(path);
    expect(info.format.format_name).toContain('m4a');
    expect(info.format.tags.major_brand.trim()).toBe('M4A');
    expect(info.streams).toHaveLength(1);
    const [stream] = info.streams;
    expect(stream.codec_type).toBe('audio');
    expect(stream.codec_name).toBe('aac');
    expect(Number(stream.sample_rate)).toBe(RATE);
    expect(stream.channels).toBe(2);
    expect(Number(stream.duration_ts)).toBe(SAMPLES);
    expect(Number(info.format.duration)).toBeCloseTo(71.02, 2);
    expect(statSync(path).size).toBeLessThan(1024 * 1024);
  });

  it('wraps from its end to its start without a click or a level jump', () => {
    const x = decode(path);
    // The step from the last sample to the first is no larger than the loop's own steps.
    const steps = new Float32Array(x.length - 1);
    for (let i = 1; i < x.length; i++) steps[i - 1] = Math.abs(x[i] - x[i - 1]);
    steps.sort();
    expect(Math.abs(x[0] - x[x.length - 1])).toBeLessThanOrEqual(steps[Math.floor(steps.length * 0.999)]);

    // No fade or gap around the wrap: the half seconds before and after it are
    // equally loud, and no short stretch there drops out or jumps.
    const half = RATE / 2;
    const before = x.subarray(x.length - half);
    const after = x.subarray(0, half);
    expect(Math.abs(20 * Math.log10(rms(before) / rms(after)))).toBeLessThan(3);
    const around = new Float32Array(2 * half);
    around.set(before);
    around.set(after, half);
    const stretch = RATE / 20;
    const levels: number[] = [];
    for (let at = 0; at + stretch <= around.length; at += stretch) levels.push(rms(around.subarray(at, at + stretch)));
    const median = [...levels].sort((p, q) => p - q)[levels.length >> 1];
    for (const level of levels) expect(Math.abs(20 * Math.log10(level / median))).toBeLessThan(6);
  });
});
