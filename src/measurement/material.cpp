/*
 * Prepares what the sender transmits and settles the outcome in the local stores. Registration and
 * upload material are built from the consent state in the protected store and the snapshots
 * waiting in SQLite; a sent row is then either acknowledged, which deletes it, or quarantined,
 * which keeps it but holds it back. These calls start from refresh, directly or through
 * current_interval, so leftover withdrawals and expired rows are dealt with first. Withdrawal is
 * the exception: it sets protected_dirty_ before anything else, clears the protected store, then
 * the tables, and can be resumed by a later refresh.
 */
#include "measurement/measurement.hpp"

namespace measurement {
namespace {

using base::sqlite::Transaction;

base::Err<MeasurementError> store_failure() { return fail(codes::kStoreUnavailable); }

// An interval without a sending secret or an entry never matches; the checks also come before the
// dereferences.
bool same_credentials(const ActiveInterval& a, const credentials::SendingCredentials& c) {
  return a.measurement_id == c.measurement_id && a.sending_secret && *a.sending_secret == c.sending_secret &&
         a.consent_version == c.consent_version && a.entry && *a.entry == c.entry && a.started_at == c.started_at &&
         a.expires_at == c.expires_at;
}

// Quarantine matches on revision and event id as well as the day, so it holds back one exact
// snapshot: a later one for the same day can be sent again. The text ends in LIMIT, and the users
// append the number.
constexpr const char* kUploadable =
    " FROM measurement_payload_outbox o WHERE NOT EXISTS (SELECT 1 FROM measurement_quarantine q WHERE "
    "q.day_key=o.day_key AND q.revision=o.revision AND q.event_id=o.event_id) ORDER BY o.deadline,o.day_key LIMIT ";

// Shares its order with the batch query, so the snapshot that takes the pending losses is also the
// first one considered for upload.
const std::string& earliest_sql() {
  static const std::string sql = std::string("SELECT o.day_key,o.payload,o.deadline") + kUploadable + "1";
  return sql;
}
const std::string& batch_sql() {
  static const std::string sql = std::string("SELECT o.day_key,o.payload") + kUploadable + "20";
  return sql;
}

// Binds day key, measurement id, revision and event id of a sent row.
template <class S>
bool bind_row(S& s, const daily::PendingSnapshot& row) {
  // The parameter numbers must stay in step with the statements in acknowledge and quarantine. The
  // revision is capped at kCountMax before the cast to a signed column value.
  return s.bind(1, std::string_view(row.day_key)).ok() &&
         s.bind(2, std::string_view(row.snapshot.measurement_id)).ok() &&
         s.bind(3, static_cast<std::int64_t>(std::min(row.snapshot.revision, kCountMax))).ok() &&
         s.bind(4, std::string_view(row.snapshot.event_id)).ok();
}

}  // namespace

// An empty result means there is nothing to register at this moment: no active interval,
// measurement unavailable, no entry, or a clock earlier than the start. Errors are kept for
// stores, randomness and time conversion that failed.
Result<std::optional<transport::RegistrationMaterial>> Measurement::registration_material(std::int64_t now) {
  using None = std::optional<transport::RegistrationMaterial>;
  auto state = refresh(now);
  if (!state) return fail(state.error());
  auto& active = state->active;
  if (!active || !available_ || !active->entry || now < active->started_at) return None{};
  // The sending secret is made on first need and saved before it is handed out, so later calls
  // find the same one instead of making another.
  if (!active->sending_secret) {
    auto secret = credentials::random_sending_secret(*random_);
    if (!secret) return fail(secret.error());
    active->sending_secret = std::move(secret).value();
    if (auto r = save(state.value()); !r) return fail(r.error());
  }
  credentials::SendingCredentials creds{active->measurement_id,          active->consent_version, *active->entry,
                                        active->sending_secret->clone(), active->started_at,      active->expires_at};
  // The keychain must hold exactly what will be used.
  auto reread = load_protected();
  // An interval that disappeared or differs in any compared field gives an error here, not an
  // empty result, because the credentials just built cannot be relied on.
  if (!reread) return fail(reread.error());
  if (!reread->active || !same_credentials(*reread->active, creds)) return fail(codes::kProtectedStoreUnavailable);

  auto started = daily::utc(active->started_at);
  if (!started) return fail(started.error());
  auto expires = daily::utc(active->expires_at);
  if (!expires) return fail(expires.error());
  transport::RegistrationBody body;
  body.schema_version = 1;
  body.registration.measurement_id = active->measurement_id;
  body.registration.subject = {std::move(started).value(), std::move(expires).value(), active->entry->build.app_version,
                               active->entry->build.os_family, active->entry->origin};
  body.registration.channel = active->entry->channel;
  body.consent_version = active->consent_version;
  // The verifier is computed from the interval's own secret, not from the sending secret carried
  // in the credentials. The same kind of secret is kept with a pending deletion.
  body.deletion_verifier = transport::verifier("delete", active->measurement_id, active->secret.view());
  return None{transport::RegistrationMaterial{std::move(creds), std::move(body)}};
}

// Works in a fixed order: registration material, time check, losses folded into a snapshot, batch
// read, credentials checked again. An empty result at any stage means no upload now.
Result<std::optional<transport::UploadMaterial>> Measurement::upload_material(std::int64_t now) {
  using None = std::optional<transport::UploadMaterial>;
  auto reg = registration_material(now);
  if (!reg) return fail(reg.error());
  if (!reg.value()) return None{};
  auto state = refresh(now);
  if (!state) return fail(state.error());
  const auto& active = state->active;
  if (!active || !available_ || !active->entry) return None{};
  // The drop count is 0 because no operation is lost by a refused upload; a clock that went
  // backwards is still recorded as a loss.
  auto accepted = accept_time(*active, now, 0);
  if (!accepted) return fail(accepted.error());
  if (!accepted.value()) return None{};

  // Quality flush: pending losses go into the earliest waiting snapshot.
  {
    // The snapshot and the quality row change in one transaction, so losses cannot be committed in
    // one place without the other.
    auto tx = Transaction::begin(db_);
    if (!tx.ok()) return store_failure();
    std::optional<std::pair<std::int64_t, bool>> quality;
    {
      auto s = db_.cached("SELECT dropped,incomplete FROM measurement_quality WHERE measurement_id=?1");
      if (!s.ok() || !s->bind(1, std::string_view(active->measurement_id)).ok()) return store_failure();
      auto row = s->step();
      if (!row.ok()) return store_failure();
      if (row.value()) quality.emplace(s->column_int64(0), s->column_int64(1) != 0);
    }
    if (quality) {
      std::optional<std::tuple<std::string, std::string, std::int64_t>> earliest;
      {
        // The block ends this read before put_snapshot writes to the outbox.
        auto s = db_.cached(earliest_sql());
        if (!s.ok()) return store_failure();
        auto row = s->step();
        if (!row.ok()) return store_failure();
        if (row.value())
          earliest.emplace(s->column_text(0).value_or(""), s->column_text(1).value_or(""), s->column_int64(2));
      }
      if (earliest) {
        auto snapshot = daily::decode_snapshot(std::get<1>(*earliest));
        if (!snapshot) return fail(snapshot.error());
        // accept_time has just made sure a quality row exists, so finding one does not mean there
        // is a loss. With dropped 0 and incomplete 0 the snapshot is left alone; with dropped 0
        // and incomplete 1 it is rewritten unless it is already marked incomplete; with dropped 3
        // it is rewritten in either case.
        const bool nothing_new = quality->first == 0 && (!quality->second || snapshot->quality.incomplete);
        if (!nothing_new) {
          if (auto r = daily::apply_quality(db_, snapshot.value()); !r) return fail(r.error());
          if (auto r =
                  daily::put_snapshot(db_, *random_, std::get<0>(*earliest), snapshot.value(), std::get<2>(*earliest));
              !r) {
            return fail(r.error());
          }
        }
      }
    }
    if (!tx->commit().ok()) return store_failure();
  }

  std::vector<daily::PendingSnapshot> rows;
  {
    auto s = db_.cached(batch_sql());
    if (!s.ok()) return store_failure();
    // The size starts at 2 and a payload after the first costs one more than its length: payloads
    // of 100 and 50 bytes give 102, then 153.
    std::size_t body = 2;
    while (rows.size() < kMaxUploadRows) {
      auto row = s->step();
      if (!row.ok()) return store_failure();
      if (!row.value()) break;
      std::string payload = s->column_text(1).value_or("");
      const std::size_t added = payload.size() + (rows.empty() ? 0 : 1);
      // Stops at the first payload that does not fit instead of looking for a smaller one, which
      // keeps the batch in deadline order.
      if (body + added > kMaxUploadBody) break;
      auto snapshot = daily::decode_snapshot(payload);
      if (!snapshot) return fail(snapshot.error());
      body += added;
      rows.push_back({s->column_text(0).value_or(""), std::move(snapshot).value()});
    }
  }
  if (rows.empty()) return None{};
  // The credentials were taken before the batch was read, so they are compared with the stored
  // state once more; if consent changed, the rows are not handed out.
  auto current = sending_credentials_current(reg.value()->credentials, now);
  if (!current) return fail(current.error());
  if (!current.value()) return None{};
  return None{transport::UploadMaterial{std::move(*reg.value()), std::move(rows)}};
}

Result<bool> Measurement::sending_credentials_current(const credentials::SendingCredentials& creds, std::int64_t now) {
  auto state = refresh(now);
  if (!state) return fail(state.error());
  const auto& active = state->active;
  return available_ && active && now >= active->started_at && same_credentials(*active, creds);
}

// Deletes the exact snapshot that was sent. If a newer revision replaced it during the upload,
// nothing matches, the newer row stays waiting and the result is false. A row from another
// interval also gives false.
Result<bool> Measurement::acknowledge(const daily::PendingSnapshot& row, std::int64_t now) {
  auto current = current_interval(now);
  if (!current) return fail(current.error());
  if (!current.value() || *current.value() != row.snapshot.measurement_id) return false;
  auto tx = Transaction::begin(db_);
  if (!tx.ok()) return store_failure();
  std::int64_t removed = 0;
  {
    auto s = db_.cached(
        "DELETE FROM measurement_payload_outbox WHERE day_key=?1 AND measurement_id=?2 AND revision=?3 AND "
        "event_id=?4");
    if (!s.ok() || !bind_row(s.value(), row) || !s->run().ok()) return store_failure();
    // Must be read before the next DELETE, which would replace the count.
    removed = db_.changes();
  }
  {
    auto s = db_.cached(
        "DELETE FROM measurement_quarantine WHERE day_key=?1 AND measurement_id=?2 AND revision=?3 AND event_id=?4");
    if (!s.ok() || !bind_row(s.value(), row) || !s->run().ok()) return store_failure();
  }
  if (!tx->commit().ok()) return store_failure();
  return removed > 0;
}

// The row stays in the outbox and is skipped by the uploadable query from then on. False means the
// snapshot was already replaced or removed, or belongs to another interval.
Result<bool> Measurement::quarantine(const daily::PendingSnapshot& row, std::int64_t now) {
  auto current = current_interval(now);
  if (!current) return fail(current.error());
  if (!current.value() || *current.value() != row.snapshot.measurement_id) return false;
  auto tx = Transaction::begin(db_);
  if (!tx.ok()) return store_failure();
  std::int64_t copied = 0;
  {
    // Copying from the outbox rather than from the argument makes a replaced snapshot copy
    // nothing. The conflict branch leaves measurement_id alone, since refresh has just deleted
    // quarantine rows of other ids.
    auto s = db_.cached(
        "INSERT INTO measurement_quarantine SELECT day_key,measurement_id,revision,event_id,deadline FROM "
        "measurement_payload_outbox WHERE day_key=?1 AND measurement_id=?2 AND revision=?3 AND event_id=?4 ON "
        "CONFLICT(day_key) DO UPDATE SET revision=excluded.revision,event_id=excluded.event_id,deadline=excluded."
        "deadline");
    if (!s.ok() || !bind_row(s.value(), row) || !s->run().ok()) return store_failure();
    copied = db_.changes();
  }
  // A held back snapshot counts as a loss with no dropped operations, committed together with the
  // quarantine row.
  if (copied > 0) {
    if (auto r = daily::record_loss(db_, *current.value(), 0); !r) return fail(r.error());
  }
  if (!tx->commit().ok()) return store_failure();
  return copied > 0;
}

// Returns copies; the requests stay in the protected store until acknowledge_deletion removes
// them, so an unanswered one is offered again.
Result<std::vector<DeletionRequest>> Measurement::pending_deletions(std::int64_t now) {
  auto state = refresh(now);
  if (!state) return fail(state.error());
  std::vector<DeletionRequest> out;
  for (const auto& d : state->pending)
    out.push_back({d.measurement_id, d.secret.clone(), d.requested_at, d.expires_at});
  return out;
}

Result<bool> Measurement::acknowledge_deletion(const DeletionRequest& request, std::int64_t now) {
  auto state = refresh(now);
  if (!state) return fail(state.error());
  auto& pending = state->pending;
  const std::size_t before = pending.size();
  // All four fields must match, so a late answer cannot remove a different request for the same
  // measurement id.
  std::erase_if(pending, [&](const StoredDeletion& d) {
    return d.measurement_id == request.measurement_id && d.secret == request.secret &&
           d.requested_at == request.requested_at && d.expires_at == request.expires_at;
  });
  if (pending.size() == before) return false;
  // An earlier Expired status is kept and not overwritten by this success.
  if (state->last_deletion != DeletionStatus::Expired) state->last_deletion = DeletionStatus::Complete;
  if (auto r = save(state.value()); !r) return fail(r.error());
  return true;
}

// Does not call refresh first, so turning off still works while protected_dirty_ makes refresh
// fail.
Result<MeasurementStatus> Measurement::revoke_at(std::int64_t now, std::int64_t requested_at) {
  // Before anything can fail: no refresh may use the old consent from here on.
  protected_dirty_ = true;
  // The marker lets a later run finish an interrupted withdrawal. A repeated request keeps the
  // first time: asked at 100 and again at 160, the row still says 100. Failing to write it does
  // not stop the withdrawal.
  if (auto s = db_.cached("INSERT OR IGNORE INTO measurement_withdrawal VALUES(1, ?1)"); s.ok()) {
    if (s->bind(1, requested_at).ok()) (void)s->run();
  }
  if (auto r = finish_withdrawal(now); !r) return fail(r.error());
  return status(now);
}

// Repeatable: called by revoke_at and again by refresh while the marker exists. Without a readable
// marker the request time falls back to now.
Result<void> Measurement::finish_withdrawal(std::int64_t now) {
  std::int64_t requested_at = now;
  if (auto s = db_.cached("SELECT requested_at FROM measurement_withdrawal WHERE singleton=1"); s.ok()) {
    auto row = s->step();
    if (row.ok() && row.value()) requested_at = s->column_int64(0);
  }
  // The protected store goes first. If it fails, the marker and the rows remain and the next
  // refresh tries again.
  if (auto r = withdraw_protected(*protected_store_, now, requested_at); !r) return r;
  auto tx = Transaction::begin(db_);
  if (!tx.ok()) return store_failure();
  // The marker is deleted in the same transaction as the data, so it cannot vanish while rows of
  // the withdrawn interval are still there.
  for (const char* sql :
       {"DELETE FROM measurement_outbox", "DELETE FROM measurement_payload_outbox", "DELETE FROM measurement_daily",
        "DELETE FROM measurement_operations", "DELETE FROM measurement_quality", "DELETE FROM measurement_quarantine",
        "DELETE FROM measurement_withdrawal"}) {
    auto s = db_.cached(sql);
    if (!s.ok() || !s->run().ok()) return store_failure();
  }
  if (!tx->commit().ok()) return store_failure();
  // Cleared after the commit; an earlier return leaves refresh blocked.
  protected_dirty_ = false;
  return {};
}

}  // namespace measurement
