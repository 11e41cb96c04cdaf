// The first-run pages and the measurement consent: which step is shown (and
// reported once), completing with or without a saved choice, the privacy
// policy and the replay from the settings.
import { useEffect, useState } from 'react';
import { useDesktopPorts } from '../ports/context';
import type { MeasurementStatus } from '../ports/types';
import { consentTexts, onboardingTexts } from '../texts';
import { canChooseMeasurement, durationBucket } from './measurement';
import { useCapsuleState, useCapsuleStore } from './useCapsuleStore';
import { useMeasurement } from './useMeasurement';
import { useRecord } from './useSessionAnalytics';

export interface OnboardingFlow {
  /** The pages' "next" button. */
  next(): void;
  askComplete(): void;
  chooseMeasurement(on: boolean): void;
  openPrivacy: (() => void) | undefined;
  deferConsent(): void;
}

/** `now` is wall-clock milliseconds: the time to completion is recorded. */
export function useOnboardingFlow(now: () => number): OnboardingFlow {
  const { store, uiCommands } = useDesktopPorts();
  const capsule = useCapsuleStore();
  const measurement = useMeasurement();
  const record = useRecord();
  const { loaded, viewState, onboarding } = useCapsuleState();
  const shown = loaded && viewState.view === 'onboarding';
  const [appStart] = useState(now);

  // Each page is reported once while the pages show; the store forgets the
  // report when they are left.
  const shownStep = onboarding.consentShown ? null : onboarding.page;
  useEffect(() => {
    if (!shown || shownStep === null || shownStep === capsule.get().onboarding.reportedStep) return;
    capsule.dispatch({ type: 'pageShown', step: shownStep });
    record('onboarding_viewed', { step: (['one', 'two', 'three'] as const)[shownStep] });
  }, [shown, shownStep, capsule, record]);

  // Bounded like every wait behind a latch: unanswered counts as failed.
  const writeOnboardingDone = () =>
    store.setSetting('onboarding_done', 'true').then(
      () => {
        record('onboarding_completed', { durationBucket: durationBucket(now() - appStart) });
        capsule.dispatch({ type: 'completed' });
        return true;
      },
      () => {
        capsule.dispatch({ type: 'failed', error: onboardingTexts.completeError });
        return false;
      },
    );

  const askComplete = () => {
    const { onboarding: o, measurement: m } = capsule.get();
    if (o.busy || m.change) return;
    if (o.replay) {
      capsule.dispatch({ type: 'replayDone' });
      return;
    }
    const alreadyOn = m.status?.enabled === true && !m.error && !m.loading;
    if (o.consentRequired && !o.choiceSaved && !alreadyOn) {
      capsule.dispatch({ type: 'consentShown' });
      return;
    }
    capsule.dispatch({ type: 'completing' });
    void writeOnboardingDone().finally(() => capsule.dispatch({ type: 'settled' }));
  };

  const chooseMeasurement = (on: boolean) => {
    const { onboarding: o, measurement: m } = capsule.get();
    if (o.busy || m.change || o.choiceSaved) return;
    if (on && !canChooseMeasurement({ ...m, hasPort: true })) return;
    measurement.claim('consent');
    capsule.dispatch({ type: 'choosing' });
    measurement
      .setEnabled(on)
      .then((status: MeasurementStatus) => {
        if (status.enabled !== on) throw new Error('measurement choice not confirmed');
      })
      .then(
        () => {
          capsule.dispatch({ type: 'choiceSaved' });
          return writeOnboardingDone();
        },
        () => {
          capsule.dispatch({ type: 'failed', error: consentTexts.saveError, canDefer: !on });
          capsule.dispatch({ type: 'measurementChoiceIncomplete' });
        },
      )
      .finally(() => {
        measurement.release();
        capsule.dispatch({ type: 'settled' });
      });
  };

  const openPrivacy = uiCommands.openPrivacyPolicy
    ? () => {
        if (capsule.get().onboarding.privacyPending) return;
        capsule.dispatch({ type: 'privacyOpening' });
        uiCommands.openPrivacyPolicy!()
          .then(
            () => undefined,
            () => capsule.dispatch({ type: 'privacyFailed' }),
          )
          .finally(() => capsule.dispatch({ type: 'privacySettled' }));
      }
    : undefined;

  const deferConsent = () => {
    capsule.dispatch({ type: 'status', line: consentTexts.deferredStatus });
    capsule.dispatch({ type: 'onboardingFinished' });
  };

  const next = () => capsule.dispatch({ type: 'onboardingNext' });

  return { next, askComplete, chooseMeasurement, openPrivacy, deferConsent };
}
