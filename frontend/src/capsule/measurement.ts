// Usage-measurement state as the settings card and the onboarding show it.
import type { MeasurementStatus } from '../ports/types';
import { deleteAllTexts, measurementTexts } from '../texts';

export interface MeasurementView {
  hasPort: boolean;
  status: MeasurementStatus | null;
  error: string | null;
  loading: boolean;
  busy: boolean;
  deleting: boolean;
}

/** The text before the switch, or null for none. */
export function measurementStateText(m: MeasurementView): string | null {
  if (m.busy) return measurementTexts.changing;
  if (m.error && !m.status) return measurementTexts.unreadable;
  if (m.status?.enabled) return null;
  if (m.loading && !m.status) return measurementTexts.checking;
  if (m.status?.available) return null;
  return measurementTexts.preparing;
}

/** Whether the switch can be pressed: it can always turn measurement off. */
export function measurementSwitchEnabled(m: MeasurementView): boolean {
  if (m.busy || m.deleting || !m.status) return false;
  if (m.status.enabled) return true;
  return m.status.available && !m.error;
}

/** Whether "協力する" can be chosen in the onboarding. */
export const canChooseMeasurement = (m: MeasurementView) => m.hasPort && m.status?.available === true && !m.error && !m.loading;

export const DELETE_SUFFIXES: Record<string, string> = {
  credential_delete_failed: deleteAllTexts.credentialSuffix,
  local_data_deleted_measurement_delete_failed: deleteAllTexts.measurementSuffix,
  local_data_deleted_measurement_and_credential_delete_failed: deleteAllTexts.measurementAndCredentialSuffix,
};

/** A delete-all answer: the local data deleted (with a suffix text) or not. */
export function deleteAllOutcome(error: unknown | null): { deleted: true; suffix: string } | { deleted: false } {
  if (error === null) return { deleted: true, suffix: '' };
  const code = typeof error === 'object' && error !== null ? (error as { code?: unknown }).code : undefined;
  if (typeof code === 'string' && code in DELETE_SUFFIXES) return { deleted: true, suffix: DELETE_SUFFIXES[code]! };
  return { deleted: false };
}

/** What the server holds after a deletion, for the status line. */
export function serverDeletionText(status: MeasurementStatus | null): string {
  if (!status) return deleteAllTexts.serverUnknown;
  switch (status.deletionStatus) {
    case 'pending':
      return measurementTexts.pending(status.pendingDeletionCount);
    case 'complete':
      return measurementTexts.complete;
    case 'expired':
      return measurementTexts.expired;
    default:
      return deleteAllTexts.serverNone;
  }
}

/** The status line after a deletion of the local data. */
export function deletedStatusLine(suffix: string, hasPort: boolean, server: string | null): string {
  return deleteAllTexts.deleted + suffix + (hasPort ? (server ?? deleteAllTexts.checkingServer) : '');
}

export function durationBucket(ms: number): 'under_one_minute' | 'one_to_three_minutes' | 'over_three_minutes' {
  if (ms < 60_000) return 'under_one_minute';
  return ms <= 180_000 ? 'one_to_three_minutes' : 'over_three_minutes';
}
