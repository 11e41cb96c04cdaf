// The capsule window's controller: the hooks that keep the capsule store in
// step with the timer, read and write the settings, play the chimes, steer
// the ambient bed, publish the field state and run the cards' actions. Each
// hook reads and changes the capsule store itself; none is handed another's
// setters, and no hook here uses a name declared below it.
import type { SoundEngine } from '../audio/soundEngine';
import { usePresence, usePresencePort, useShellEvent, useTimerSnapshot, useUiCommands } from '../hooks';
import { ignore } from '../ignore';
import { effectiveView } from './machine';
import { useCapsuleSettings } from './useCapsuleSettings';
import { useCapsuleState, useCapsuleStore } from './useCapsuleStore';
import { useDeleteAll } from './useDeleteAll';
import { useFieldPublisher } from './useFieldPublisher';
import { useMeasurement, useMeasurementView } from './useMeasurement';
import { useOnboardingFlow } from './useOnboardingFlow';
import { usePillSurface, usePresenceSummary } from './usePresenceSummary';
import { useSessionAnalytics } from './useSessionAnalytics';
import { useAmbientBed, useSoundscape } from './useSoundscape';
import { useTimerFollower } from './useTimerFollower';
import { useVisitActions } from './useVisitActions';

export function useCapsuleController(createEngine: () => SoundEngine, now: () => number) {
  const uiCommands = useUiCommands();
  const presence = usePresencePort();
  const snapshot = useTimerSnapshot();
  const presenceSnapshot = usePresence();
  const capsule = useCapsuleStore();
  const { loaded, viewState, statusLine, onboarding, measurement, settings, rhythm, today, version, reporting } = useCapsuleState();
  const { view } = viewState;
  const effective = effectiveView(viewState);

  // ----- analytics
  useSessionAnalytics(presenceSnapshot);

  // ----- the sound engine, the settings, the ambient bed and the chimes
  const soundscape = useSoundscape(createEngine);
  const capsuleSettings = useCapsuleSettings(soundscape);
  useAmbientBed(soundscape, loaded, settings, effective, snapshot.state === 'paused');
  const visit = useVisitActions(soundscape);

  // ----- field state for the overlay (this window's emote and stretch cue in it)
  const fieldPublisher = useFieldPublisher({
    snapshot,
    presence: presenceSnapshot,
    view,
    strength: settings.strength,
    companion: settings.companion,
  });

  // ----- the start-up poll, then every snapshot: view, end notice and stretch cue
  useTimerFollower(soundscape);

  useShellEvent(uiCommands.onOpenSettings, () => capsule.dispatch({ type: 'openSettings' }));

  const someonePresent = usePresenceSummary(view === 'idle');
  usePillSurface(view);

  // ----- usage measurement (settings card and onboarding): read as they show
  useMeasurementView();
  const measurementActions = useMeasurement();

  // ----- onboarding
  const onboardingFlow = useOnboardingFlow(now);

  // ----- the cards' commands
  // One issue report at a time, for the page's life (the card may close meanwhile).
  const reportIssue = (): Promise<string> | null => {
    if (capsule.get().reporting) return null;
    if (!uiCommands.reportIssue) return Promise.reject(new Error('report command unavailable'));
    capsule.dispatch({ type: 'reporting', running: true });
    return uiCommands.reportIssue().finally(() => capsule.dispatch({ type: 'reporting', running: false }));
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
    recheckMeasurement: () => void measurementActions.read(),
    switchMeasurement: measurementActions.switchTo,
  };

  const deleteAll = useDeleteAll(soundscape);

  return {
    view,
    loaded,
    statusLine,
    snapshot,
    presenceSnapshot,
    settings,
    capsuleSettings,
    rhythm,
    today,
    version,
    someonePresent,
    fieldPublisher,
    measurement,
    onboarding,
    onboardingFlow,
    visit,
    deleteAll,
    commands,
  };
}
