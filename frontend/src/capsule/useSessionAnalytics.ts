// The capsule's analytics: the page's opening, a session's start and end (each
// end recorded once per focus), presence seen during a focus, and the
// presence band and connection as they change.
import { useCallback, useEffect, useMemo, useRef } from 'react';
import { useDesktopPorts } from '../ports/context';
import type {
  AnalyticsEvent,
  AnalyticsEventName,
  AnalyticsProperties,
  DesktopPorts,
  PresenceSnapshot,
  TimerSnapshot,
} from '../ports/types';
import { elapsedBucket, presenceBand, reasonCategory, type PresenceBand } from './machine';

const ignore = () => undefined;

// "app_opened" goes out once per page load; the ports are built once per page.
const openedPages = new WeakSet<DesktopPorts>();

export type Record = <N extends AnalyticsEventName>(eventName: N, properties: AnalyticsProperties[N]) => void;

export interface SessionInputs {
  presence: PresenceSnapshot;
  /** A focus runs on the in-browser timer (no visits). */
  browserFocus: boolean;
  /** Asks for today's numbers again (a completed session counts). */
  refreshToday(): void;
  now(): number;
}

export interface SessionAnalytics {
  record: Record;
  /** A focus started: its presence and outcome are recorded afresh. */
  started(properties: AnalyticsProperties['session_started']): void;
  /** Records the end of the current focus, once. */
  ended(outcome: TimerSnapshot['outcome'], focused: number): void;
  /** A visit's snapshot: a new focus, or an outcome that changes today's numbers. */
  observeVisit(snapshot: TimerSnapshot): void;
}

export function useSessionAnalytics({ presence, browserFocus, refreshToday, now }: SessionInputs): SessionAnalytics {
  const ports = useDesktopPorts();
  const { store } = ports;
  const lastFocusSequence = useRef(0);
  const outcomeHandled = useRef(false);
  const sessionStart = useRef(now());
  const presenceSeen = useRef(false);
  const lastConnection = useRef<string | null>(null);
  const lastBand = useRef<PresenceBand | null>(null);
  const refresh = useRef(refreshToday);
  refresh.current = refreshToday;

  const record = useCallback<Record>(
    (eventName, properties) => {
      store.recordEvent?.({ eventName, properties } as AnalyticsEvent)?.catch(ignore);
    },
    [store],
  );

  useEffect(() => {
    if (openedPages.has(ports)) return;
    openedPages.add(ports);
    record('app_opened', { launchSource: 'direct' });
  }, [ports, record]);

  useEffect(() => {
    const band = presenceBand(presence.visibleCount);
    if (lastConnection.current === null) {
      lastConnection.current = presence.connection;
      lastBand.current = band;
      return;
    }
    if (lastConnection.current === 'connected' && presence.connection !== 'connected') {
      record('error_observed', { errorCode: 'presence_unavailable', surface: 'presence' });
    }
    if (band !== lastBand.current) {
      record('presence_band_changed', { previousBand: lastBand.current!, newBand: band });
    }
    lastConnection.current = presence.connection;
    lastBand.current = band;
  }, [presence, record]);

  useEffect(() => {
    if (!browserFocus || presenceSeen.current || presence.visibleCount <= 0) return;
    presenceSeen.current = true;
    record('real_presence_seen', {
      secondsFromStart: Math.max(0, Math.floor((now() - sessionStart.current) / 1000)),
      countBucket: presence.visibleCount <= 3 ? 'one_to_three' : 'four_to_seven',
    });
  }, [browserFocus, presence.visibleCount, record, now]);

  return useMemo(
    () => ({
      record,
      started(properties) {
        record('session_started', properties);
        sessionStart.current = now();
        presenceSeen.current = false;
        outcomeHandled.current = false;
      },
      ended(outcome, focused) {
        if (outcomeHandled.current) return;
        outcomeHandled.current = true;
        if (outcome?.completed) {
          record('session_completed', { elapsedMinutes: Math.floor(focused / 60), presenceSeen: presenceSeen.current });
          refresh.current();
        } else {
          record('session_abandoned', {
            elapsedBucket: elapsedBucket(focused),
            reasonCategory: reasonCategory(outcome?.reason ?? 'unknown'),
          });
        }
      },
      observeVisit(s) {
        const sequence = s.focus_sequence ?? 0;
        if (sequence > lastFocusSequence.current) {
          lastFocusSequence.current = sequence;
          outcomeHandled.current = false;
        }
        if (s.state === 'ended' && s.outcome && !outcomeHandled.current) {
          outcomeHandled.current = true;
          refresh.current();
        }
      },
    }),
    [record, now],
  );
}
