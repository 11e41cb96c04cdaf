// The shell's commands in one typed map: each name with its arguments, its
// reply and its bound. `invoke` sends them, bounds the wait once for every
// caller and reads every reply through its table, so a reply that does not
// fit rejects like a failed command. The tables are what the wire test holds
// to contract/wire.json, and the callers' types come from them (`Commands`).
import type { PelorineBridge } from './bridge';
import { PAGE_LIMIT_MS, withinLimit } from './pageLimit';
import { DISPLAY_CHALLENGE_TABLE, MEASUREMENT_STATUS, MONTH_STATS, SHARE_RESULT, TIMER_SNAPSHOT, TODAY_STATS } from './payloads';
import { arrayOf, MISFIT, object, orNull, payload, text, type Infer, type Payload, type Shape } from './shapes';
import { DISPLAY_STATES, EMOTE_KINDS, ENTRY_SURFACES, PRESENCE_STATES, WIDGET_SURFACES } from './types';

type None = Record<never, never>;

type ArgumentTable = { readonly kind: 'object'; readonly members: Readonly<Record<string, Shape>> };

/** One command: its argument table, the table its reply is read with, and its bound, if it has one. */
interface Entry<R = unknown> {
  readonly args: ArgumentTable;
  readonly reply: Payload<R>;
  /** How long the page waits for the answer before `NoAnswer`; no bound when absent. */
  readonly limit?: number;
}

const NOTHING = payload('null');
const FLAG = payload('boolean');
const NO_ARGUMENTS = object({});
const GENERATION = object({ 'generation?': 'integer' });

export const COMMANDS = {
  timer_start: {
    args: object({
      minutes: 'integer',
      recordSession: 'boolean',
      'generation?': 'integer',
      'entrySurface?': text(ENTRY_SURFACES, 'entry_surface'),
      'breakMinutes?': 'integer',
      'open?': 'boolean',
    }),
    reply: TIMER_SNAPSHOT,
    limit: PAGE_LIMIT_MS.start,
  },
  timer_pause: { args: GENERATION, reply: TIMER_SNAPSHOT },
  timer_resume: { args: GENERATION, reply: TIMER_SNAPSHOT },
  timer_split: { args: object({ generation: 'integer' }), reply: TIMER_SNAPSHOT },
  timer_end: { args: GENERATION, reply: TIMER_SNAPSHOT },
  timer_poll: { args: NO_ARGUMENTS, reply: TIMER_SNAPSHOT },
  store_today_stats: { args: NO_ARGUMENTS, reply: TODAY_STATS, limit: PAGE_LIMIT_MS.storeRead },
  store_month_stats: { args: object({ year: 'integer', month: 'integer' }), reply: MONTH_STATS },
  store_settings_get: { args: object({ key: 'string' }), reply: payload(orNull('string')), limit: PAGE_LIMIT_MS.storeRead },
  store_settings_set: { args: object({ key: 'string', value: 'string' }), reply: NOTHING, limit: PAGE_LIMIT_MS.storeWrite },
  store_delete_all: { args: NO_ARGUMENTS, reply: NOTHING, limit: PAGE_LIMIT_MS.deleteAll },
  event_record: { args: object({ event: object({ eventName: 'string', properties: 'object' }) }), reply: NOTHING },
  measurement_status: { args: NO_ARGUMENTS, reply: MEASUREMENT_STATUS, limit: PAGE_LIMIT_MS.measurement },
  measurement_set_enabled: { args: object({ enabled: 'boolean' }), reply: MEASUREMENT_STATUS, limit: PAGE_LIMIT_MS.measurement },
  measurement_display_challenge: {
    args: object({ request: object({ focusGeneration: 'integer', focusSequence: 'integer', presenceRevision: 'integer' }) }),
    reply: payload(orNull(DISPLAY_CHALLENGE_TABLE)),
  },
  measurement_display_receipt: {
    args: object({ receipt: object({ challenge: DISPLAY_CHALLENGE_TABLE, state: text(DISPLAY_STATES, 'display_state') }) }),
    reply: NOTHING,
  },
  presence_change_state: { args: object({ state: text(PRESENCE_STATES, 'presence_state') }), reply: FLAG },
  presence_send_emote: { args: object({ kind: text(EMOTE_KINDS, 'emote_kind') }), reply: FLAG },
  presence_retry_connection: { args: NO_ARGUMENTS, reply: FLAG, limit: PAGE_LIMIT_MS.retry },
  presence_summary: { args: NO_ARGUMENTS, reply: FLAG },
  app_quit: { args: NO_ARGUMENTS, reply: NOTHING },
  begin_window_drag: { args: NO_ARGUMENTS, reply: NOTHING },
  set_widget_surface: { args: object({ surface: text(WIDGET_SURFACES, 'widget_surface'), 'height?': 'number' }), reply: NOTHING },
  set_widget_shape: {
    args: object({ rects: arrayOf(object({ x: 'number', y: 'number', w: 'number', h: 'number', r: 'number' })) }),
    reply: FLAG,
  },
  set_text_input_focus: { args: object({ focused: 'boolean' }), reply: NOTHING },
  open_history_window_command: { args: object({ entrySurface: text(['capsule_dots'], 'history_entry_surface') }), reply: NOTHING },
  open_feedback_window_command: { args: NO_ARGUMENTS, reply: NOTHING },
  open_privacy_policy: { args: NO_ARGUMENTS, reply: NOTHING, limit: PAGE_LIMIT_MS.privacy },
  share_image: {
    args: object({
      record: object({ kind: text(['today'], 'share_record_kind'), completedSessions: 'integer', focusedMinutes: 'integer' }),
      png: arrayOf('integer'),
    }),
    reply: SHARE_RESULT,
    limit: PAGE_LIMIT_MS.share,
  },
  send_feedback: { args: object({ message: 'string' }), reply: NOTHING, limit: PAGE_LIMIT_MS.feedback },
  report_issue: { args: NO_ARGUMENTS, reply: payload('string'), limit: PAGE_LIMIT_MS.report },
} as const satisfies Readonly<Record<string, Entry>>;

export type CommandName = keyof typeof COMMANDS;

/** Each command's arguments and reply, as its tables read them. */
export type Commands = {
  [K in CommandName]: {
    args: Infer<(typeof COMMANDS)[K]['args']>;
    reply: (typeof COMMANDS)[K]['reply'] extends Payload<infer R> ? R : never;
  };
};

type ArgumentKey<K extends CommandName> = keyof Commands[K]['args'] & string;

const ENTRIES: { readonly [K in CommandName]: Entry<Commands[K]['reply']> } = COMMANDS;

type ArgsParam<K extends CommandName> = [ArgumentKey<K>] extends [never]
  ? []
  : None extends Commands[K]['args']
    ? [args?: Commands[K]['args']]
    : [args: Commands[K]['args']];

/**
 * Sends a command and reads its reply. Without arguments no argument object
 * is sent at all. A reply that does not fit its table rejects; so does a
 * command past its bound (`NoAnswer`), whose answer is then dropped.
 */
export async function invoke<K extends CommandName>(bridge: PelorineBridge, name: K, ...rest: ArgsParam<K>): Promise<Commands[K]['reply']> {
  const args: object | undefined = rest[0];
  const sent = args === undefined ? bridge.invoke(name) : bridge.invoke(name, args);
  const entry: Entry<Commands[K]['reply']> = ENTRIES[name];
  const answer = await (entry.limit === undefined ? sent : withinLimit(sent, entry.limit));
  const taken = entry.reply.take(answer);
  if (taken === MISFIT) throw new Error(`${name} answered a malformed reply`);
  return taken;
}
