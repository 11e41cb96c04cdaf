// The capsule's settings: read once at start with today's numbers (then the
// capsule store counts as loaded), written as they change (a failed write is
// recorded, the value stays), and the rhythm last chosen, saved when it
// differs from the stored one. Today's numbers are read again once per focus
// outcome.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTimerStore } from '../hooks';
import { isNoAnswer } from '../hooks/pageLimit';
import { useDesktopPorts } from '../ports/context';
import type { CharacterId, Strength } from '../ports/types';
import { effectiveView } from './machine';
import { DEFAULT_RHYTHM, sameRhythm, type Rhythm } from './rhythm';
import {
  DEFAULT_SETTINGS,
  SETTING_KEYS,
  readSettings,
  volumeText,
  type AmbientSound,
  type EndChime,
  type SettingKey,
  type SettingsValues,
  type StoredSettings,
} from './settings';
import { useCapsuleStore } from './useCapsuleStore';
import { useRecord } from './useSessionAnalytics';
import type { Soundscape } from './useSoundscape';

const ignore = () => undefined;

export function useCapsuleSettings(soundscape: Soundscape) {
  const { store, uiCommands } = useDesktopPorts();
  const capsule = useCapsuleStore();
  const record = useRecord();
  const [settings, setSettings] = useState<SettingsValues>(DEFAULT_SETTINGS);
  const [chosenRhythm, setChosenRhythm] = useState<Rhythm>(DEFAULT_RHYTHM);
  const [heldRhythm, setHeldRhythm] = useState<Rhythm>(DEFAULT_RHYTHM);
  const storedRhythm = useRef<Rhythm | null>(DEFAULT_RHYTHM);
  const [today, setToday] = useState({ sessions: 0, minutes: 0 });
  const [version, setVersion] = useState<string | null>(null);
  // Handlers read the settings as last set, before a render shows them.
  const settingsRef = useRef(settings);
  // and the held rhythm as last shown.
  const heldRef = useRef(heldRhythm);
  heldRef.current = heldRhythm;

  const refreshToday = useCallback(() => {
    store.todayStats().then((stats) => setToday({ sessions: stats.completedSessions, minutes: stats.focusedMinutes }), ignore);
  }, [store]);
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
    uiCommands.appVersion?.().then((v) => {
      if (!cancelled && typeof v === 'string') setVersion(v);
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
        setSettings(read.values);
        setChosenRhythm(read.rhythm);
        setHeldRhythm(read.rhythm);
        storedRhythm.current = read.rhythm;
        setToday({ sessions: stats.completedSessions, minutes: stats.focusedMinutes });
        settingsRef.current = read.values;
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

  const saveRhythm = useCallback(
    (rhythm: Rhythm) => {
      if (storedRhythm.current && sameRhythm(rhythm, storedRhythm.current)) return;
      Promise.all([
        store.setSetting('focus_minutes', String(rhythm.focusMinutes)),
        store.setSetting('break_minutes', String(rhythm.breakMinutes)),
        store.setSetting('focus_mode', rhythm.open ? 'open' : 'fixed'),
      ]).then(
        () => {
          storedRhythm.current = rhythm;
        },
        () => {
          storedRhythm.current = null;
          record('error_observed', { errorCode: 'local_store_unavailable', surface: 'settings' });
        },
      );
    },
    [store, record],
  );

  const update = (patch: Partial<SettingsValues>) => {
    settingsRef.current = { ...settingsRef.current, ...patch };
    setSettings((s) => ({ ...s, ...patch }));
  };

  const changeStrength = (strength: Strength) => {
    update({ strength });
    record('presence_visibility_changed', { mode: strength });
    void writeSetting('strength', strength);
  };

  const changeShowTime = (showTime: boolean) => {
    update({ showTime });
    void writeSetting('show_time', showTime ? 'true' : 'false');
  };

  const changeCompanion = (companion: CharacterId) => {
    update({ companion });
    void writeSetting('companion_character', companion);
  };

  const changeAmbientSound = (sound: AmbientSound) => {
    const previous = settingsRef.current.ambientSound;
    update({ ambientSound: sound });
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
    const clamped = Math.min(1, Math.max(0, volume));
    update({ ambientVolume: clamped });
    soundscape.setVolume(clamped);
    void writeSetting('ambient_sound_volume', volumeText(clamped));
  };

  const markChimeInviteDone = () => {
    if (settingsRef.current.chimeInviteDone) return;
    update({ chimeInviteDone: true });
    store.setSetting('end_chime_invite', 'done').catch(ignore);
  };

  const changeEndChime = (chime: EndChime) => {
    const previous = settingsRef.current.endChime;
    markChimeInviteDone();
    update({ endChime: chime });
    if (chime === 'none') {
      soundscape.cancelChimes();
      if (previous !== 'none') record('end_chime_disabled', { sound: previous });
    } else {
      record('end_chime_enabled', { sound: chime });
      soundscape.playChime(chime, 'focus', settingsRef.current.chimeVolume);
    }
    void writeSetting('end_chime', chime);
  };

  const changeChimeVolume = (volume: number) => {
    const clamped = Math.min(1, Math.max(0, volume));
    update({ chimeVolume: clamped });
    void writeSetting('end_chime_volume', volumeText(clamped));
  };

  const adoptRhythm = useCallback(
    (rhythm: Rhythm) => {
      setChosenRhythm(rhythm);
      setHeldRhythm(rhythm);
      saveRhythm(rhythm);
    },
    [saveRhythm],
  );
  const current = useCallback(() => settingsRef.current, []);
  const held = useCallback(() => heldRef.current, []);

  /** Back to the defaults after everything was deleted. */
  const resetAll = () => {
    update({ ...DEFAULT_SETTINGS });
    setChosenRhythm(DEFAULT_RHYTHM);
    setHeldRhythm(DEFAULT_RHYTHM);
    storedRhythm.current = DEFAULT_RHYTHM;
    setToday({ sessions: 0, minutes: 0 });
  };

  return {
    settings,
    current,
    chosenRhythm,
    heldRhythm,
    held,
    today,
    version,
    refreshToday,
    adoptRhythm,
    resetAll,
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
