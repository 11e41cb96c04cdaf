// The capsule's analytics: the page's opening and the presence band and
// connection as they change; `useRecord` for every other event of the page.
// The session events come from the timer's side (native or in-browser).
import { useCallback, useEffect, useRef } from 'react';
import { ignore } from '../ignore';
import { useDesktopPorts } from '../ports/context';
import {
  presenceBand,
  type AnalyticsEvent,
  type AnalyticsEventName,
  type AnalyticsProperties,
  type DesktopPorts,
  type PresenceBand,
  type PresenceSnapshot,
} from '../ports/types';

// "app_opened" goes out once per page load; the ports are built once per page.
const openedPages = new WeakSet<DesktopPorts>();

export type Record = <N extends AnalyticsEventName>(eventName: N, properties: AnalyticsProperties[N]) => void;

/** Records an analytics event; a failed or missing recorder loses it quietly. */
export function useRecord(): Record {
  const { store } = useDesktopPorts();
  return useCallback<Record>(
    (eventName, properties) => {
      store.recordEvent?.({ eventName, properties } as AnalyticsEvent)?.catch(ignore);
    },
    [store],
  );
}

export function useSessionAnalytics(presence: PresenceSnapshot): void {
  const ports = useDesktopPorts();
  const record = useRecord();
  const lastConnection = useRef<string | null>(null);
  const lastBand = useRef<PresenceBand | null>(null);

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
}
