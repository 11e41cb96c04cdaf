// Stand-in for the native timer when the page runs in an ordinary browser.
// It counts whole seconds on the page's monotonic clock and keeps a visit the
// way the native side does, so the capsule follows its snapshots on the one
// path it has for the native timer: a run's own end opens the choice prompt
// (with its end notice and awaiting reason), a split opens it without a
// notice, an end or a timed-out pause ends the visit. It never refuses a
// command, never closes the prompt on its own and has no rhythm members
// (mode, focus_planned, break_planned): the page's held rhythm stands. Like
// the native side it reports its presence state and records the session
// events, to the links it is given. While a run lasts it delivers a snapshot
// every second to its listeners, and one after every command.
import {
  presenceBand,
  type AnalyticsEvent,
  type AwaitingReason,
  type EndKind,
  type EntrySurface,
  type PresencePort,
  type PresenceSnapshot,
  type PresenceState,
  type RhythmOptions,
  type SessionOutcome,
  type TimerPort,
  type TimerSnapshot,
  type TimerState,
  type VisitPhase,
} from './types';

export const OPEN_ENDED_LIMIT_SECONDS = 10_800;
export const PAUSE_TIMEOUT_MS = 900_000;
export const TICK_MS = 1_000;
const OPEN_ENDED_COMPLETION_SECONDS = 600;
const COMPLETION_SHARE = 0.8;

export type MonotonicClock = () => number;

const defaultClock: MonotonicClock = () => performance.now();

/** What the native side reaches from its timer; absent links are skipped. */
export interface BrowserTimerLinks {
  /** Told of each change between "focus" and "rest"; its visible count goes into the session events. */
  presence?: PresencePort;
  /** The session events of each focus part. */
  record?(event: AnalyticsEvent): void;
}

const elapsedBucket = (seconds: number) =>
  seconds < 300 ? 'under_five_minutes' : seconds < 1200 ? 'five_to_nineteen_minutes' : 'twenty_plus_minutes';

export function createBrowserTimer(now: MonotonicClock = defaultClock, links: BrowserTimerLinks = {}): TimerPort {
  let state: TimerState = 'idle';
  let planned = 0;
  let limit = 0;
  let openEnded = false;
  let focusedMsBeforeStretch = 0;
  let stretchStart = 0;
  let pausedAt = 0;
  let outcome: SessionOutcome | null = null;
  let keptRhythm: RhythmOptions | null = null;

  let phase: VisitPhase = 'absent';
  let generation = 0;
  let focusSequence = 0;
  let revision = 0;
  let awaiting: { reason: AwaitingReason; at: number; focused: number } | null = null;
  let notice: { id: number; kind: EndKind; at: number } | null = null;
  let noticeCount = 0;
  // Set by the observation that ended a visit with a timed-out pause; the next snapshot carries it once.
  let pauseTimedOut = false;
  let presenceState: PresenceState = 'focus';

  let sessionStart = 0;
  let sessionOpen = false;
  let presenceSeen = false;
  let watchingPresence = false;

  const listeners = new Set<(snapshot: TimerSnapshot) => void>();
  let ticking: ReturnType<typeof setInterval> | null = null;

  const record = (event: AnalyticsEvent) => links.record?.(event);
  const visibleCount = () => links.presence?.snapshot().visibleCount ?? 0;

  const focusedSeconds = (at: number) => {
    const ms = focusedMsBeforeStretch + (state === 'running' ? at - stretchStart : 0);
    return Math.max(0, Math.floor(ms / 1000));
  };

  // The first visible companion of a focus part is recorded once.
  const notePresence = (snapshot: PresenceSnapshot) => {
    if (phase !== 'focusing' || !sessionOpen || presenceSeen || snapshot.visibleCount <= 0) return;
    presenceSeen = true;
    record({
      eventName: 'real_presence_seen',
      properties: {
        secondsFromStart: Math.max(0, Math.floor((now() - sessionStart) / 1000)),
        countBucket: snapshot.visibleCount <= 3 ? 'one_to_three' : 'four_to_seven',
      },
    });
  };
  const watchPresence = () => {
    if (!links.presence) return;
    if (!watchingPresence) links.presence.subscribe(notePresence);
    watchingPresence = true;
    notePresence(links.presence.snapshot());
  };

  // A focus part's end is recorded once, whatever ended it.
  const sessionEnded = (ended: SessionOutcome) => {
    if (!sessionOpen) return;
    sessionOpen = false;
    if (ended.completed) {
      record({ eventName: 'session_completed', properties: { elapsedMinutes: Math.floor(ended.focused / 60), presenceSeen } });
    } else {
      record({
        eventName: 'session_abandoned',
        properties: {
          elapsedBucket: elapsedBucket(ended.focused),
          reasonCategory: ended.reason === 'manual' ? 'user_stop' : ended.reason === 'pause_timeout' ? 'pause_timeout' : 'unknown',
        },
      });
    }
  };

  const finish = (reason: SessionOutcome['reason'], focused: number) => {
    const completed = openEnded ? focused >= OPEN_ENDED_COMPLETION_SECONDS : focused >= COMPLETION_SHARE * planned;
    focusedMsBeforeStretch = focused * 1000;
    state = 'ended';
    outcome = { reason, focused, completed };
    if (phase === 'focusing') sessionEnded(outcome);
  };

  const endVisit = () => {
    phase = 'absent';
    awaiting = null;
    notice = null;
  };

  // A part that ran its span opens the prompt at the moment the page noticed it, and always chimes.
  const naturalEnd = (at: number, focused: number) => {
    const kind: EndKind = phase === 'focusing' ? 'focus' : 'break';
    phase = 'awaiting_choice';
    awaiting = { reason: kind === 'focus' ? 'focus_elapsed' : 'break_elapsed', at, focused: kind === 'focus' ? focused : 0 };
    noticeCount += 1;
    notice = { id: noticeCount, kind, at };
  };

  // Ends that happen on their own are noticed at the next observation.
  const observe = (at: number) => {
    if (state === 'running' && focusedSeconds(at) >= limit) {
      finish('elapsed', limit);
      if (phase === 'focusing' || phase === 'resting') naturalEnd(at, limit);
    } else if (state === 'paused' && at - pausedAt >= PAUSE_TIMEOUT_MS) {
      finish('pause_timeout', Math.floor(focusedMsBeforeStretch / 1000));
      if (phase !== 'absent') {
        endVisit();
        pauseTimedOut = true;
      }
    }
  };

  const reportPresence = () => {
    const desired: PresenceState =
      phase === 'resting' || phase === 'awaiting_choice' || (phase === 'focusing' && state === 'paused') ? 'rest' : 'focus';
    if (desired === presenceState) return;
    presenceState = desired;
    links.presence?.changeState(desired);
  };

  const snapshot = (): TimerSnapshot => {
    const at = now();
    observe(at);
    reportPresence();
    revision += 1;
    const focused = state === 'idle' ? 0 : focusedSeconds(at);
    const held: TimerSnapshot = {
      state,
      planned: state === 'idle' ? 0 : planned,
      remaining: state === 'idle' ? 0 : Math.max(0, limit - focused),
      focused,
      outcome: state === 'idle' ? null : outcome,
      visit: phase,
      generation,
      focus_sequence: focusSequence,
      revision,
      awaiting: awaiting && { reason: awaiting.reason, since: Math.floor((at - awaiting.at) / 1000), focused: awaiting.focused },
      end_notice: notice && { id: notice.id, kind: notice.kind, audible: true, age: Math.floor((at - notice.at) / 1000) },
    };
    if (pauseTimedOut) {
      pauseTimedOut = false;
      held.pause_timed_out = true;
    }
    return held;
  };

  const stopTicking = () => {
    if (ticking !== null) clearInterval(ticking);
    ticking = null;
  };
  const deliver = (held: TimerSnapshot) => {
    if (held.state !== 'running' && held.state !== 'paused') stopTicking();
    for (const listener of [...listeners]) listener(held);
    return held;
  };
  // Ticks only while someone listens and a run (or its pause) can still end.
  const tickWhileRunning = () => {
    if (ticking !== null || listeners.size === 0 || (state !== 'running' && state !== 'paused')) return;
    ticking = setInterval(() => deliver(snapshot()), TICK_MS);
  };

  const startPart = (minutes: number, recordSession: boolean, entrySurface: EntrySurface | undefined, rhythm?: RhythmOptions) => {
    const at = now();
    observe(at);
    if (rhythm) keptRhythm = { breakMinutes: rhythm.breakMinutes, open: rhythm.open };
    openEnded = recordSession && keptRhythm?.open === true;
    planned = openEnded ? 0 : Math.max(0, Math.round(minutes)) * 60;
    limit = openEnded ? OPEN_ENDED_LIMIT_SECONDS : planned;
    state = 'running';
    outcome = null;
    focusedMsBeforeStretch = 0;
    stretchStart = at;
    if (phase === 'absent') generation += 1;
    awaiting = null;
    notice = null;
    if (recordSession) {
      phase = 'focusing';
      focusSequence += 1;
      sessionOpen = true;
      sessionStart = at;
      presenceSeen = false;
      record({
        eventName: 'session_started',
        properties: {
          plannedMinutes: openEnded ? 0 : Math.round(minutes),
          presenceBand: presenceBand(visibleCount()),
          entrySurface: entrySurface ?? 'waiting_card',
          startTrigger: 'manual',
        },
      });
      watchPresence();
    } else {
      phase = 'resting';
    }
    tickWhileRunning();
  };

  // An end closes the visit; a split ends a running focus part by hand and
  // opens the prompt without a notice (outside one it changes nothing).
  const endManually = (split: boolean) => {
    const at = now();
    observe(at);
    const running = state === 'running' || state === 'paused';
    if (split && !(running && phase === 'focusing')) return deliver(snapshot());
    if (running) finish('manual', focusedSeconds(at));
    if (split) {
      phase = 'awaiting_choice';
      awaiting = { reason: 'focus_split', at, focused: outcome?.focused ?? 0 };
      notice = null;
    } else {
      endVisit();
    }
    stopTicking();
    return deliver(snapshot());
  };

  return {
    poll: async () => snapshot(),
    async start(minutes, recordSession = true, _generation, entrySurface, rhythm) {
      startPart(minutes, recordSession, entrySurface, rhythm);
      return deliver(snapshot());
    },
    async pause() {
      const at = now();
      observe(at);
      if (state === 'running') {
        focusedMsBeforeStretch += at - stretchStart;
        state = 'paused';
        pausedAt = at;
      }
      return deliver(snapshot());
    },
    async resume() {
      const at = now();
      observe(at);
      if (state === 'paused') {
        state = 'running';
        stretchStart = at;
      }
      return deliver(snapshot());
    },
    end: async () => endManually(false),
    // The generation means nothing here: there is one visit at a time.
    split: async () => endManually(true),
    async subscribe(listener) {
      listeners.add(listener);
      listener(snapshot());
      tickWhileRunning();
      return () => {
        listeners.delete(listener);
        if (listeners.size === 0) stopTicking();
      };
    },
  };
}
