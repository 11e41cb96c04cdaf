// The capsule window: one card at a time for the view the capsule store holds.
import { createSoundEngine, type SoundEngine } from '../audio/soundEngine';
import { ShareAction } from '../share/ShareAction';
import { BreakCard } from './BreakCard';
import { endedLine } from './endedLine';
import { FocusCapsule } from './FocusCapsule';
import { canChooseMeasurement, type MeasurementView } from './measurement';
import { Onboarding, type AvailabilityLine } from './Onboarding';
import { Phrased } from '../phrases';
import { visitRhythm } from './rhythm';
import { SettingsCard } from './SettingsCard';
import { useCapsuleController } from './useCapsuleController';
import { CapsuleStoreProvider } from './useCapsuleStore';
import { WaitingCard } from './WaitingCard';

export interface CapsuleAppProps {
  /** The engine to use instead of a new one (tests). */
  createEngine?: () => SoundEngine;
  /** Wall-clock milliseconds (ended notices, analytics times). */
  now?: () => number;
}

export function CapsuleApp(props: CapsuleAppProps) {
  return (
    <CapsuleStoreProvider>
      <CapsuleCards {...props} />
    </CapsuleStoreProvider>
  );
}

function CapsuleCards({ createEngine = createSoundEngine, now = Date.now }: CapsuleAppProps) {
  const capsule = useCapsuleController(createEngine, now);
  const { view, loaded, statusLine, snapshot, presenceSnapshot, settings, capsuleSettings, rhythm, today, version } = capsule;
  const { someonePresent, fieldPublisher, measurement, onboarding, onboardingFlow, visit, deleteAll, commands } = capsule;
  if (!loaded) return null;

  const rhythmOfVisit = visitRhythm(snapshot, rhythm.held);
  // Recreated for another companion, which resets its state.
  const share = commands.shareImage ? (
    <ShareAction
      key={settings.companion}
      companion={settings.companion}
      shareImage={commands.shareImage}
      onNoRecord={capsuleSettings.refreshToday}
    />
  ) : undefined;
  const measurementView: MeasurementView = { ...measurement, hasPort: true };
  const availability: AvailabilityLine = measurement.loading ? 'loading' : measurement.error ? 'unreadable' : 'unavailable';
  const showStatus = statusLine !== null && (view === 'onboarding' || view === 'idle' || view === 'settings');
  const paused = snapshot.state === 'paused';
  const emotesAllowed = settings.strength === 'normal' && snapshot.visit !== 'absent';

  return (
    <>
      {showStatus ? (
        <p role="status">
          <Phrased text={statusLine} />
        </p>
      ) : null}
      {view === 'onboarding' ? (
        <Onboarding
          state={onboarding}
          deleting={measurement.deleting}
          canChoose={canChooseMeasurement(measurementView)}
          availability={availability}
          measurementError={measurement.error !== null}
          measurementLoading={measurement.loading}
          openPrivacy={onboardingFlow.openPrivacy}
          onNext={onboardingFlow.next}
          onComplete={onboardingFlow.askComplete}
          onChoose={onboardingFlow.chooseMeasurement}
          onRecheck={commands.recheckMeasurement}
          onDefer={onboardingFlow.deferConsent}
        />
      ) : null}
      {view === 'settings' ? (
        <SettingsCard
          settings={settings}
          version={version}
          measurement={measurementView}
          onClose={commands.closeSettings}
          onStrength={capsuleSettings.changeStrength}
          onShowTime={capsuleSettings.changeShowTime}
          onCompanion={capsuleSettings.changeCompanion}
          onAmbientSound={capsuleSettings.changeAmbientSound}
          onAmbientVolume={capsuleSettings.changeAmbientVolume}
          onEndChime={capsuleSettings.changeEndChime}
          onChimeVolume={capsuleSettings.changeChimeVolume}
          onMeasurementSwitch={commands.switchMeasurement}
          onRecheckMeasurement={commands.recheckMeasurement}
          onOpenFeedback={commands.openFeedback}
          onReport={commands.reportIssue}
          reporting={commands.reporting}
          onReplay={commands.replayOnboarding}
          onDeleteAll={deleteAll}
        />
      ) : null}
      {view === 'idle' ? (
        <WaitingCard
          companion={settings.companion}
          sessions={today.sessions}
          minutes={today.minutes}
          rhythm={rhythm.chosen}
          someonePresent={someonePresent}
          share={share}
          onStart={visit.startFocus}
          starting={visit.starting}
          onOpenSettings={commands.openSettings}
          onOpenHistory={commands.openHistory}
          onQuit={commands.quit}
        />
      ) : null}
      {view === 'breakPrompt' ? (
        <BreakCard
          breakMinutes={rhythmOfVisit.breakMinutes}
          sessions={today.sessions}
          ended={endedLine(snapshot)}
          open={rhythmOfVisit.open}
          now={now}
          inviteOffered={settings.endChime === 'none' && !settings.chimeInviteDone}
          emotesDisabled={!emotesAllowed}
          share={share}
          starting={visit.starting}
          onContinue={visit.continueFocus}
          onRest={visit.startBreak}
          onEnd={visit.endVisit}
          onEmote={fieldPublisher.sendEmote}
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
          retryConnection={commands.retryConnection}
          onEnd={visit.endVisit}
          onSplit={visit.splitVisit}
          onTogglePause={visit.togglePause}
          onStrength={capsuleSettings.changeStrength}
          onEmote={fieldPublisher.sendEmote}
        />
      ) : null}
    </>
  );
}
