// The capsule's analytics: the page's opening, the presence band and
// connection as they change, and today's numbers read again once per focus
// outcome. The session events come from the timer's side (native or in-browser).
import { useCallback, useEffect, useMemo, useRef } from 'react';
import { useDesktopPorts } from '../ports/context';
import {
  presenceBand,
  type AnalyticsEvent,
  type AnalyticsEventName,
  type AnalyticsProperties,
  type DesktopPorts,
  type PresenceBand,
  type PresenceSnapshot,
  type TimerSnapshot,
} from '../ports/types';

const ignore = () => undefined;

// "app_opened" goes out once per page load; the ports are built once per page.
const openedPages = new WeakSet<DesktopPorts>();

export type Record = <N extends AnalyticsEventName>(eventName: N, properties: AnalyticsProperties[N]) => void;

export interface SessionInputs {
  presence: PresenceSnapshot;
  /** Asks for today's numbers again (a completed session counts). */
  refreshToday(): void;
}

export interface SessionAnalytics {
  record: Record;
  /** A visit's snapshot: a new focus, or an outcome that changes today's numbers. */
  observeVisit(snapshot: TimerSnapshot): void;
}

export function useSessionAnalytics({ presence, refreshToday }: SessionInputs): SessionAnalytics {
  const ports = useDesktopPorts();
  const { store } = ports;
  const lastFocusSequence = useRef(0);
  const outcomeHandled = useRef(false);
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

  return useMemo(
    () => ({
      record,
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
    [record],
  );
}
