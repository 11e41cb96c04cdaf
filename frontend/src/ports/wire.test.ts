// The page's side of the wire contract (contract/wire.json, which the native
// tests hold the shell to): each command's argument table and reply table, the
// arguments the shell ports send, the closed vocabularies both sides spell,
// the analytics events, and the member tables the page reads each event
// payload with.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { AMBIENT_SOUNDS, END_CHIMES, SETTING_KEYS } from '../capsule/settings';
import { createFakeBridge, flush, type FakeBridge } from '../testing/fakeBridge';
import { idleSnapshot } from '../testing/snapshots';
import { COMMANDS, type CommandName } from './commands';
import { EVENT_PAYLOADS, parseTimerSnapshot, TIMER_SNAPSHOT } from './payloads';
import { memberName, MISFIT, object, read, type Shape } from './shapes';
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

/** A type as the contract writes it: a name (or names joined by "|"), an object of members, or `[element]`. */
type ContractType = string | ContractType[] | { [member: string]: ContractType };

interface Wire {
  commands: Record<string, { args: Record<string, ContractType>; reply: ContractType }>;
  vocabularies: Record<string, string[]>;
  analyticsEvents: Record<string, string[]>;
  shapes: Record<string, ContractType>;
  events: Record<string, ContractType>;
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
// Vocabularies the page only sends, maybe in part: its argument tables hold their texts.
const SENT_ONLY = new Set(['history_entry_surface', 'share_record_kind']);

const commandEntries = (pick: (entry: Wire['commands'][string]) => ContractType) =>
  Object.fromEntries(Object.entries(wire.commands).map(([name, entry]) => [name, pick(entry)]));
/** Each command's argument names, without their optional marks. */
const contractKeys = Object.fromEntries(
  Object.entries(wire.commands).map(([name, entry]) => [
    name,
    Object.keys(entry.args)
      .map((key) => memberName(key).name)
      .sort(),
  ]),
);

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
    settle(surface.reportShape?.([{ x: 8, y: 8, w: 232, h: 120, r: 16 }])),
    settle(store.getSetting('strength')),
    settle(store.setSetting('strength', 'weak')),
    settle(store.todayStats()),
    settle(store.monthStats(2026, 3)),
    settle(store.deleteAll()),
    settle(store.recordEvent?.({ eventName: 'app_opened', properties: { launchSource: 'direct' } })),
    settle(measurement.status()),
    settle(measurement.setEnabled(true)),
    settle(display.challenge({ focusGeneration: 1, focusSequence: 2, presenceRevision: 3 })),
    settle(display.receipt({ request: 1, focusGeneration: 1, focusSequence: 2, displayEpoch: 1, presenceRevision: 3 }, 'empty')),
    settle(ui.shareImage?.({ kind: 'today', completedSessions: 1, focusedMinutes: 25 }, new Uint8Array([1]))),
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

/** Lines naming each argument sent that its command's table does not read, and each required one not sent. */
export function argumentFaults(command: string, table: Shape, args: unknown): string[] {
  if (typeof table === 'string' || table.kind !== 'object') return [`${command}: its arguments are not an object table`];
  const given = (args ?? {}) as Record<string, unknown>;
  const out: string[] = [];
  const named = new Set<string>();
  for (const [key, member] of Object.entries(table.members)) {
    const { name, optional } = memberName(key);
    named.add(name);
    const value = given[name];
    if (value === undefined || value === null) {
      if (!optional) out.push(`${command}.${name} is required but not sent`);
    } else if (read(member, value) === MISFIT) {
      out.push(`${command}.${name} is sent as ${JSON.stringify(value)}, which its table does not read`);
    }
  }
  for (const name of Object.keys(given)) if (!named.has(name)) out.push(`${command}.${name} is sent but not in its table`);
  return out;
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

function describeShape(shape: Shape): string {
  if (typeof shape === 'string') return shape;
  switch (shape.kind) {
    case 'text':
      return shape.vocabulary ?? 'a text of its own list';
    case 'object':
      return 'an object';
    case 'array':
      return 'an array';
    case 'either':
      return shape.of.map(describeShape).join('|');
  }
}

/**
 * Lines naming each member whose name, optionality or type differs between
 * the contract and the page's table. A text the page checks against a list
 * of its own is a "string" to the contract.
 */
export function shapeDifferences(path: string, type: ContractType, shape: Shape, contract: Wire = wire): string[] {
  const differs = () => [`${path}: the contract says ${JSON.stringify(type)}, the page reads ${describeShape(shape)}`];
  if (typeof type === 'string') {
    const alternatives = type.split('|');
    if (alternatives.length > 1) {
      if (typeof shape === 'string' || shape.kind !== 'either' || shape.of.length !== alternatives.length) return differs();
      return alternatives.flatMap((one, i) => shapeDifferences(path, one, shape.of[i]!, contract));
    }
    if (type in contract.shapes) return shapeDifferences(path, contract.shapes[type]!, shape, contract);
    const text = typeof shape === 'string' || shape.kind !== 'text' ? null : shape;
    if (type in contract.vocabularies) {
      if (text?.vocabulary !== type) return differs();
      const known = contract.vocabularies[type]!;
      return text.texts.filter((t) => !known.includes(t)).map((t) => `${path}: the page knows "${t}", which the vocabulary ${type} lacks`);
    }
    return shape === type || (type === 'string' && text && text.vocabulary === undefined) ? [] : differs();
  }
  if (Array.isArray(type)) {
    if (typeof shape === 'string' || shape.kind !== 'array' || type.length !== 1) return differs();
    return shapeDifferences(`${path}[]`, type[0]!, shape.of, contract);
  }
  if (typeof shape === 'string' || shape.kind !== 'object') return differs();
  const page = new Map(Object.entries(shape.members).map(([key, member]) => [memberName(key).name, { ...memberName(key), member }]));
  const out: string[] = [];
  for (const [key, member] of Object.entries(type)) {
    const { name, optional } = memberName(key);
    const at = `${path}.${name}`;
    const mine = page.get(name);
    page.delete(name);
    if (!mine) {
      out.push(`${at} is in the contract but not in the page's table`);
      continue;
    }
    const word = (o: boolean) => (o ? 'optional' : 'required');
    if (mine.optional !== optional) out.push(`${at} is ${word(optional)} in the contract but ${word(mine.optional)} in the page's table`);
    out.push(...shapeDifferences(at, member, mine.member, contract));
  }
  for (const name of page.keys()) out.push(`${path}.${name} is in the page's table but not in the contract`);
  return out;
}

/** Lines naming each entry one side has and the other lacks, then each entry's differences. */
function tableDifferences(contract: Record<string, ContractType>, tables: Record<string, Shape>): string[] {
  const out: string[] = [];
  for (const name of Object.keys({ ...contract, ...tables }).sort()) {
    const type = contract[name];
    const shape = tables[name];
    if (type === undefined) out.push(`${name} has a table here but is not in the contract`);
    else if (shape === undefined) out.push(`${name} is in the contract but has no table here`);
    else out.push(...shapeDifferences(name, type, shape));
  }
  return out;
}

const shapesOf = (entries: Record<string, { shape: Shape }>) =>
  Object.fromEntries(Object.entries(entries).map(([name, entry]) => [name, entry.shape]));

describe('wire contract, page side', () => {
  it('sends every command with exactly the argument keys the shell reads', async () => {
    const bridge = createFakeBridge();
    await sendEveryCommand(bridge);
    expect(keyDifferences(contractKeys, sentKeys(bridge))).toEqual([]);
  });

  it('sends only arguments its command tables read', async () => {
    const bridge = createFakeBridge();
    await sendEveryCommand(bridge);
    const faults = bridge.calls.flatMap((call) =>
      argumentFaults(call.command, COMMANDS[call.command as CommandName].args, call.args ?? {}),
    );
    expect(faults).toEqual([]);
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
    const unpaired = Object.keys(wire.vocabularies).filter((name) => !(name in PAIRED) && !NATIVE_ONLY.has(name) && !SENT_ONLY.has(name));
    expect(unpaired).toEqual([]);
    for (const [name, texts] of Object.entries(PAIRED)) {
      expect({ name, texts: sorted(texts) }).toEqual({ name, texts: wire.vocabularies[name] });
    }
  });

  it('knows the sounds the events name as the settings without their off value', () => {
    expect(sorted(AMBIENT_SOUNDS.filter((s) => s !== 'silence'))).toEqual(wire.vocabularies.ambient_sound_kind);
    expect(sorted(END_CHIMES.filter((s) => s !== 'none'))).toEqual(wire.vocabularies.end_chime_kind);
  });

  it('reads every event payload with the members and types of the contract', () => {
    expect(tableDifferences(wire.events, shapesOf(EVENT_PAYLOADS))).toEqual([]);
  });

  it('holds one command map with the contract: argument tables and reply tables, both ways', () => {
    expect(sorted(Object.keys(COMMANDS))).toEqual(sorted(Object.keys(wire.commands)));
    const args = Object.fromEntries(Object.entries(COMMANDS).map(([name, c]) => [name, c.args as Shape]));
    expect(
      tableDifferences(
        commandEntries((entry) => entry.args),
        args,
      ),
    ).toEqual([]);
    const replies = Object.fromEntries(Object.entries(COMMANDS).map(([name, c]) => [name, c.reply.shape]));
    expect(
      tableDifferences(
        commandEntries((entry) => entry.reply),
        replies,
      ),
    ).toEqual([]);
  });

  it('names an argument renamed, retyped or left out on one side', () => {
    const start = COMMANDS.timer_start.args.members as Record<string, Shape>;
    const without = (key: string) => Object.fromEntries(Object.entries(start).filter(([k]) => k !== key));
    const contract = wire.commands.timer_start!.args;
    const cases: [string, Shape, string[]][] = [
      [
        'a renamed argument',
        object({ ...without('breakMinutes?'), 'breakMinute?': 'integer' }),
        [
          "timer_start.breakMinutes is in the contract but not in the page's table",
          "timer_start.breakMinute is in the page's table but not in the contract",
        ],
      ],
      [
        'a wrong argument type',
        object({ ...start, minutes: 'string' }),
        ['timer_start.minutes: the contract says "integer", the page reads string'],
      ],
      [
        'a required argument left out',
        object(without('recordSession')),
        ["timer_start.recordSession is in the contract but not in the page's table"],
      ],
      [
        'a required argument made optional',
        object({ ...without('recordSession'), 'recordSession?': 'boolean' }),
        ["timer_start.recordSession is required in the contract but optional in the page's table"],
      ],
      [
        'a text the vocabulary lacks',
        object({ ...start, 'entrySurface?': { kind: 'text', texts: ['waiting_card', 'menu'], vocabulary: 'entry_surface' } }),
        ['timer_start.entrySurface: the page knows "menu", which the vocabulary entry_surface lacks'],
      ],
    ];
    for (const [what, shape, lines] of cases) {
      expect({ what, lines: shapeDifferences('timer_start', contract, shape) }).toEqual({ what, lines });
    }
    expect(shapeDifferences('timer_start', contract, COMMANDS.timer_start.args)).toEqual([]);

    // What a port sends is read through the same table.
    const table = COMMANDS.timer_start.args;
    expect(argumentFaults('timer_start', table, { minutes: 25, recordSession: true, entrySurface: 'waiting_card' })).toEqual([]);
    expect(argumentFaults('timer_start', table, { minute: 25, recordSession: 'yes', generation: null })).toEqual([
      'timer_start.minutes is required but not sent',
      'timer_start.recordSession is sent as "yes", which its table does not read',
      'timer_start.minute is sent but not in its table',
    ]);
  });

  it('names a member renamed, retyped or made optional on one side', () => {
    const rename = (members: Record<string, Shape>, from: string, to: string) =>
      Object.fromEntries(Object.entries(members).map(([key, member]) => [key === from ? to : key, member]));
    const table = TIMER_SNAPSHOT.shape as Extract<Shape, { kind: 'object' }>;
    const cases: [string, Shape, string[]][] = [
      [
        'a rename',
        object(rename(rename(table.members, 'focus_planned', 'focusPlanned'), 'break_planned', 'breakPlanned')),
        [
          "timer.focus_planned is in the contract but not in the page's table",
          "timer.break_planned is in the contract but not in the page's table",
          "timer.focusPlanned is in the page's table but not in the contract",
          "timer.breakPlanned is in the page's table but not in the contract",
        ],
      ],
      [
        'an optional mark',
        object(rename(table.members, 'focus_planned', 'focus_planned?')),
        ["timer.focus_planned is required in the contract but optional in the page's table"],
      ],
      ['a type', object({ ...table.members, planned: 'number' }), ['timer.planned: the contract says "integer", the page reads number']],
      [
        'a vocabulary',
        object({ ...table.members, mode: 'string' }),
        ['timer.mode: the contract says "rhythm_mode", the page reads string'],
      ],
    ];
    for (const [what, shape, lines] of cases) {
      expect({ what, lines: shapeDifferences('timer', 'TimerSnapshot', shape) }).toEqual({ what, lines });
    }
    expect(shapeDifferences('timer', 'TimerSnapshot', TIMER_SNAPSHOT.shape)).toEqual([]);
  });

  it('refuses a snapshot whose members were renamed instead of losing their values', () => {
    const { focus_planned, break_planned, ...rest } = idleSnapshot(4, { focus_planned: 3000, break_planned: 600 });
    expect(parseTimerSnapshot({ ...rest, focusPlanned: focus_planned, breakPlanned: break_planned })).toBeNull();
    // Members the shell writes as null when there is none may also be absent; unknown ones are left out.
    const { outcome, awaiting, end_notice, ...bare } = idleSnapshot(4);
    expect([outcome, awaiting, end_notice]).toEqual([null, null, null]);
    expect(parseTimerSnapshot({ ...bare, later: 1 })).toEqual({ ...bare, outcome: null });
  });

  it('records the analytics events the shell knows, with their properties', () => {
    const page = Object.fromEntries(Object.entries(ANALYTICS_EVENT_PROPERTIES).map(([name, keys]) => [name, sorted(keys as string[])]));
    expect(page).toEqual(wire.analyticsEvents);
  });
});
