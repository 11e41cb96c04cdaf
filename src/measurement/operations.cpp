/*
 * Counts usage events into one snapshot per day, kept in SQLite. Measurement::apply checks an
 * event against the interval in force, loads the operation's state and its day, raises a counter,
 * then commits the new snapshot, an outbox copy and the operation state in one transaction. Events
 * turned away for time, capacity or a mismatch go through lose, which adds to a loss tally per
 * measurement; the next snapshot that apply writes absorbs that tally. recover_operations deals
 * with operations left open by marking them interrupted and their days incomplete.
 */
#include <limits>

#include "measurement/measurement.hpp"

namespace measurement {
namespace {

using base::sqlite::Connection;
using base::sqlite::Transaction;

base::Err<MeasurementError> store_failure() { return fail(codes::kStoreUnavailable); }

// Clamps to kCountMax before the cast, because SQLite integers are signed and a large unsigned
// value would otherwise turn negative.
std::int64_t bindable(std::uint64_t v) { return static_cast<std::int64_t>(std::min(v, kCountMax)); }

// The counter an event raises; nullptr when it raises none.
std::uint64_t* counter_for(daily::UsageDaySnapshot& day, const daily::OperationKind& kind, const OperationEvent& e) {
  using Tag = daily::OperationKind::Tag;
  using T = OperationEvent::Type;
  // Sessions also land on day.update here, but never use it: Start leaves by the trigger switch,
  // and condition_holds rejects AttemptEnd for a session before apply asks for a counter.
  daily::AttemptCounts& attempts = kind.tag == Tag::Connection ? day.connection : day.update;
  switch (e.type) {
    case T::Start:
      if (kind.tag != Tag::Session) return &attempts.attempts;
      switch (kind.trigger) {
        case daily::StartTrigger::Manual:
          return &day.counters.manual_starts;
        case daily::StartTrigger::Automatic:
          return &day.counters.automatic_starts;
        case daily::StartTrigger::Unknown:
          return &day.counters.unknown_starts;
      }
      return nullptr;
    case T::SessionEnd:
      switch (static_cast<OperationEvent::SessionOutcome>(e.outcome)) {
        case OperationEvent::SessionOutcome::CompletedAlone:
        // Both completions share this counter. For CompletedWithOthers, apply raises
        // copresent_completed_sessions as well.
        case OperationEvent::SessionOutcome::CompletedWithOthers:
          return &day.counters.completed_sessions;
        case OperationEvent::SessionOutcome::Abandoned:
          return &day.counters.abandoned_sessions;
        case OperationEvent::SessionOutcome::Unknown:
          // With no counter to raise, apply marks the day incomplete instead, so the gap in the
          // totals stays visible.
          return nullptr;
      }
      return nullptr;
    case T::Diagnosis:
      switch (static_cast<OperationEvent::DiagnosisOutcome>(e.outcome)) {
        case OperationEvent::DiagnosisOutcome::Within30s:
          return &day.copresence.within30s;
        case OperationEvent::DiagnosisOutcome::NotReached:
          return &day.copresence.not_reached;
        case OperationEvent::DiagnosisOutcome::Hidden:
          return &day.copresence.hidden;
        case OperationEvent::DiagnosisOutcome::ConnectionFailed:
          return &day.copresence.connection_failed;
        case OperationEvent::DiagnosisOutcome::Unknown:
          return &day.copresence.unknown;
      }
      return nullptr;
    case T::AttemptEnd:
      switch (static_cast<OperationEvent::AttemptOutcome>(e.outcome)) {
        case OperationEvent::AttemptOutcome::Succeeded:
          return &attempts.succeeded;
        case OperationEvent::AttemptOutcome::Failed:
          return &attempts.failed;
        case OperationEvent::AttemptOutcome::Unknown:
          return nullptr;
      }
      return nullptr;
  }
  return nullptr;
}

// Whether the event concerns this kind of operation in its current state
// (the rule's condition), ignoring the Start rule, which steps 5 and 6 decide.
bool condition_holds(const daily::OperationState& s, const OperationEvent& e) {
  using Tag = daily::OperationKind::Tag;
  const auto& kind = s.operation.kind;
  switch (e.type) {
    case OperationEvent::Type::Start:
      return true;
    case OperationEvent::Type::SessionEnd:
      return kind.tag == Tag::Session && !s.finished;
    case OperationEvent::Type::Diagnosis:
      // Only a session started manually takes a diagnosis, and only once. The diagnosis does not
      // depend on finished, so it may come before or after SessionEnd.
      return kind.tag == Tag::Session && kind.trigger == daily::StartTrigger::Manual && !s.diagnosed;
    case OperationEvent::Type::AttemptEnd:
      return kind.tag != Tag::Session && !s.finished;
  }
  return false;
}

// Bounds the raw outcome number before counter_for casts it to an enum. The limits match the
// outcomes named there: four for a session end (0 to 3), five for a diagnosis (0 to 4), three for
// an attempt end (0 to 2). Start carries no outcome and must hold 0.
bool valid_outcome(const OperationEvent& e) {
  switch (e.type) {
    case OperationEvent::Type::Start:
      return e.outcome == 0;
    case OperationEvent::Type::SessionEnd:
      return e.outcome <= 3;
    case OperationEvent::Type::Diagnosis:
      return e.outcome <= 4;
    case OperationEvent::Type::AttemptEnd:
      return e.outcome <= 2;
  }
  return false;
}

Result<std::int64_t> count_rows(Connection& c, const char* sql) {
  auto s = c.cached(sql);
  if (!s.ok()) return store_failure();
  auto row = s->step();
  // An aggregate count yields a row even for an empty table, so a missing row is treated as a
  // store failure, not as zero.
  if (!row.ok() || !row.value()) return store_failure();
  return s->column_int64(0);
}

}  // namespace

namespace daily {

// Adds to the measurement's tally, creating the row on first use. The sum is capped at kCountMax
// inside the SQL: a stored 5 plus a count of 1 gives 6. The incomplete flag is set on either path.
Result<void> record_loss(Connection& c, std::string_view measurement_id, std::uint64_t count) {
  auto s = c.cached(
      "INSERT INTO measurement_quality(measurement_id,dropped,incomplete) VALUES(?1,?2,1) ON CONFLICT(measurement_id) "
      "DO UPDATE SET dropped=min(?3,measurement_quality.dropped+excluded.dropped),incomplete=1");
  if (!s.ok() || !s->bind(1, measurement_id).ok() || !s->bind(2, bindable(count)).ok() ||
      !s->bind(3, bindable(kCountMax)).ok() || !s->run().ok()) {
    return store_failure();
  }
  return {};
}

// Moves the pending tally into the snapshot and zeroes it, so a loss is reported once: 3 pending
// and 4 in the snapshot become 7, with 0 pending. Call it in the same transaction that stores the
// snapshot, or a failure in between would drop the tally. The row's incomplete flag is left set,
// so later snapshots of this measurement inherit it too.
Result<void> apply_quality(Connection& c, UsageDaySnapshot& snapshot) {
  std::int64_t dropped = 0;
  bool incomplete = false;
  {
    auto s = c.cached("SELECT dropped,incomplete FROM measurement_quality WHERE measurement_id=?1");
    if (!s.ok() || !s->bind(1, std::string_view(snapshot.measurement_id)).ok()) return store_failure();
    auto row = s->step();
    if (!row.ok()) return store_failure();
    // No row means no loss was recorded, so the snapshot stays as it is.
    if (!row.value()) return {};
    dropped = s->column_int64(0);
    incomplete = s->column_int64(1) != 0;
  }
  const std::uint64_t add = dropped > 0 ? static_cast<std::uint64_t>(dropped) : 0;
  // The addend is capped before the sum as well as after it, which keeps the unsigned addition
  // from wrapping on a huge stored value.
  snapshot.quality.dropped_count = std::min(kCountMax, snapshot.quality.dropped_count + std::min(add, kCountMax));
  snapshot.quality.incomplete = snapshot.quality.incomplete || incomplete;
  auto s = c.cached("UPDATE measurement_quality SET dropped=0 WHERE measurement_id=?1");
  if (!s.ok() || !s->bind(1, std::string_view(snapshot.measurement_id)).ok() || !s->run().ok()) {
    return store_failure();
  }
  return {};
}

// Writes the next revision of a day to both the daily table and the outbox. All work is done on a
// copy, and the caller's snapshot is replaced only after each statement succeeded, so on error it
// keeps its old revision and event id. The statements need an enclosing transaction to take effect
// together.
Result<void> put_snapshot(Connection& c, base::RandomSource& random, std::string_view day_key,
                          UsageDaySnapshot& snapshot, std::int64_t deadline) {
  // The last revision that can be raised is kCountMax - 1, which becomes kCountMax.
  if (snapshot.revision > kCountMax - 1) return fail(codes::kCounterCapacity);
  auto event_id = random_id(random);
  if (!event_id) return fail(event_id.error());
  UsageDaySnapshot next = snapshot;
  next.revision += 1;
  next.event_id = std::move(event_id).value();
  auto text = encode(next);
  if (!text) return fail(codes::kStoreUnavailable);
  {
    // On conflict only the payload changes; the measurement id and deadline from the first insert
    // stay.
    auto s = c.cached(
        "INSERT INTO measurement_daily(day_key,measurement_id,deadline,payload) VALUES(?1,?2,?3,?4) ON "
        "CONFLICT(day_key) DO UPDATE SET payload=excluded.payload");
    if (!s.ok() || !s->bind(1, day_key).ok() || !s->bind(2, std::string_view(next.measurement_id)).ok() ||
        !s->bind(3, deadline).ok() || !s->bind(4, std::string_view(text.value())).ok() || !s->run().ok()) {
      return store_failure();
    }
  }
  {
    // The outbox holds one row per day, so a newer revision replaces the queued one instead of
    // lining up behind it. Each write carries a fresh event id.
    auto s = c.cached(
        "INSERT INTO measurement_payload_outbox(day_key,measurement_id,revision,event_id,deadline,payload) "
        "VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(day_key) DO UPDATE SET "
        "revision=excluded.revision,event_id=excluded.event_id,payload=excluded.payload");
    if (!s.ok() || !s->bind(1, day_key).ok() || !s->bind(2, std::string_view(next.measurement_id)).ok() ||
        !s->bind(3, bindable(next.revision)).ok() || !s->bind(4, std::string_view(next.event_id)).ok() ||
        !s->bind(5, deadline).ok() || !s->bind(6, std::string_view(text.value())).ok() || !s->run().ok()) {
      return store_failure();
    }
  }
  {
    auto s = c.cached("DELETE FROM measurement_quarantine WHERE day_key=?1");
    if (!s.ok() || !s->bind(1, day_key).ok() || !s->run().ok()) return store_failure();
  }
  snapshot = std::move(next);
  return {};
}

}  // namespace daily

// Records one lost event and returns false, meaning not counted. Given a transaction, it commits
// it, so apply must call this before its first own write; otherwise half an update would be
// committed along with the loss.
Result<bool> Measurement::lose(std::string_view measurement_id, Transaction* tx) {
  if (auto r = daily::record_loss(db_, measurement_id, 1); !r) return fail(r.error());
  if (tx != nullptr && !tx->commit().ok()) return store_failure();
  return false;
}

// Returns true when the event was counted, false when it was ignored or recorded as lost, and an
// error when the store or a decode failed. Ignored events leave no trace in the loss tally, while
// lost ones do.
Result<bool> Measurement::apply(const daily::OperationData& operation, const OperationEvent& event, std::int64_t now) {
  // 1-2: upkeep, then only events of the interval in force.
  auto state = refresh(now);
  if (!state) return fail(state.error());
  const auto& active = state->active;
  if (!available_ || !active || !active->entry || operation.interval != active->measurement_id) return false;
  if (!valid_outcome(event)) return false;
  auto accepted = accept_time(*active, now, 1);
  if (!accepted) return fail(accepted.error());
  if (!accepted.value()) return false;
  const std::string& id = active->measurement_id;

  // 3: time gate, outside any transaction.
  const std::int64_t t = operation.started_at;
  // The day follows from when the operation started, not from now: a session that ends after
  // midnight still counts towards the day it began, as long as that day's deadline has not been
  // reached.
  const std::int64_t deadline = daily::deadline(daily::day_start(t), active->expires_at);
  if (t > now || t < active->started_at || now >= deadline) return lose(id, nullptr);

  // 4-5
  const std::string day_key = daily::key(operation);
  // The reads, the checks and the writes below share this transaction. A plain return without
  // commit stores nothing.
  auto tx = Transaction::begin(db_);
  if (!tx.ok()) return store_failure();
  std::optional<daily::OperationState> op_state;
  {
    auto s = db_.cached("SELECT state FROM measurement_operations WHERE operation_id=?1");
    if (!s.ok() || !s->bind(1, std::string_view(operation.id)).ok()) return store_failure();
    auto row = s->step();
    if (!row.ok()) return store_failure();
    if (row.value()) {
      auto decoded = daily::decode_state(s->column_text(0).value_or(""));
      if (!decoded) return fail(decoded.error());
      op_state = std::move(decoded).value();
    }
  }
  const bool had_row = op_state.has_value();
  if (had_row) {
    // The same operation id with different details does not match what was started, so the event
    // counts as lost.
    if (!(op_state->operation == operation)) return lose(id, &tx.value());
  } else {
    // An end or a diagnosis needs a recorded Start; without one there is no state to move on.
    if (event.type != OperationEvent::Type::Start) return lose(id, &tx.value());
    const bool manual_session = operation.kind.tag == daily::OperationKind::Tag::Session &&
                                operation.kind.trigger == daily::StartTrigger::Manual;
    // Only a manual session waits for a diagnosis. Anything else begins as already diagnosed, so
    // finishing alone is enough for recover_operations to skip it.
    op_state = daily::OperationState{operation, false, !manual_session, false};
  }
  // 6
  if ((event.type == OperationEvent::Type::Start && had_row) || op_state->interrupted) return false;

  // 7
  daily::UsageDaySnapshot day;
  bool new_day = false;
  {
    auto s = db_.cached("SELECT payload FROM measurement_daily WHERE day_key=?1");
    if (!s.ok() || !s->bind(1, std::string_view(day_key)).ok()) return store_failure();
    auto row = s->step();
    if (!row.ok()) return store_failure();
    if (row.value()) {
      auto decoded = daily::decode_snapshot(s->column_text(0).value_or(""));
      if (!decoded) return fail(decoded.error());
      day = std::move(decoded).value();
    } else {
      new_day = true;
    }
  }
  if (new_day) {
    auto fresh = daily::empty(operation, *active, *random_);
    if (!fresh) return fail(fresh.error());
    day = std::move(fresh).value();
  }

  // 8: capacities.
  if (new_day) {
    auto n = count_rows(db_, "SELECT count(*) FROM measurement_daily");
    if (!n) return fail(n.error());
    if (n.value() >= kMaxDayRows) return lose(id, &tx.value());
  }
  {
    // Checked apart from new_day, since a stored day may have no outbox row, and put_snapshot
    // would then insert one.
    auto s = db_.cached("SELECT EXISTS(SELECT 1 FROM measurement_payload_outbox WHERE day_key=?1)");
    if (!s.ok() || !s->bind(1, std::string_view(day_key)).ok()) return store_failure();
    auto row = s->step();
    if (!row.ok() || !row.value()) return store_failure();
    const bool queued = s->column_int64(0) != 0;
    if (!queued) {
      auto n = count_rows(db_, "SELECT count(*) FROM measurement_payload_outbox");
      if (!n) return fail(n.error());
      if (n.value() >= kMaxOutboxRows) return lose(id, &tx.value());
    }
  }
  if (!had_row) {
    auto n = count_rows(db_, "SELECT count(*) FROM measurement_operations");
    if (!n) return fail(n.error());
    if (n.value() >= kMaxOperationRows) return lose(id, &tx.value());
  }

  // 9: the day was counted for another build.
  if (day.os_family != operation.build.os_family || day.architecture != operation.build.architecture) {
    return lose(id, &tx.value());
  }

  // 10: the event rule.
  if (!condition_holds(op_state.value(), event)) return false;
  // Points into day, so day must not be reassigned before the increment below.
  std::uint64_t* counter = counter_for(day, op_state->operation.kind, event);
  const bool with_others =
      event.type == OperationEvent::Type::SessionEnd &&
      static_cast<OperationEvent::SessionOutcome>(event.outcome) == OperationEvent::SessionOutcome::CompletedWithOthers;
  // Both limits are tested before either counter moves, so an event is counted in full or not at
  // all. A CompletedWithOthers event takes totals of 4 completed and 1 copresent to 5 and 2.
  if (counter != nullptr && *counter >= kCountMax) return lose(id, &tx.value());
  if (with_others && day.counters.copresent_completed_sessions >= kCountMax) return lose(id, &tx.value());
  if (counter != nullptr) *counter += 1;
  if (with_others) day.counters.copresent_completed_sessions += 1;
  switch (event.type) {
    case OperationEvent::Type::Start:
      break;
    case OperationEvent::Type::SessionEnd:
    case OperationEvent::Type::AttemptEnd:
      op_state->finished = true;
      if (counter == nullptr) day.quality.incomplete = true;
      break;
    case OperationEvent::Type::Diagnosis:
      op_state->diagnosed = true;
      // Unknown has its own counter, unlike in the end events, yet still marks the day incomplete.
      if (static_cast<OperationEvent::DiagnosisOutcome>(event.outcome) == OperationEvent::DiagnosisOutcome::Unknown) {
        day.quality.incomplete = true;
      }
      break;
  }

  // 11-13
  if (day.revision >= kCountMax) return lose(id, &tx.value());
  // Must come before put_snapshot, which encodes the day: a tally absorbed later would be missing
  // from the payload.
  if (auto r = daily::apply_quality(db_, day); !r) return fail(r.error());
  if (auto r = daily::put_snapshot(db_, *random_, day_key, day, deadline); !r) return fail(r.error());

  // 14-15
  auto text = daily::encode(op_state.value());
  if (!text) return fail(text.error());
  auto s = db_.cached(
      "INSERT INTO measurement_operations(operation_id,measurement_id,day_key,deadline,state) "
      "VALUES(?1,?2,?3,?4,?5) ON CONFLICT(operation_id) DO UPDATE SET state=excluded.state");
  if (!s.ok() || !s->bind(1, std::string_view(operation.id)).ok() || !s->bind(2, std::string_view(id)).ok() ||
      !s->bind(3, std::string_view(day_key)).ok() || !s->bind(4, deadline).ok() ||
      !s->bind(5, std::string_view(text.value())).ok() || !s->run().ok()) {
    return store_failure();
  }
  if (!tx->commit().ok()) return store_failure();
  return true;
}

// Settles operations that still await an end or a diagnosis. It opens no transaction of its own,
// so whether the rows change together rests with the caller.
Result<void> Measurement::recover_operations() {
  struct Row {
    std::string operation_id;
    std::string day_key;
    daily::OperationState state;
  };
  // Rows are collected first because the loop below updates the same table, and changing a table
  // while a SELECT steps through it can disturb the scan.
  std::vector<Row> open_rows;
  {
    auto s = db_.cached("SELECT operation_id,day_key,state FROM measurement_operations");
    if (!s.ok()) return store_failure();
    for (;;) {
      auto row = s->step();
      if (!row.ok()) return store_failure();
      if (!row.value()) break;
      auto state = daily::decode_state(s->column_text(2).value_or(""));
      if (!state) return fail(state.error());
      // Skipping interrupted rows makes a second run harmless: no day gets its unknown count
      // raised twice for one operation. A finished manual session without a diagnosis is still
      // open.
      if (state->interrupted || (state->finished && state->diagnosed)) continue;
      open_rows.push_back({s->column_text(0).value_or(""), s->column_text(1).value_or(""), std::move(state).value()});
    }
  }
  for (Row& r : open_rows) {
    // The day is read again for each operation, so two on the same day build on each other: with
    // both undiagnosed, unknown goes from 2 to 3 to 4 and the revision rises twice.
    daily::UsageDaySnapshot day;
    std::int64_t deadline = 0;
    {
      auto s = db_.cached("SELECT payload,deadline FROM measurement_daily WHERE day_key=?1");
      if (!s.ok() || !s->bind(1, std::string_view(r.day_key)).ok()) return store_failure();
      auto row = s->step();
      if (!row.ok() || !row.value()) return store_failure();
      auto decoded = daily::decode_snapshot(s->column_text(0).value_or(""));
      if (!decoded) return fail(decoded.error());
      day = std::move(decoded).value();
      deadline = s->column_int64(1);
    }
    day.quality.incomplete = true;
    // Only a manual session can be undiagnosed here, and its missing result counts as unknown. At
    // the limit the count stays put, and the incomplete flag alone shows the gap.
    if (!r.state.diagnosed && day.copresence.unknown < kCountMax) day.copresence.unknown += 1;
    // From now on apply ignores events for this operation, and the next recovery passes over it.
    r.state.interrupted = true;
    auto text = daily::encode(r.state);
    if (!text) return fail(text.error());
    {
      auto s = db_.cached("UPDATE measurement_operations SET state=?1 WHERE operation_id=?2");
      if (!s.ok() || !s->bind(1, std::string_view(text.value())).ok() ||
          !s->bind(2, std::string_view(r.operation_id)).ok() || !s->run().ok()) {
        return store_failure();
      }
    }
    // Passes on the day's stored deadline, which is needed when the outbox has no row for this day
    // and gets a new one.
    if (auto p = daily::put_snapshot(db_, *random_, r.day_key, day, deadline); !p) return p;
  }
  return {};
}

}  // namespace measurement
