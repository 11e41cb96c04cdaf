// The capsule window's application: reads the settings, keeps the view machine
// in step with the timer snapshots, turns the cards' actions into port calls,
// plays the end chimes, steers the ambient bed and publishes the field state.
import { useCallback, useReducer, useRef, useState } from 'react';
import { createSoundEngine, type SoundEngine } from '../audio/soundEngine';
import { usePresence, useShellEvent, useTimerSnapshot } from '../hooks';
import { useDesktopPorts } from '../ports/context';
import { BreakCard } from './BreakCard';
import { FocusCapsule } from './FocusCapsule';
import {
  INITIAL_VIEW_STATE,
  effectiveView,
  viewReducer,
} from './machine';
import { DEFAULT_RHYTHM, visitRhythm } from './rhythm';
import {
  canChooseMeasurement,
  type MeasurementView,
} from './measurement';
import { useFieldPublisher } from './useFieldPublisher';
import { usePillSurface, usePresenceSummary } from './usePresenceSummary';
import { useTimerFollower } from './useTimerFollower';
import { useDeleteAll } from './useDeleteAll';
import { useBrowserVisit } from './useBrowserVisit';
import { useVisitActions, type CapsuleLatest } from './useVisitActions';
import { useCapsuleSettings } from './useCapsuleSettings';
import { useOnboardingFlow } from './useOnboardingFlow';
import { useSessionAnalytics } from './useSessionAnalytics';
import { useAmbientBed, useSoundscape } from './useSoundscape';
import { useMeasurementView } from './useMeasurementView';
import { Onboarding, type AvailabilityLine } from './Onboarding';
import { SettingsCard } from './SettingsCard';
import { WaitingCard } from './WaitingCard';
import { ShareAction } from '../share/ShareAction';


export interface CapsuleAppProps {
  /** The engine to use instead of a new one (tests). */
  createEngine?: () => SoundEngine;
  /** Wall-clock milliseconds (ended notices, analytics times). */
  now?: () => number;
}

const ignore = () => undefined;

export function CapsuleApp({ createEngine = createSoundEngine, now = Date.now }: CapsuleAppProps) {
  const ports = useDesktopPorts();
  const { presence, store, uiCommands } = ports;
  const snapshot = useTimerSnapshot();
  const presenceSnapshot = usePresence();

  const [viewState, dispatch] = useReducer(viewReducer, INITIAL_VIEW_STATE);
  const { view } = viewState;
  const effective = effectiveView(viewState);
  const [statusLine, setStatusLine] = useState<string | null>(null);

  // Handlers read the latest values through this ref; they stay stable.
  const latest = useRef<CapsuleLatest>({ viewState, snapshot, presenceSnapshot, heldRhythm: DEFAULT_RHYTHM });

  // ----- analytics
  const browserPath = snapshot.visit == null;
  const session = useSessionAnalytics({
    presence: presenceSnapshot,
    browserFocus: browserPath && effective === 'focus',
    refreshToday: () => capsuleSettings.refreshToday(),
    now,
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
  latest.current = { viewState, snapshot, presenceSnapshot, heldRhythm };
  useAmbientBed(soundscape, loaded, settings, effective, snapshot.state === 'paused');
  const unlockAudio = useCallback(() => soundscape.unlockForGesture(currentSettings()), [soundscape, currentSettings]);
  const visit = useVisitActions({ latest, session, unlockAudio, adoptRhythm, dispatch, now });
  const { setEndedNotice } = visit;

  // ----- field state for the overlay (this window's emote and stretch cue in it)
  const fieldPublisher = useFieldPublisher(
    { snapshot, presence: presenceSnapshot, view, strength: settings.strength, companion: settings.companion },
    () => currentSettings().strength === 'normal' && latest.current.snapshot.visit !== 'absent',
  );

  const playChime = useCallback((kind: 'focus' | 'break', cueSequence: number) => {
    const { endChime, chimeVolume } = currentSettings();
    soundscape.playChime(endChime, kind, chimeVolume);
    if (kind === 'focus') fieldPublisher.cueStretch(cueSequence);
  }, [soundscape, fieldPublisher, currentSettings]);

  // ----- the start-up poll, then every snapshot: view and end notice
  const follower = useTimerFollower({ isLoaded, session, playChime, dispatch });

  useShellEvent(uiCommands.onOpenSettings, () => dispatch({ type: 'openSettings' }));

  const someonePresent = usePresenceSummary(view === 'idle');
  usePillSurface(view);

  // ----- the in-browser timer's own ends and the presence state it reports
  useBrowserVisit({ loaded, snapshot, effective, latestView: () => latest.current.viewState, session, playChime, setStatusLine, setEndedNotice, dispatch, now });
  const paused = snapshot.state === 'paused';

  const emotesAllowed = settings.strength === 'normal' && snapshot.visit !== 'absent';
  const sendEmote = fieldPublisher.sendEmote;

  // ----- usage measurement (settings card and onboarding)
  const measurementControl = useMeasurementView(loaded, view);

  // ----- onboarding
  const { onboarding, setOnboarding, askComplete, chooseMeasurement, openPrivacy, deferConsent } = useOnboardingFlow({
    shown: loaded && view === 'onboarding',
    measurementControl,
    record,
    dispatch,
    setStatusLine,
    now,
  });

  // ----- settings card actions
  const replayOnboarding = () =>
    visit.endThen(() => {
      setOnboarding({ page: 0, replay: true, consentShown: false, error: null });
      dispatch({ type: 'replayOnboarding' });
    });

  const reportIssue = () =>
    uiCommands.reportIssue ? uiCommands.reportIssue() : Promise.reject(new Error('report command unavailable'));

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

  if (!loaded) return null;

  const rhythmOfVisit = visitRhythm(snapshot, heldRhythm);
  // Recreated for another companion, which resets its state.
  const share = uiCommands.shareImage ? (
    <ShareAction
      key={settings.companion}
      companion={settings.companion}
      store={store}
      shareImage={uiCommands.shareImage}
      onNoRecord={capsuleSettings.refreshToday}
    />
  ) : undefined;
  const { measure } = measurementControl;
  const measurementView: MeasurementView = { ...measure, hasPort: true };
  const availability: AvailabilityLine = measure.loading ? 'loading' : measure.error ? 'unreadable' : 'unavailable';
  const showStatus = statusLine !== null && (view === 'onboarding' || view === 'idle' || view === 'settings');

  return (
    <>
      {showStatus ? <p role="status">{statusLine}</p> : null}
      {view === 'onboarding' ? (
        <Onboarding
          state={onboarding}
          deleting={measure.deleting}
          canChoose={canChooseMeasurement(measurementView)}
          availability={availability}
          measurementError={measure.error !== null}
          measurementLoading={measure.loading}
          openPrivacy={openPrivacy}
          onNext={() => setOnboarding({ page: Math.min(2, onboarding.page + 1) as 0 | 1 | 2 })}
          onComplete={askComplete}
          onChoose={chooseMeasurement}
          onRecheck={measurementControl.read}
          onDefer={deferConsent}
        />
      ) : null}
      {view === 'settings' ? (
        <SettingsCard
          settings={settings}
          version={capsuleSettings.version}
          measurement={measurementView}
          onClose={() => dispatch({ type: 'closeSettings' })}
          onStrength={capsuleSettings.changeStrength}
          onShowTime={capsuleSettings.changeShowTime}
          onCompanion={capsuleSettings.changeCompanion}
          onAmbientSound={capsuleSettings.changeAmbientSound}
          onAmbientVolume={capsuleSettings.changeAmbientVolume}
          onEndChime={capsuleSettings.changeEndChime}
          onChimeVolume={capsuleSettings.changeChimeVolume}
          onMeasurementSwitch={measurementControl.switchTo}
          onRecheckMeasurement={measurementControl.read}
          onOpenFeedback={() => uiCommands.openFeedbackWindow().catch(ignore)}
          onReport={reportIssue}
          onReplay={replayOnboarding}
          onDeleteAll={deleteAll}
        />
      ) : null}
      {view === 'idle' ? (
        <WaitingCard
          companion={settings.companion}
          sessions={today.sessions}
          minutes={today.minutes}
          rhythm={chosenRhythm}
          someonePresent={someonePresent}
          share={share}
          onStart={(rhythm) => visit.requestStart('fresh', rhythm)}
          onOpenSettings={() => dispatch({ type: 'openSettings' })}
          onOpenHistory={() => uiCommands.openHistoryWindow('capsule_dots').catch(ignore)}
          onQuit={uiCommands.quitApp ? () => uiCommands.quitApp?.() : undefined}
        />
      ) : null}
      {view === 'breakPrompt' ? (
        <BreakCard
          breakMinutes={rhythmOfVisit.breakMinutes}
          sessions={today.sessions}
          ended={visit.endedLine(snapshot)}
          open={rhythmOfVisit.open}
          now={now}
          inviteOffered={settings.endChime === 'none' && !settings.chimeInviteDone}
          emotesDisabled={!emotesAllowed}
          share={share}
          onContinue={() => visit.requestStart('continue')}
          onRest={() => visit.requestStart('break')}
          onEnd={visit.endVisit}
          onEmote={sendEmote}
          onChimeInvite={() => capsuleSettings.changeEndChime('wood')}
          onChimeInviteClose={capsuleSettings.markChimeInviteDone}
        />
      ) : null}
      {view === 'focus' || view === 'breaking' ? (
        <FocusCapsule
          breakMode={view === 'breaking'}
          focused={snapshot.focused}
          remaining={snapshot.remaining}
          paused={paused}
          open={rhythmOfVisit.open}
          showTime={settings.showTime}
          strength={settings.strength}
          presence={presenceSnapshot}
          retryConnection={presence.retryConnection ? () => presence.retryConnection!() : undefined}
          onEnd={visit.endVisit}
          onSplit={visit.splitVisit}
          onTogglePause={visit.togglePause}
          onStrength={capsuleSettings.changeStrength}
          onEmote={sendEmote}
        />
      ) : null}
    </>
  );
}
