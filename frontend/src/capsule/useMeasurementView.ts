// The usage-measurement state the settings card and the onboarding show:
// status reads guarded by a request generation, and one exclusive change
// (a consent or a deletion) at a time, which owns its own reads.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useDesktopPorts } from '../ports/context';
import { isNoAnswer } from '../hooks/pageLimit';
import type { MeasurementStatus } from '../ports/types';
import { capsuleTexts, consentTexts, measurementTexts } from '../texts';
import type { MeasurementView } from './measurement';
import { useCapsuleState, useCapsuleStore } from './useCapsuleStore';

export type MeasurementState = Omit<MeasurementView, 'hasPort'>;
type Exclusive = 'consent' | 'delete';

export interface MeasurementControl {
  measure: MeasurementState;
  /** The state as last set, for handlers between renders. */
  current(): MeasurementState;
  /** A status read; an answer after a newer read or an exclusive change is dropped. */
  read(): void;
  /** Claims the exclusive change; false while another runs. Drops pending reads; a deletion shows. */
  claim(kind: Exclusive): boolean;
  release(): void;
  busyElsewhere(): boolean;
  /** The consent's change; the status it answers is shown. */
  setEnabled(enabled: boolean): Promise<MeasurementStatus>;
  /** The consent's change did not complete: the status says so. */
  choiceIncomplete(): void;
  switchTo(enabled: boolean): void;
  /** Reads the status again after a deletion; the status read, or null. */
  reread(): Promise<MeasurementStatus | null>;
}

const INITIAL: MeasurementState = { status: null, error: null, loading: false, busy: false, deleting: false };

/**
 * The status is read whenever the settings or the onboarding show. A change
 * from the switch unanswered past the page's bound releases the switch and is
 * told in the status line; unanswered status reads count as failed ones.
 */
export function useMeasurementView(): MeasurementControl {
  const { measurement } = useDesktopPorts();
  const capsule = useCapsuleStore();
  const {
    loaded,
    viewState: { view },
  } = useCapsuleState();
  const [measure, setMeasureState] = useState<MeasurementState>(INITIAL);
  const measureRef = useRef(measure);
  const generation = useRef(0);
  const exclusive = useRef<Exclusive | null>(null);

  const set = useCallback((patch: Partial<MeasurementState>) => {
    measureRef.current = { ...measureRef.current, ...patch };
    setMeasureState((m) => ({ ...m, ...patch }));
  }, []);

  const read = useCallback(() => {
    const asked = ++generation.current;
    set({ loading: true });
    measurement.status().then(
      (status) => {
        if (asked !== generation.current) return;
        set({ status, error: null, loading: false });
      },
      () => {
        if (asked !== generation.current) return;
        set({ error: measurementTexts.statusError, loading: false });
      },
    );
  }, [measurement, set]);

  // Keyed on the view itself: a change from "settings" to "onboarding" (the
  // replay) reads the status again.
  const statusView = view === 'settings' || view === 'onboarding' ? view : null;
  useEffect(() => {
    if (!loaded || !statusView) return undefined;
    if (!exclusive.current) read();
    return () => {
      // A late answer after leaving the view is dropped; a running consent or
      // deletion owns its own read.
      if (exclusive.current) return;
      generation.current += 1;
      set({ loading: false });
    };
  }, [loaded, statusView, read, set]);

  const claim = useCallback(
    (kind: Exclusive) => {
      if (exclusive.current) return false;
      exclusive.current = kind;
      generation.current += 1;
      set(kind === 'delete' ? { loading: false, deleting: true } : { loading: false });
      return true;
    },
    [set],
  );
  const release = useCallback(() => {
    const released = exclusive.current;
    exclusive.current = null;
    if (released === 'delete') set({ deleting: false });
  }, [set]);

  const switchTo = useCallback(
    (enabled: boolean) => {
      const m = measureRef.current;
      if (!m.status || exclusive.current) return;
      if (enabled && !(m.status.available && !m.error)) return;
      claim('consent');
      set({ busy: true, error: null });
      measurement
        .setEnabled(enabled)
        .then(
          (status) => set({ status }),
          (error: unknown) =>
            isNoAnswer(error)
              ? capsule.dispatch({ type: 'status', line: capsuleTexts.noAnswer })
              : set({ error: measurementTexts.changeError }),
        )
        .finally(() => {
          release();
          set({ busy: false });
        });
    },
    [measurement, capsule, claim, release, set],
  );

  const reread = useCallback(async () => {
    const asked = ++generation.current;
    set({ loading: true });
    let status: MeasurementStatus | null = null;
    try {
      status = await measurement.status();
      if (asked === generation.current) set({ status, error: null });
    } catch {
      if (asked === generation.current) set({ error: measurementTexts.statusError });
    }
    if (asked === generation.current) set({ loading: false });
    return status;
  }, [measurement, set]);

  return {
    measure,
    current: () => measureRef.current,
    read,
    claim,
    release,
    busyElsewhere: () => exclusive.current !== null,
    setEnabled: (enabled) =>
      measurement.setEnabled(enabled).then((status) => {
        set({ status, error: null });
        return status;
      }),
    choiceIncomplete: () => set({ error: consentTexts.saveIncomplete }),
    switchTo,
    reread,
  };
}
