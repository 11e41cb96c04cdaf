// The capsule's settings as effects: read once at start with today's numbers
// (then the capsule store counts as loaded), written as they change (a failed
// write is recorded, the value stays), and the rhythm a fresh focus chose,
// written when it differs from the stored one. Today's numbers are read again
// once per focus outcome. The values themselves live in the capsule store.
import { useCallback, useEffect, useRef } from 'react';
import { useTimerStore } from '../hooks';
import { isNoAnswer } from '../hooks/pageLimit';
import { ignore } from '../ignore';
import { useDesktopPorts } from '../ports/context';
import type { CharacterId, Strength, TodayStats } from '../ports/types';
import type { TodayNumbers } from './capsuleStore';
import { effectiveView } from './machine';
import { sameRhythm, type Rhythm } from './rhythm';
import { SETTING_KEYS, readSettings, volumeText, type AmbientSound, type EndChime, type SettingKey, type StoredSettings } from './settings';
import { useCapsuleStore } from './useCapsuleStore';
import { useRecord } from './useSessionAnalytics';
import type { Soundscape } from './useSoundscape';

const todayOf = (stats: Pick<TodayStats, 'completedSessions' | 'focusedMinutes'>): TodayNumbers => ({
  sessions: stats.completedSessions,
  minutes: stats.focusedMinutes,
});

export function useCapsuleSettings(soundscape: Soundscape) {
  const { store, uiCommands } = useDesktopPorts();
  const capsule = useCapsuleStore();
  const record = useRecord();

  const refreshToday = useCallback(() => {
    store.todayStats().then((stats) => capsule.dispatch({ type: 'todayRead', today: todayOf(stats) }), ignore);
  }, [store, capsule]);
  useTodayOnOutcome(refreshToday);

  const writeSetting = useCallback(
    (key: SettingKey, value: string) =>
      store.setSetting(key, value).then(
        () => true,
        () => {
          record('error_observed', { errorCode: 'local_store_unavailable', surface: 'settings' });
          return false;
        },
      ),
    [store, record],
  );

  useEffect(() => {
    let cancelled = false;
    uiCommands.appVersion?.().then((version) => {
      if (!cancelled && typeof version === 'string') capsule.dispatch({ type: 'versionRead', version });
    }, ignore);

    const startupError = () => {
      if (!cancelled) record('error_observed', { errorCode: 'local_store_unavailable', surface: 'startup' });
    };
    // Every read is bounded: an unanswered key counts as a failed one.
    const reads = SETTING_KEYS.map((key) =>
      store.getSetting(key).then(
        (value): [SettingKey, string | null] => [key, value],
        (): [SettingKey, string | null] => {
          startupError();
          return [key, null];
        },
      ),
    );
    // Today's numbers that never come leave zeros on the view, read again at once.
    const unanswered = { completedSessions: 0, focusedMinutes: 0, unanswered: true } as const;
    Promise.all([
      Promise.all(reads),
      store.todayStats().then(
        (t) => t,
        (error: unknown) => (isNoAnswer(error) ? unanswered : null),
      ),
    ]).then(([values, stats]) => {
      if (cancelled) return;
      let onboardingDone = false;
      if (stats) {
        const read = readSettings(Object.fromEntries(values) as StoredSettings);
        capsule.dispatch({ type: 'settingsRead', read, today: todayOf(stats) });
        onboardingDone = read.onboardingDone;
      } else {
        startupError();
      }
      capsule.dispatch({ type: 'loaded', onboardingDone });
      if (stats && 'unanswered' in stats) refreshToday();
    });
    return () => {
      cancelled = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once per mount
  }, []);

  const settings = () => capsule.get().settings;

  const changeStrength = (strength: Strength) => {
    capsule.dispatch({ type: 'settingChanged', key: 'strength', value: strength });
    record('presence_visibility_changed', { mode: strength });
    void writeSetting('strength', strength);
  };

  const changeShowTime = (showTime: boolean) => {
    capsule.dispatch({ type: 'settingChanged', key: 'showTime', value: showTime });
    void writeSetting('show_time', showTime ? 'true' : 'false');
  };

  const changeCompanion = (companion: CharacterId) => {
    capsule.dispatch({ type: 'settingChanged', key: 'companion', value: companion });
    void writeSetting('companion_character', companion);
  };

  const changeAmbientSound = (sound: AmbientSound) => {
    const previous = settings().ambientSound;
    capsule.dispatch({ type: 'settingChanged', key: 'ambientSound', value: sound });
    if (sound === 'silence') {
      if (previous !== 'silence') record('ambient_sound_disabled', { sound: previous });
    } else {
      const eff = effectiveView(capsule.get().viewState);
      if (eff === 'focus' || eff === 'breaking' || eff === 'breakPrompt') soundscape.unlock();
      record('ambient_sound_enabled', { sound });
    }
    void writeSetting('ambient_sound', sound);
  };

  const changeAmbientVolume = (volume: number) => {
    capsule.dispatch({ type: 'settingChanged', key: 'ambientVolume', value: volume });
    const held = settings().ambientVolume;
    soundscape.setVolume(held);
    void writeSetting('ambient_sound_volume', volumeText(held));
  };

  const markChimeInviteDone = () => {
    if (settings().chimeInviteDone) return;
    capsule.dispatch({ type: 'settingChanged', key: 'chimeInviteDone', value: true });
    store.setSetting('end_chime_invite', 'done').catch(ignore);
  };

  const changeEndChime = (chime: EndChime) => {
    const previous = settings().endChime;
    markChimeInviteDone();
    capsule.dispatch({ type: 'settingChanged', key: 'endChime', value: chime });
    if (chime === 'none') {
      soundscape.cancelChimes();
      if (previous !== 'none') record('end_chime_disabled', { sound: previous });
    } else {
      record('end_chime_enabled', { sound: chime });
      soundscape.playChime(chime, 'focus', settings().chimeVolume);
    }
    void writeSetting('end_chime', chime);
  };

  const changeChimeVolume = (volume: number) => {
    capsule.dispatch({ type: 'settingChanged', key: 'chimeVolume', value: volume });
    void writeSetting('end_chime_volume', volumeText(settings().chimeVolume));
  };

  return {
    refreshToday,
    changeStrength,
    changeShowTime,
    changeCompanion,
    changeAmbientSound,
    changeAmbientVolume,
    changeEndChime,
    changeChimeVolume,
    markChimeInviteDone,
  };
}

/**
 * A rhythm a fresh focus chose: it becomes the chosen and held one, and is
 * written unless it is the stored one (after a failed write, none is).
 */
export function useChooseRhythm(): (rhythm: Rhythm) => void {
  const { store } = useDesktopPorts();
  const capsule = useCapsuleStore();
  const record = useRecord();
  return useCallback(
    (rhythm: Rhythm) => {
      capsule.dispatch({ type: 'rhythmChosen', rhythm });
      const { stored } = capsule.get().rhythm;
      if (stored && sameRhythm(rhythm, stored)) return;
      Promise.all([
        store.setSetting('focus_minutes', String(rhythm.focusMinutes)),
        store.setSetting('break_minutes', String(rhythm.breakMinutes)),
        store.setSetting('focus_mode', rhythm.open ? 'open' : 'fixed'),
      ]).then(
        () => capsule.dispatch({ type: 'rhythmStored', rhythm }),
        () => {
          capsule.dispatch({ type: 'rhythmStored', rhythm: null });
          record('error_observed', { errorCode: 'local_store_unavailable', surface: 'settings' });
        },
      );
    },
    [capsule, store, record],
  );
}

/** A visit's outcome changes today's numbers: read them again, once per focus. */
function useTodayOnOutcome(refreshToday: () => void): void {
  const timerStore = useTimerStore();
  const lastFocusSequence = useRef(0);
  const outcomeHandled = useRef(false);
  useEffect(
    () =>
      timerStore.subscribe((s) => {
        if (!s.visit) return;
        const sequence = s.focus_sequence ?? 0;
        if (sequence > lastFocusSequence.current) {
          lastFocusSequence.current = sequence;
          outcomeHandled.current = false;
        }
        if (s.state === 'ended' && s.outcome && !outcomeHandled.current) {
          outcomeHandled.current = true;
          refreshToday();
        }
      }),
    [timerStore, refreshToday],
  );
}
