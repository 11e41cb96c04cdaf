// Deleting everything from the settings card: one exclusive change with the
// measurement consent; on success pending chimes are cancelled and the page
// starts over at the onboarding with the defaults (the store's `deletedAll`),
// and the measurement status is read again either way for the deletion's line.
import { useStorePort } from '../hooks';
import { isNoAnswer } from '../hooks/pageLimit';
import { capsuleTexts, deleteAllTexts } from '../texts';
import { deleteAllOutcome, deletedStatusLine, serverDeletionText } from './measurement';
import { useCapsuleStore } from './useCapsuleStore';
import { useMeasurement } from './useMeasurement';
import { useRecord } from './useSessionAnalytics';
import type { Soundscape } from './useSoundscape';

export function useDeleteAll(soundscape: Soundscape) {
  const store = useStorePort();
  const capsule = useCapsuleStore();
  const measurement = useMeasurement();
  const record = useRecord();
  const status = (line: string | null) => capsule.dispatch({ type: 'status', line });
  return () => {
    if (!measurement.claim('delete')) return;
    status(null);
    store
      .deleteAll()
      .then(
        () => deleteAllOutcome(null),
        (error: unknown) => (isNoAnswer(error) ? null : deleteAllOutcome(error)),
      )
      .then(async (outcome) => {
        if (outcome === null) {
          // Unanswered: whether anything was deleted is unknown, so the page keeps what it shows.
          status(capsuleTexts.noAnswer);
        } else if (!outcome.deleted) {
          record('error_observed', { errorCode: 'local_store_unavailable', surface: 'settings' });
          status(deleteAllTexts.failed);
        } else {
          soundscape.cancelChimes();
          capsule.dispatch({ type: 'deletedAll' });
          status(deletedStatusLine(outcome.suffix, true, null));
        }
        const reread = await measurement.read();
        if (outcome?.deleted) status(deletedStatusLine(outcome.suffix, true, serverDeletionText(reread)));
      })
      .finally(measurement.release);
  };
}
