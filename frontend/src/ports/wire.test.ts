// The page's side of the wire contract (contract/wire.json, which the native
// tests hold the shell to): the argument keys the shell ports send per
// command, the closed vocabularies both sides spell, and the analytics events.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { AMBIENT_SOUNDS, END_CHIMES, SETTING_KEYS } from '../capsule/settings';
import { createFakeBridge, flush, type FakeBridge } from '../testing/fakeBridge';
import {
  createShellDisplayMeasurementPort,
  createShellMeasurementPort,
  createShellPresencePort,
  createShellStorePort,
  createShellSurfacePort,
  createShellTimerPort,
  createShellUiCommands,
} from './shell';
import {
  AMBIENT_SOUND_KINDS,
  ANALYTICS_EVENT_PROPERTIES,
  AWAITING_REASONS,
  COUNT_BUCKETS,
  DELETION_STATUSES,
  DISPLAY_STATES,
  DURATION_BUCKETS,
  ELAPSED_BUCKETS,
  EMOTE_KINDS,
  END_CHIME_KINDS,
  END_KINDS,
  ENTRY_SURFACES,
  ERROR_CODES,
  ERROR_SURFACES,
  LATENCY_BUCKETS,
  LAUNCH_SOURCES,
  ONBOARDING_STEPS,
  OUTCOME_REASONS,
  PRESENCE_BANDS,
  PRESENCE_CONNECTIONS,
  PRESENCE_FAILURES,
  PRESENCE_STATES,
  REASON_CATEGORIES,
  RHYTHM_MODES,
  START_TRIGGERS,
  STRENGTHS,
  TIMER_STATES,
  VISIT_PHASES,
  WIDGET_SURFACES,
} from './types';

interface Wire {
  commands: Record<string, string[]>;
  vocabularies: Record<string, string[]>;
  analyticsEvents: Record<string, string[]>;
}

const wire = JSON.parse(readFileSync(resolve(import.meta.dirname, '../../../contract/wire.json'), 'utf8')) as Wire;

// Which page table spells which vocabulary of the contract.
const PAIRED: Record<string, readonly string[]> = {
  timer_state: TIMER_STATES,
  timer_end_reason: OUTCOME_REASONS,
  rhythm_mode: RHYTHM_MODES,
  visit_phase: VISIT_PHASES,
  awaiting_reason: AWAITING_REASONS,
  end_notice_kind: END_KINDS,
  entry_surface: ENTRY_SURFACES,
  emote_kind: EMOTE_KINDS,
  presence_state: PRESENCE_STATES,
  presence_connection: PRESENCE_CONNECTIONS,
  presence_failure: PRESENCE_FAILURES,
  widget_surface: WIDGET_SURFACES,
  visibility_mode: STRENGTHS,
  deletion_status: DELETION_STATUSES,
  display_state: DISPLAY_STATES,
  setting_key: SETTING_KEYS,
  start_trigger: START_TRIGGERS,
  launch_source: LAUNCH_SOURCES,
  onboarding_step: ONBOARDING_STEPS,
  duration_bucket: DURATION_BUCKETS,
  presence_band: PRESENCE_BANDS,
  elapsed_bucket: ELAPSED_BUCKETS,
  reason_category: REASON_CATEGORIES,
  error_code: ERROR_CODES,
  error_surface: ERROR_SURFACES,
  latency_bucket: LATENCY_BUCKETS,
  count_bucket: COUNT_BUCKETS,
  ambient_sound_kind: AMBIENT_SOUND_KINDS,
  end_chime_kind: END_CHIME_KINDS,
};
// Vocabularies only the shell spells: the platform a daily record names.
const NATIVE_ONLY = new Set(['os_family']);

/** Every command with every optional argument given, through the shell ports. */
async function sendEveryCommand(bridge: FakeBridge): Promise<void> {
  const timer = createShellTimerPort(bridge);
  const presence = createShellPresencePort(bridge);
  const surface = createShellSurfacePort(bridge);
  const store = createShellStorePort(bridge);
  const measurement = createShellMeasurementPort(bridge);
  const display = createShellDisplayMeasurementPort(bridge);
  const ui = createShellUiCommands(bridge);
  const settle = (p: Promise<unknown> | void) => (p ? p.catch(() => undefined) : undefined);
  await Promise.all([
    settle(timer.poll()),
    settle(timer.start(25, true, 3, 'waiting_card', { breakMinutes: 5, open: false })),
    settle(timer.pause(3)),
    settle(timer.resume(3)),
    settle(timer.end(3)),
    settle(timer.split(3)),
    settle(presence.retryConnection?.()),
    settle(presence.summary()),
    settle(presence.sendEmote('dots')),
    settle(presence.changeState('focus')),
    settle(surface.setSurface('card', 240)),
    settle(store.getSetting('strength')),
    settle(store.setSetting('strength', 'weak')),
    settle(store.todayStats()),
    settle(store.monthStats(2026, 3)),
    settle(store.deleteAll()),
    settle(store.recordEvent?.({ eventName: 'app_opened', properties: { launchSource: 'direct' } })),
    settle(measurement.status()),
    settle(measurement.setEnabled(true)),
    settle(display.challenge({ focusGeneration: 1 } as never)),
    settle(display.receipt({} as never, 'empty')),
    settle(ui.shareImage?.({ kind: 'today', completedSessions: 1, focusedMinutes: 25 } as never, new Uint8Array([1]))),
    settle(ui.beginWindowDrag?.()),
    settle(ui.setTextInputFocus?.(true)),
    settle(ui.quitApp?.()),
    settle(ui.reportIssue?.()),
    settle(ui.openFeedbackWindow()),
    settle(ui.openPrivacyPolicy?.()),
    settle(ui.openHistoryWindow('capsule_dots')),
    settle(ui.sendFeedback?.('hello')),
  ]);
  await flush();
}

/** The argument keys sent per command, over every call of it. */
function sentKeys(bridge: FakeBridge): Record<string, string[]> {
  const out: Record<string, Set<string>> = {};
  for (const call of bridge.calls) {
    const keys = (out[call.command] ??= new Set());
    if (call.args && typeof call.args === 'object') for (const key of Object.keys(call.args)) keys.add(key);
  }
  return Object.fromEntries(Object.entries(out).map(([command, keys]) => [command, [...keys].sort()]));
}

/** Lines naming each command whose keys differ from the contract's. */
export function keyDifferences(contract: Record<string, string[]>, sent: Record<string, string[]>): string[] {
  const out: string[] = [];
  for (const command of Object.keys({ ...contract, ...sent }).sort()) {
    const want = contract[command];
    const got = sent[command];
    if (!want) {
      out.push(`${command} is sent but the shell has no such command`);
      continue;
    }
    if (!got) {
      out.push(`${command} is never sent`);
      continue;
    }
    for (const key of got) if (!want.includes(key)) out.push(`${command} sends ${key}, which the shell does not read`);
    for (const key of want) if (!got.includes(key)) out.push(`${command} never sends ${key}`);
  }
  return out;
}

const sorted = (texts: readonly string[]) => [...texts].sort();

describe('wire contract, page side', () => {
  it('sends every command with exactly the argument keys the shell reads', async () => {
    const bridge = createFakeBridge();
    await sendEveryCommand(bridge);
    expect(keyDifferences(wire.commands, sentKeys(bridge))).toEqual([]);
  });

  it('reports a misspelt, a missing and an unknown command', () => {
    const contract = { timer_start: ['breakMinutes', 'minutes'], timer_poll: [] };
    const sent = { timer_start: ['breakMinute', 'minutes'], timer_stop: [] };
    expect(keyDifferences(contract, sent)).toEqual([
      'timer_poll is never sent',
      'timer_start sends breakMinute, which the shell does not read',
      'timer_start never sends breakMinutes',
      'timer_stop is sent but the shell has no such command',
    ]);
  });

  it('spells every shared vocabulary as the shell does', () => {
    const unpaired = Object.keys(wire.vocabularies).filter((name) => !(name in PAIRED) && !NATIVE_ONLY.has(name));
    expect(unpaired).toEqual([]);
    for (const [name, texts] of Object.entries(PAIRED)) {
      expect({ name, texts: sorted(texts) }).toEqual({ name, texts: wire.vocabularies[name] });
    }
  });

  it('knows the sounds the events name as the settings without their off value', () => {
    expect(sorted(AMBIENT_SOUNDS.filter((s) => s !== 'silence'))).toEqual(wire.vocabularies.ambient_sound_kind);
    expect(sorted(END_CHIMES.filter((s) => s !== 'none'))).toEqual(wire.vocabularies.end_chime_kind);
  });

  it('records the analytics events the shell knows, with their properties', () => {
    const page = Object.fromEntries(Object.entries(ANALYTICS_EVENT_PROPERTIES).map(([name, keys]) => [name, sorted(keys as string[])]));
    expect(page).toEqual(wire.analyticsEvents);
  });
});
