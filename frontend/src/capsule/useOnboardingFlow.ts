// The first-run pages and the measurement consent: which step is shown (and
// reported once), completing with or without a saved choice, the privacy
// policy and the replay from the settings.
import { useCallback, useEffect, useRef } from 'react';
import { useDesktopPorts } from '../ports/context';
import type { MeasurementStatus } from '../ports/types';
import { consentTexts, onboardingTexts } from '../texts';
import { canChooseMeasurement, durationBucket } from './measurement';
import type { OnboardingState } from './Onboarding';
import { useCapsuleState, useCapsuleStore } from './useCapsuleStore';
import type { MeasurementControl } from './useMeasurementView';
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
export function useOnboardingFlow(measurementControl: MeasurementControl, now: () => number): OnboardingFlow {
  const { store, uiCommands } = useDesktopPorts();
  const capsule = useCapsuleStore();
  const record = useRecord();
  const { loaded, viewState, onboarding } = useCapsuleState();
  const shown = loaded && viewState.view === 'onboarding';
  const setOnboarding = useCallback((patch: Partial<OnboardingState>) => capsule.dispatch({ type: 'onboarding', patch }), [capsule]);
  const appStart = useRef(now());
  const completing = useRef(false);
  const privacyPending = useRef(false);
  const lastReportedStep = useRef<number | null>(null);

  const shownStep = onboarding.consentShown ? null : onboarding.page;
  useEffect(() => {
    if (!shown) {
      lastReportedStep.current = null;
      return;
    }
    if (shownStep === null || shownStep === lastReportedStep.current) return;
    lastReportedStep.current = shownStep;
    record('onboarding_viewed', { step: (['one', 'two', 'three'] as const)[shownStep] });
  }, [shown, shownStep, record]);

  // Bounded like every wait behind a latch: unanswered counts as failed.
  const writeOnboardingDone = () =>
    store.setSetting('onboarding_done', 'true').then(
      () => {
        setOnboarding({ consentRequired: false, consentShown: false });
        record('onboarding_completed', { durationBucket: durationBucket(now() - appStart.current) });
        capsule.dispatch({ type: 'onboardingFinished' });
        return true;
      },
      () => {
        setOnboarding({ error: onboardingTexts.completeError });
        return false;
      },
    );

  const askComplete = () => {
    const o = capsule.get().onboarding;
    if (completing.current || measurementControl.busyElsewhere()) return;
    if (o.replay) {
      setOnboarding({ replay: false });
      capsule.dispatch({ type: 'onboardingFinished' });
      return;
    }
    const m = measurementControl.current();
    const alreadyOn = m.status?.enabled === true && !m.error && !m.loading;
    if (o.consentRequired && !o.choiceSaved && !alreadyOn) {
      setOnboarding({ consentShown: true });
      return;
    }
    completing.current = true;
    setOnboarding({ busy: true, error: null });
    void writeOnboardingDone().finally(() => {
      completing.current = false;
      setOnboarding({ busy: false });
    });
  };

  const chooseMeasurement = (on: boolean) => {
    const o = capsule.get().onboarding;
    if (completing.current || measurementControl.busyElsewhere() || o.choiceSaved) return;
    if (on && !canChooseMeasurement({ ...measurementControl.current(), hasPort: true })) return;
    completing.current = true;
    measurementControl.claim('consent');
    setOnboarding({ busy: true, error: null, canDefer: false });
    measurementControl
      .setEnabled(on)
      .then((status: MeasurementStatus) => {
        if (status.enabled !== on) throw new Error('measurement choice not confirmed');
      })
      .then(
        () => {
          setOnboarding({ choiceSaved: true });
          return writeOnboardingDone();
        },
        () => {
          setOnboarding({ error: consentTexts.saveError, canDefer: !on });
          measurementControl.choiceIncomplete();
        },
      )
      .finally(() => {
        measurementControl.release();
        completing.current = false;
        setOnboarding({ busy: false });
      });
  };

  const openPrivacy = uiCommands.openPrivacyPolicy
    ? () => {
        if (privacyPending.current) return;
        privacyPending.current = true;
        setOnboarding({ privacyPending: true, privacyError: false });
        uiCommands.openPrivacyPolicy!()
          .then(
            () => undefined,
            () => setOnboarding({ privacyError: true }),
          )
          .finally(() => {
            privacyPending.current = false;
            setOnboarding({ privacyPending: false });
          });
      }
    : undefined;

  const deferConsent = () => {
    capsule.dispatch({ type: 'status', line: consentTexts.deferredStatus });
    capsule.dispatch({ type: 'onboardingFinished' });
  };

  const next = () => capsule.dispatch({ type: 'onboardingNext' });

  return { next, askComplete, chooseMeasurement, openPrivacy, deferConsent };
}
