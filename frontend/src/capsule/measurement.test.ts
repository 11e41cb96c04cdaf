import { describe, expect, it } from 'vitest';
import type { MeasurementStatus } from '../ports/types';
import { deleteAllTexts, measurementTexts } from '../texts';
import {
  canChooseMeasurement,
  deleteAllOutcome,
  deletedStatusLine,
  durationBucket,
  measurementStateText,
  measurementSwitchEnabled,
  serverDeletionText,
  type MeasurementView,
} from './measurement';

const status = (extra: Partial<MeasurementStatus> = {}): MeasurementStatus => ({
  available: true,
  enabled: false,
  deletionStatus: 'none',
  pendingDeletionCount: 0,
  ...extra,
});
const view = (extra: Partial<MeasurementView>): MeasurementView => ({
  hasPort: true,
  status: status(),
  error: null,
  loading: false,
  busy: false,
  deleting: false,
  ...extra,
});

describe('measurement state text and switch', () => {
  it.each([
    ['enabled, unavailable', view({ status: status({ enabled: true, available: false }) }), null, true],
    ['off, available', view({}), null, true],
    ['off, unavailable', view({ status: status({ available: false }) }), measurementTexts.preparing, false],
    ['off with an error', view({ error: 'x' }), null, false],
    ['error, no status', view({ status: null, error: 'x' }), measurementTexts.unreadable, false],
    ['busy', view({ busy: true }), measurementTexts.changing, false],
    ['deleting', view({ deleting: true }), null, false],
    ['no status yet, loading', view({ status: null, loading: true }), measurementTexts.checking, false],
    ['no status', view({ status: null }), measurementTexts.preparing, false],
  ])('%s', (_name, m, text, enabled) => {
    expect(measurementStateText(m)).toBe(text);
    expect(measurementSwitchEnabled(m)).toBe(enabled);
  });

  it('lets the onboarding choose measurement only when available, read and without error', () => {
    expect(canChooseMeasurement(view({}))).toBe(true);
    expect(canChooseMeasurement(view({ status: status({ available: false }) }))).toBe(false);
    expect(canChooseMeasurement(view({ error: 'x' }))).toBe(false);
    expect(canChooseMeasurement(view({ loading: true }))).toBe(false);
    expect(canChooseMeasurement(view({ hasPort: false }))).toBe(false);
  });
});

describe('delete-all outcome', () => {
  it.each([
    [null, { deleted: true, suffix: '' }],
    [{ code: 'credential_delete_failed' }, { deleted: true, suffix: deleteAllTexts.credentialSuffix }],
    [{ code: 'local_data_deleted_measurement_delete_failed' }, { deleted: true, suffix: deleteAllTexts.measurementSuffix }],
    [
      { code: 'local_data_deleted_measurement_and_credential_delete_failed' },
      { deleted: true, suffix: deleteAllTexts.measurementAndCredentialSuffix },
    ],
    [{ code: 'local_delete_in_progress' }, { deleted: false }],
    ['credential_delete_failed', { deleted: false }],
    [new Error('boom'), { deleted: false }],
  ])('%j', (error, outcome) => {
    expect(deleteAllOutcome(error)).toEqual(outcome);
  });

  it.each([
    [null, deleteAllTexts.serverUnknown],
    [status(), deleteAllTexts.serverNone],
    [status({ deletionStatus: 'pending', pendingDeletionCount: 3 }), measurementTexts.pending(3)],
    [status({ deletionStatus: 'complete' }), measurementTexts.complete],
    [status({ deletionStatus: 'expired' }), measurementTexts.expired],
  ])('server text for %j', (s, text) => {
    expect(serverDeletionText(s)).toBe(text);
  });

  it('builds the status line with and without a measurement port, before and after the read', () => {
    const suffix = deleteAllTexts.credentialSuffix;
    expect(deletedStatusLine(suffix, true, null)).toBe(deleteAllTexts.deleted + suffix + deleteAllTexts.checkingServer);
    expect(deletedStatusLine(suffix, true, deleteAllTexts.serverNone)).toBe(deleteAllTexts.deleted + suffix + deleteAllTexts.serverNone);
    expect(deletedStatusLine('', false, deleteAllTexts.serverNone)).toBe(deleteAllTexts.deleted);
  });
});

describe('duration bucket', () => {
  it.each([
    [59_999, 'under_one_minute'],
    [60_000, 'one_to_three_minutes'],
    [180_000, 'one_to_three_minutes'],
    [180_001, 'over_three_minutes'],
  ])('%i ms', (ms, bucket) => {
    expect(durationBucket(ms)).toBe(bucket);
  });
});
