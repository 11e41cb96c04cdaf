// The shell's commands in one typed map: each name with its arguments and its
// reply. `invoke` sends them and reads every reply through its table, so a
// reply that does not fit rejects like a failed command.
import type { PelorineBridge } from './bridge';
import { DISPLAY_CHALLENGE_TABLE, MEASUREMENT_STATUS, MONTH_STATS, SHARE_RESULT, TIMER_SNAPSHOT, TODAY_STATS } from './payloads';
import { MISFIT, orNull, payload, type Payload } from './shapes';
import type {
  AnalyticsEvent,
  DisplayChallenge,
  DisplayState,
  EmoteKind,
  EntrySurface,
  HistoryEntrySurface,
  MeasurementStatus,
  MonthStats,
  PresenceState,
  ShapeRect,
  ShareRecord,
  ShareResult,
  TimerSnapshot,
  TodayStats,
  ViewStamp,
  WidgetSurface,
} from './types';

type None = Record<never, never>;
type Generation = { generation?: number };

export interface Commands {
  timer_start: {
    args: {
      minutes: number;
      recordSession: boolean;
      generation?: number;
      entrySurface?: EntrySurface;
      breakMinutes?: number;
      open?: boolean;
    };
    reply: TimerSnapshot;
  };
  timer_pause: { args: Generation; reply: TimerSnapshot };
  timer_resume: { args: Generation; reply: TimerSnapshot };
  timer_split: { args: { generation: number }; reply: TimerSnapshot };
  timer_end: { args: Generation; reply: TimerSnapshot };
  timer_poll: { args: None; reply: TimerSnapshot };
  store_today_stats: { args: None; reply: TodayStats };
  store_month_stats: { args: { year: number; month: number }; reply: MonthStats };
  store_settings_get: { args: { key: string }; reply: string | null };
  store_settings_set: { args: { key: string; value: string }; reply: null };
  store_delete_all: { args: None; reply: null };
  event_record: { args: { event: AnalyticsEvent }; reply: null };
  measurement_status: { args: None; reply: MeasurementStatus };
  measurement_set_enabled: { args: { enabled: boolean }; reply: MeasurementStatus };
  measurement_display_challenge: { args: { request: ViewStamp }; reply: DisplayChallenge | null };
  measurement_display_receipt: { args: { receipt: { challenge: DisplayChallenge; state: DisplayState } }; reply: null };
  presence_change_state: { args: { state: PresenceState }; reply: boolean };
  presence_send_emote: { args: { kind: EmoteKind }; reply: boolean };
  presence_retry_connection: { args: None; reply: boolean };
  presence_summary: { args: None; reply: boolean };
  app_quit: { args: None; reply: null };
  begin_window_drag: { args: None; reply: null };
  set_widget_surface: { args: { surface: WidgetSurface; height?: number }; reply: null };
  set_widget_shape: { args: { rects: ShapeRect[] }; reply: boolean };
  set_text_input_focus: { args: { focused: boolean }; reply: null };
  open_history_window_command: { args: { entrySurface: HistoryEntrySurface }; reply: null };
  open_feedback_window_command: { args: None; reply: null };
  open_privacy_policy: { args: None; reply: null };
  share_image: { args: { record: ShareRecord; png: number[] }; reply: ShareResult };
  send_feedback: { args: { message: string }; reply: null };
  report_issue: { args: None; reply: string };
}

export type CommandName = keyof Commands;
type ArgumentKey<K extends CommandName> = keyof Commands[K]['args'] & string;

const NOTHING = payload('null');
const FLAG = payload('boolean');

/** Per command: the argument keys it may send, and the table its reply is read with. */
export const COMMANDS = {
  timer_start: {
    args: ['minutes', 'recordSession', 'generation', 'entrySurface', 'breakMinutes', 'open'],
    reply: TIMER_SNAPSHOT,
  },
  timer_pause: { args: ['generation'], reply: TIMER_SNAPSHOT },
  timer_resume: { args: ['generation'], reply: TIMER_SNAPSHOT },
  timer_split: { args: ['generation'], reply: TIMER_SNAPSHOT },
  timer_end: { args: ['generation'], reply: TIMER_SNAPSHOT },
  timer_poll: { args: [], reply: TIMER_SNAPSHOT },
  store_today_stats: { args: [], reply: TODAY_STATS },
  store_month_stats: { args: ['year', 'month'], reply: MONTH_STATS },
  store_settings_get: { args: ['key'], reply: payload(orNull('string')) },
  store_settings_set: { args: ['key', 'value'], reply: NOTHING },
  store_delete_all: { args: [], reply: NOTHING },
  event_record: { args: ['event'], reply: NOTHING },
  measurement_status: { args: [], reply: MEASUREMENT_STATUS },
  measurement_set_enabled: { args: ['enabled'], reply: MEASUREMENT_STATUS },
  measurement_display_challenge: {
    args: ['request'],
    reply: payload(orNull(DISPLAY_CHALLENGE_TABLE)),
  },
  measurement_display_receipt: { args: ['receipt'], reply: NOTHING },
  presence_change_state: { args: ['state'], reply: FLAG },
  presence_send_emote: { args: ['kind'], reply: FLAG },
  presence_retry_connection: { args: [], reply: FLAG },
  presence_summary: { args: [], reply: FLAG },
  app_quit: { args: [], reply: NOTHING },
  begin_window_drag: { args: [], reply: NOTHING },
  set_widget_surface: { args: ['surface', 'height'], reply: NOTHING },
  set_widget_shape: { args: ['rects'], reply: FLAG },
  set_text_input_focus: { args: ['focused'], reply: NOTHING },
  open_history_window_command: { args: ['entrySurface'], reply: NOTHING },
  open_feedback_window_command: { args: [], reply: NOTHING },
  open_privacy_policy: { args: [], reply: NOTHING },
  share_image: { args: ['record', 'png'], reply: SHARE_RESULT },
  send_feedback: { args: ['message'], reply: NOTHING },
  report_issue: { args: [], reply: payload('string') },
} as const satisfies { [K in CommandName]: { args: readonly ArgumentKey<K>[]; reply: Payload<Commands[K]['reply']> } };

// Fails to compile when an argument of the map is missing from its list above.
type Unlisted = { [K in CommandName]: Exclude<ArgumentKey<K>, (typeof COMMANDS)[K]['args'][number]> }[CommandName];
const everyArgumentListed: [Unlisted] extends [never] ? true : Unlisted = true;
void everyArgumentListed;

type ArgsParam<K extends CommandName> = [ArgumentKey<K>] extends [never]
  ? []
  : None extends Commands[K]['args']
    ? [args?: Commands[K]['args']]
    : [args: Commands[K]['args']];

/**
 * Sends a command and reads its reply. Without arguments no argument object
 * is sent at all. A reply that does not fit its table rejects.
 */
export async function invoke<K extends CommandName>(bridge: PelorineBridge, name: K, ...rest: ArgsParam<K>): Promise<Commands[K]['reply']> {
  const args: object | undefined = rest[0];
  const answer = await (args === undefined ? bridge.invoke(name) : bridge.invoke(name, args));
  const reply: Payload<Commands[K]['reply']> = COMMANDS[name].reply;
  const taken = reply.take(answer);
  if (taken === MISFIT) throw new Error(`${name} answered a malformed reply`);
  return taken;
}
