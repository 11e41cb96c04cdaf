// Deleting everything from the settings card: one exclusive change with the
// measurement consent; on success the page starts over at the onboarding, and
// the measurement status is read again either way for the deletion's line.
import { useStorePort } from '../hooks';
import { PAGE_LIMIT_MS, isNoAnswer, withinLimit } from '../hooks/pageLimit';
import { capsuleTexts, deleteAllTexts } from '../texts';
import type { ViewEvent } from './machine';
import { deleteAllOutcome, deletedStatusLine, serverDeletionText } from './measurement';
import { INITIAL_ONBOARDING, type OnboardingState } from './Onboarding';
import type { MeasurementControl } from './useMeasurementView';
import type { Record } from './useSessionAnalytics';

export interface DeleteAllInputs {
  measurementControl: MeasurementControl;
  record: Record;
  /** Forgets what the page held: pending chimes, the settings. */
  resetPage(): void;
  setOnboarding(patch: Partial<OnboardingState>): void;
  setStatusLine(line: string | null): void;
  dispatch(event: ViewEvent): void;
}

export function useDeleteAll({ measurementControl, record, resetPage, setOnboarding, setStatusLine, dispatch }: DeleteAllInputs) {
  const store = useStorePort();
  return () => {
    if (!measurementControl.claim('delete')) return;
    measurementControl.set({ deleting: true });
    setStatusLine(null);
    withinLimit(store.deleteAll(), PAGE_LIMIT_MS.deleteAll)
      .then(
        () => deleteAllOutcome(null),
        (error: unknown) => (isNoAnswer(error) ? null : deleteAllOutcome(error)),
      )
      .then(async (outcome) => {
        if (outcome === null) {
          // Unanswered: whether anything was deleted is unknown, so the page keeps what it shows.
          setStatusLine(capsuleTexts.noAnswer);
        } else if (!outcome.deleted) {
          record('error_observed', { errorCode: 'local_store_unavailable', surface: 'settings' });
          setStatusLine(deleteAllTexts.failed);
        } else {
          resetPage();
          setOnboarding({ ...INITIAL_ONBOARDING });
          dispatch({ type: 'deletedAll' });
          setStatusLine(deletedStatusLine(outcome.suffix, true, null));
        }
        const status = await measurementControl.reread();
        if (outcome?.deleted) setStatusLine(deletedStatusLine(outcome.suffix, true, serverDeletionText(status)));
      })
      .finally(() => {
        measurementControl.release();
        measurementControl.set({ deleting: false });
      });
  };
}
