// The usage-measurement effects: status reads, the exclusive change's claim
// and release, the consent's change. The status itself lives in the capsule
// store (`measurementState.ts`); each hook that needs these calls
// `useMeasurement` itself and reads the store's `get()` for the current status.
import { useEffect, useMemo } from 'react';
import { isNoAnswer } from '../hooks/pageLimit';
import { useDesktopPorts } from '../ports/context';
import type { MeasurementStatus } from '../ports/types';
import { capsuleTexts } from '../texts';
import type { MeasurementChange } from './measurementState';
import { useCapsuleState, useCapsuleStore } from './useCapsuleStore';

export interface Measurement {
  /** A status read; its answer is dropped after a newer read or an exclusive change. Resolves to the status read, or null. */
  read(): Promise<MeasurementStatus | null>;
  /** Claims the exclusive change; false while another runs. */
  claim(change: MeasurementChange): boolean;
  release(): void;
  /** The consent's change under a claim held by the caller; the status it answers is shown. */
  setEnabled(enabled: boolean): Promise<MeasurementStatus>;
  /**
   * The settings' switch: claims the consent's change itself. A change
   * unanswered past the page's bound releases the switch and is told in the
   * status line.
   */
  switchTo(enabled: boolean): void;
}

/** The measurement's effects on the capsule store; stable for the ports and the store. */
export function useMeasurement(): Measurement {
  const { measurement } = useDesktopPorts();
  const capsule = useCapsuleStore();
  return useMemo(() => {
    const read = () => {
      capsule.dispatch({ type: 'measurementAsked' });
      const { asked } = capsule.get().measurement;
      // Unanswered reads count as failed ones.
      return measurement.status().then(
        (status) => {
          capsule.dispatch({ type: 'measurementRead', asked, status });
          return status;
        },
        () => {
          capsule.dispatch({ type: 'measurementUnreadable', asked });
          return null;
        },
      );
    };
    const claim = (change: MeasurementChange) => {
      if (capsule.get().measurement.change) return false;
      capsule.dispatch({ type: 'measurementClaimed', change });
      return true;
    };
    const release = () => capsule.dispatch({ type: 'measurementReleased' });
    const setEnabled = (enabled: boolean) =>
      measurement.setEnabled(enabled).then((status) => {
        capsule.dispatch({ type: 'measurementChanged', status });
        return status;
      });
    const switchTo = (enabled: boolean) => {
      const m = capsule.get().measurement;
      if (!m.status || m.change) return;
      if (enabled && !(m.status.available && !m.error)) return;
      capsule.dispatch({ type: 'measurementSwitching' });
      measurement
        .setEnabled(enabled)
        .then(
          (status) => capsule.dispatch({ type: 'measurementChanged', status }),
          (error: unknown) =>
            capsule.dispatch(isNoAnswer(error) ? { type: 'status', line: capsuleTexts.noAnswer } : { type: 'measurementChangeFailed' }),
        )
        .finally(release);
    };
    return { read, claim, release, setEnabled, switchTo };
  }, [measurement, capsule]);
}

/**
 * Reads the status whenever the settings or the onboarding show; mounted once,
 * by the controller.
 */
export function useMeasurementView(): void {
  const capsule = useCapsuleStore();
  const { read } = useMeasurement();
  const {
    loaded,
    viewState: { view },
  } = useCapsuleState();

  // Keyed on the view itself: a change from "settings" to "onboarding" (the
  // replay) reads the status again.
  const statusView = view === 'settings' || view === 'onboarding' ? view : null;
  useEffect(() => {
    if (!loaded || !statusView) return undefined;
    // A running consent or deletion owns its own read.
    if (!capsule.get().measurement.change) void read();
    // A late answer after leaving the view is dropped.
    return () => capsule.dispatch({ type: 'measurementLeft' });
  }, [loaded, statusView, read, capsule]);
}
