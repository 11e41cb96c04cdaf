// The capsule window's controller: the view machine and the hooks that keep
// it in step with the timer, read and write the settings, play the chimes,
// steer the ambient bed, publish the field state and run the cards' actions.
import { useCallback, useReducer, useRef, useState } from 'react';
import type { SoundEngine } from '../audio/soundEngine';
import { usePresence, usePresencePort, useShellEvent, useTimerSnapshot, useUiCommands } from '../hooks';
import { PAGE_LIMIT_MS, withinLimit } from '../hooks/pageLimit';
import { capsuleTexts } from '../texts';
import { INITIAL_VIEW_STATE, effectiveView, viewReducer } from './machine';
import { DEFAULT_RHYTHM } from './rhythm';
import { useCapsuleSettings } from './useCapsuleSettings';
import { useDeleteAll } from './useDeleteAll';
import { useFieldPublisher } from './useFieldPublisher';
import { useMeasurementView } from './useMeasurementView';
import { useOnboardingFlow } from './useOnboardingFlow';
import { usePillSurface, usePresenceSummary } from './usePresenceSummary';
import { useSessionAnalytics } from './useSessionAnalytics';
import { useAmbientBed, useSoundscape } from './useSoundscape';
import { useTimerFollower } from './useTimerFollower';
import { useVisitActions, type CapsuleLatest } from './useVisitActions';

const ignore = () => undefined;

export function useCapsuleController(createEngine: () => SoundEngine, now: () => number) {
  const uiCommands = useUiCommands();
  const presence = usePresencePort();
  const snapshot = useTimerSnapshot();
  const presenceSnapshot = usePresence();

  const [viewState, dispatch] = useReducer(viewReducer, INITIAL_VIEW_STATE);
  const { view } = viewState;
  const effective = effectiveView(viewState);
  const [statusLine, setStatusLine] = useState<string | null>(null);

  // Handlers read the latest values through this ref; they stay stable.
  const latest = useRef<CapsuleLatest>({ viewState, snapshot, heldRhythm: DEFAULT_RHYTHM });

  // ----- analytics
  const session = useSessionAnalytics({
    presence: presenceSnapshot,
    refreshToday: () => capsuleSettings.refreshToday(),
  });
  const { record } = session;

  // ----- the sound engine, the settings, the ambient bed and the chimes
  const soundscape = useSoundscape(createEngine);
  const capsuleSettings = useCapsuleSettings({
    record,
    soundscape,
    effectiveNow: () => effectiveView(latest.current.viewState),
    onLoaded: (onboardingDone: boolean) => {
      if (onboardingDone) setOnboarding({ consentRequired: false });
      dispatch({ type: 'loaded', onboardingDone });
      follower.showHeld();
    },
  });
  const { loaded, settings, heldRhythm, chosenRhythm, today, current: currentSettings, isLoaded, adoptRhythm } = capsuleSettings;
  latest.current = { viewState, snapshot, heldRhythm };
  useAmbientBed(soundscape, loaded, settings, effective, snapshot.state === 'paused');
  const unlockAudio = useCallback(() => soundscape.unlockForGesture(currentSettings()), [soundscape, currentSettings]);
  const visit = useVisitActions({ latest, session, unlockAudio, adoptRhythm, dispatch, setStatusLine });

  // ----- field state for the overlay (this window's emote and stretch cue in it)
  const fieldPublisher = useFieldPublisher(
    { snapshot, presence: presenceSnapshot, view, strength: settings.strength, companion: settings.companion },
    () => currentSettings().strength === 'normal' && latest.current.snapshot.visit !== 'absent',
  );

  const playChime = useCallback(
    (kind: 'focus' | 'break', cueSequence: number) => {
      const { endChime, chimeVolume } = currentSettings();
      soundscape.playChime(endChime, kind, chimeVolume);
      if (kind === 'focus') fieldPublisher.cueStretch(cueSequence);
    },
    [soundscape, fieldPublisher, currentSettings],
  );

  // ----- the start-up poll, then every snapshot: view and end notice
  const follower = useTimerFollower({ isLoaded, session, playChime, dispatch, setStatusLine });

  useShellEvent(uiCommands.onOpenSettings, () => dispatch({ type: 'openSettings' }));

  const someonePresent = usePresenceSummary(view === 'idle');
  usePillSurface(view);

  // ----- usage measurement (settings card and onboarding)
  const measurementControl = useMeasurementView(loaded, view, () => setStatusLine(capsuleTexts.noAnswer));

  // ----- onboarding
  const { onboarding, setOnboarding, askComplete, chooseMeasurement, openPrivacy, deferConsent } = useOnboardingFlow({
    shown: loaded && view === 'onboarding',
    measurementControl,
    record,
    dispatch,
    setStatusLine,
    now,
  });

  // ----- the cards' commands
  // One issue report at a time, for the page's life (the card may close meanwhile).
  const [reporting, setReporting] = useState(false);
  const reportRunning = useRef(false);
  const reportIssue = (): Promise<string> | null => {
    if (reportRunning.current) return null;
    if (!uiCommands.reportIssue) return Promise.reject(new Error('report command unavailable'));
    reportRunning.current = true;
    setReporting(true);
    return withinLimit(uiCommands.reportIssue(), PAGE_LIMIT_MS.report).finally(() => {
      reportRunning.current = false;
      setReporting(false);
    });
  };

  const replayOnboarding = () =>
    visit.endThen(() => {
      setOnboarding({ page: 0, replay: true, consentShown: false, error: null });
      dispatch({ type: 'replayOnboarding' });
    });

  const commands = {
    openSettings: () => dispatch({ type: 'openSettings' }),
    closeSettings: () => dispatch({ type: 'closeSettings' }),
    openFeedback: () => uiCommands.openFeedbackWindow().catch(ignore),
    openHistory: () => uiCommands.openHistoryWindow('capsule_dots').catch(ignore),
    quit: uiCommands.quitApp ? () => uiCommands.quitApp?.() : undefined,
    reportIssue,
    reporting,
    retryConnection: presence.retryConnection ? () => presence.retryConnection!() : undefined,
    shareImage: uiCommands.shareImage,
    replayOnboarding,
  };

  const deleteAll = useDeleteAll({
    measurementControl,
    record,
    resetPage: () => {
      soundscape.cancelChimes();
      capsuleSettings.resetAll();
    },
    setOnboarding,
    setStatusLine,
    dispatch,
  });

  return {
    view,
    loaded,
    statusLine,
    snapshot,
    presenceSnapshot,
    settings,
    capsuleSettings,
    heldRhythm,
    chosenRhythm,
    today,
    someonePresent,
    fieldPublisher,
    measurementControl,
    onboardingFlow: { onboarding, setOnboarding, askComplete, chooseMeasurement, openPrivacy, deferConsent },
    visit,
    deleteAll,
    commands,
  };
}
