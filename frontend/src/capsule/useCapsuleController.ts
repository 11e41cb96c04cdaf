// The capsule window's controller: the hooks that keep the capsule store in
// step with the timer, read and write the settings, play the chimes, steer
// the ambient bed, publish the field state and run the cards' actions. Each
// hook reads and changes the capsule store itself; none is handed another's
// setters, and no hook here uses a name declared below it.
import { useCallback, useRef, useState } from 'react';
import type { SoundEngine } from '../audio/soundEngine';
import { usePresence, usePresencePort, useShellEvent, useTimerSnapshot, useTimerStore, useUiCommands } from '../hooks';
import { effectiveView } from './machine';
import { useCapsuleSettings } from './useCapsuleSettings';
import { useCapsuleState, useCapsuleStore } from './useCapsuleStore';
import { useDeleteAll } from './useDeleteAll';
import { useFieldPublisher } from './useFieldPublisher';
import { useMeasurementView } from './useMeasurementView';
import { useOnboardingFlow } from './useOnboardingFlow';
import { usePillSurface, usePresenceSummary } from './usePresenceSummary';
import { useSessionAnalytics } from './useSessionAnalytics';
import { useAmbientBed, useSoundscape } from './useSoundscape';
import { useTimerFollower } from './useTimerFollower';
import { useVisitActions } from './useVisitActions';

const ignore = () => undefined;

export function useCapsuleController(createEngine: () => SoundEngine, now: () => number) {
  const uiCommands = useUiCommands();
  const presence = usePresencePort();
  const timerStore = useTimerStore();
  const snapshot = useTimerSnapshot();
  const presenceSnapshot = usePresence();
  const capsule = useCapsuleStore();
  const { loaded, viewState, statusLine, onboarding } = useCapsuleState();
  const { view } = viewState;
  const effective = effectiveView(viewState);

  // ----- analytics
  useSessionAnalytics(presenceSnapshot);

  // ----- the sound engine, the settings, the ambient bed and the chimes
  const soundscape = useSoundscape(createEngine);
  const capsuleSettings = useCapsuleSettings(soundscape);
  const { settings, heldRhythm, chosenRhythm, today, current: currentSettings, held, adoptRhythm } = capsuleSettings;
  useAmbientBed(soundscape, loaded, settings, effective, snapshot.state === 'paused');
  const unlockAudio = useCallback(() => soundscape.unlockForGesture(currentSettings()), [soundscape, currentSettings]);
  const visit = useVisitActions({ unlockAudio, heldRhythm: held, adoptRhythm });

  // ----- field state for the overlay (this window's emote and stretch cue in it)
  const fieldPublisher = useFieldPublisher(
    { snapshot, presence: presenceSnapshot, view, strength: settings.strength, companion: settings.companion },
    () => currentSettings().strength === 'normal' && timerStore.get().visit !== 'absent',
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
  useTimerFollower(playChime);

  useShellEvent(uiCommands.onOpenSettings, () => capsule.dispatch({ type: 'openSettings' }));

  const someonePresent = usePresenceSummary(view === 'idle');
  usePillSurface(view);

  // ----- usage measurement (settings card and onboarding)
  const measurementControl = useMeasurementView();

  // ----- onboarding
  const onboardingFlow = useOnboardingFlow(measurementControl, now);

  // ----- the cards' commands
  // One issue report at a time, for the page's life (the card may close meanwhile).
  const [reporting, setReporting] = useState(false);
  const reportRunning = useRef(false);
  const reportIssue = (): Promise<string> | null => {
    if (reportRunning.current) return null;
    if (!uiCommands.reportIssue) return Promise.reject(new Error('report command unavailable'));
    reportRunning.current = true;
    setReporting(true);
    return uiCommands.reportIssue().finally(() => {
      reportRunning.current = false;
      setReporting(false);
    });
  };

  const replayOnboarding = () => visit.endThen(() => capsule.dispatch({ type: 'replayOnboarding' }));

  const commands = {
    openSettings: () => capsule.dispatch({ type: 'openSettings' }),
    closeSettings: () => capsule.dispatch({ type: 'closeSettings' }),
    openFeedback: () => uiCommands.openFeedbackWindow().catch(ignore),
    openHistory: () => uiCommands.openHistoryWindow('capsule_dots').catch(ignore),
    quit: uiCommands.quitApp ? () => uiCommands.quitApp?.() : undefined,
    reportIssue,
    reporting,
    retryConnection: presence.retryConnection ? () => presence.retryConnection!() : undefined,
    shareImage: uiCommands.shareImage,
    replayOnboarding,
  };

  const deleteAll = useDeleteAll(measurementControl, () => {
    soundscape.cancelChimes();
    capsuleSettings.resetAll();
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
    onboarding,
    onboardingFlow,
    visit,
    deleteAll,
    commands,
  };
}
