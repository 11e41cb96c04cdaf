/*
 * Keeps the consent state in the protected store and the measurement rows in SQLite in agreement,
 * and answers status and permission questions from the result. Control passes through refresh,
 * which finishes a pending withdrawal, loads and advances the consent state, and deletes rows that
 * are expired or belong to another interval; the other calls then decide from the state it
 * returns. Turning off skips it, because withdrawal has to work when refresh cannot.
 * protected_dirty_ blocks refresh while the protected state is in doubt, and
 * operations_reconciled_ limits recovery of operations to the first refresh that commits.
 */
#include "measurement/measurement.hpp"

#include <sqlite3.h>

#include <limits>

#include "base/paths.hpp"

namespace measurement {
namespace {

using base::sqlite::Connection;
using base::sqlite::Transaction;

// Runs at every open, so the statements have to tolerate existing tables. measurement_outbox is
// emptied each time. The CHECK on singleton allows one withdrawal row at most, which is what lets
// INSERT OR IGNORE keep the first request. With secure_delete, SQLite overwrites deleted content
// instead of leaving it in free pages.
constexpr const char* kSchema =
    "PRAGMA secure_delete=ON;"
    "PRAGMA journal_mode=DELETE;"
    "CREATE TABLE IF NOT EXISTS measurement_withdrawal("
    "singleton INTEGER PRIMARY KEY CHECK(singleton=1),"
    "requested_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS measurement_outbox("
    "measurement_id TEXT PRIMARY KEY,"
    "revision INTEGER NOT NULL,"
    "queued_at INTEGER NOT NULL);"
    "DELETE FROM measurement_outbox;"
    "CREATE TABLE IF NOT EXISTS measurement_daily("
    "day_key TEXT PRIMARY KEY,"
    "measurement_id TEXT NOT NULL,"
    "deadline INTEGER NOT NULL,"
    "payload TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS measurement_payload_outbox("
    "day_key TEXT PRIMARY KEY,"
    "measurement_id TEXT NOT NULL,"
    "revision INTEGER NOT NULL CHECK(revision>0),"
    "event_id TEXT NOT NULL,"
    "deadline INTEGER NOT NULL,"
    "payload TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS measurement_operations("
    "operation_id TEXT PRIMARY KEY,"
    "measurement_id TEXT NOT NULL,"
    "day_key TEXT NOT NULL,"
    "deadline INTEGER NOT NULL,"
    "state TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS measurement_quarantine("
    "day_key TEXT PRIMARY KEY,"
    "measurement_id TEXT NOT NULL,"
    "revision INTEGER NOT NULL,"
    "event_id TEXT NOT NULL,"
    "deadline INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS measurement_quality("
    "measurement_id TEXT PRIMARY KEY,"
    "dropped INTEGER NOT NULL DEFAULT 0,"
    "incomplete INTEGER NOT NULL DEFAULT 0,"
    "last_seen INTEGER NOT NULL DEFAULT 0);";

// Tables with both a measurement id and a deadline, as cleanup_sql needs. measurement_quality has
// no deadline and is cleaned separately in refresh.
constexpr const char* kCleanupTables[] = {"measurement_payload_outbox", "measurement_daily", "measurement_operations",
                                          "measurement_quarantine"};

// The NULL test is needed because comparing with NULL in SQL is never true; with no current id it
// deletes every row. With id A and now 500, a row of A with deadline 500 goes, one with 501 stays,
// and any row of B goes. The index must be below the size of kCleanupTables.
const std::string& cleanup_sql(std::size_t i) {
  static const std::string sql[] = {
      std::string("DELETE FROM ") + kCleanupTables[0] + " WHERE ?1 IS NULL OR measurement_id!=?1 OR deadline<=?2",
      std::string("DELETE FROM ") + kCleanupTables[1] + " WHERE ?1 IS NULL OR measurement_id!=?1 OR deadline<=?2",
      std::string("DELETE FROM ") + kCleanupTables[2] + " WHERE ?1 IS NULL OR measurement_id!=?1 OR deadline<=?2",
      std::string("DELETE FROM ") + kCleanupTables[3] + " WHERE ?1 IS NULL OR measurement_id!=?1 OR deadline<=?2",
  };
  return sql[i];
}

base::Err<MeasurementError> store_failure() { return fail(codes::kStoreUnavailable); }

// The current id binds as NULL when there is none.
Result<void> bind_id(base::sqlite::CachedStatement& s, int index, const std::string& id) {
  auto r = id.empty() ? s.bind_null(index) : s.bind(index, std::string_view(id));
  if (!r.ok()) return store_failure();
  return {};
}

}  // namespace

// The random source is held by pointer and not owned, so it must outlive this object.
Measurement::Measurement(Connection db, bool available, std::shared_ptr<ProtectedStore> protected_store,
                         base::RandomSource& random)
    : db_(std::move(db)),
      entry_context_(daily::this_entry()),
      available_(available),
      protected_store_(std::move(protected_store)),
      random_(&random) {}

// The build context and the path are checked before anything touches the disk, so a refused call
// creates no file.
Result<Measurement> Measurement::open(const std::filesystem::path& path, bool available,
                                      std::shared_ptr<ProtectedStore> protected_store, base::RandomSource& random) {
  if (!daily::this_entry().build.valid()) return fail(codes::kInvalidContext);
  // URI names are allowed by the flags; an absolute path can never be one,
  // and a name with NUL cannot be passed at all.
  const std::string name = path.string();
  if (!path.is_absolute() || name.find('\0') != std::string::npos) return store_failure();
  // Made before SQLite opens it, so that it and its journals are the owner's alone.
  if (base::paths::create_private_file(path)) return store_failure();
  // NOMUTEX turns off SQLite's own locking of the connection, so callers must not use it from two
  // threads at once.
  auto conn =
      Connection::open(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn.ok()) return store_failure();
  // Makes a statement wait up to this long for a lock held by another connection before it fails.
  sqlite3_busy_timeout(conn->handle(), kBusyTimeoutMillis);
  if (!conn->exec(kSchema).ok()) {
    conn->close();
    return store_failure();
  }
  return Measurement(std::move(conn).value(), available, std::move(protected_store), random);
}

// Built anew for each use: the callback captures this, so a context must not be kept beyond the
// call or across a move of the object.
ConsentContext Measurement::consent_context() {
  return ConsentContext{*protected_store_,
                        *random_,
                        available_,
                        entry_context_,
                        protected_dirty_,
                        [this](std::string_view id, std::uint64_t count) { return daily::record_loss(db_, id, count); }};
}

Result<ProtectedState> Measurement::load_protected() { return measurement::load_protected(*protected_store_); }

// Passes the dirty flag along so that the save can change it, which decides whether the next
// refresh is let through.
Result<void> Measurement::save(const ProtectedState& state) {
  return measurement::save(*protected_store_, state, &protected_dirty_);
}

Result<void> Measurement::withdraw_protected(ProtectedStore& store, std::int64_t now, std::int64_t requested_at) {
  return measurement::withdraw_protected(store, now, requested_at);
}

// Not a plain read: it can finish a withdrawal, change the consent state and delete rows. The
// order matters, since consent decides which id is current and that id decides which rows survive.
// On failure no state is returned, so callers cannot go on with an old one.
Result<ProtectedState> Measurement::refresh(std::int64_t now) {
  bool marker = false;
  {
    auto s = db_.cached("SELECT EXISTS(SELECT 1 FROM measurement_withdrawal)");
    if (!s.ok()) return store_failure();
    auto row = s->step();
    // EXISTS yields one row in any case, so a missing row is treated as a store failure and not as
    // no marker.
    if (!row.ok() || !row.value()) return store_failure();
    marker = s->column_int64(0) != 0;
  }
  if (marker) {
    // Set before the attempt, so a withdrawal that fails here keeps blocking later calls.
    protected_dirty_ = true;
    if (auto r = finish_withdrawal(now); !r) return fail(r.error());
  }
  // Reached with the flag set when there was no marker, for instance because writing it failed.
  // Turning off again is a way out, as revoke_at does not pass through here.
  if (protected_dirty_) return fail(codes::kProtectedStoreUnavailable);
  auto state = load_protected();
  if (!state) return state;
  ConsentContext ctx = consent_context();
  if (auto r = consent_step(ctx, state.value(), now); !r) return fail(r.error());

  const ProtectedState& s = state.value();
  // An active interval without an entry counts as no current id, so the cleanup below empties the
  // tables.
  const std::string current = s.active && s.active->entry ? s.active->measurement_id : std::string();

  auto tx = Transaction::begin(db_);
  if (!tx.ok()) return store_failure();
  if (!current.empty()) {
    // Must come before the deletes, which remove the expired rows it looks for.
    if (auto r = stale_check(current, now); !r) return fail(r.error());
  }
  for (std::size_t i = 0; i < std::size(kCleanupTables); ++i) {
    auto del = db_.cached(cleanup_sql(i));
    if (!del.ok()) return store_failure();
    if (auto b = bind_id(del.value(), 1, current); !b) return fail(b.error());
    if (!del->bind(2, now).ok() || !del->run().ok()) return store_failure();
  }
  {
    // Drops loss counts of other intervals and keeps the current one, including what stale_check
    // may have just added.
    auto del = db_.cached("DELETE FROM measurement_quality WHERE ?1 IS NULL OR measurement_id!=?1");
    if (!del.ok()) return store_failure();
    if (auto b = bind_id(del.value(), 1, current); !b) return fail(b.error());
    if (!del->run().ok()) return store_failure();
  }
  if (!operations_reconciled_) {
    if (auto r = recover_operations(); !r) return fail(r.error());
  }
  if (!tx->commit().ok()) return store_failure();
  // Set after the commit, so a recovery that was not committed is tried again by the next refresh.
  operations_reconciled_ = true;
  return state;
}

// Runs inside the transaction of refresh and opens none itself. Data is stale when an unsent
// payload of the current interval has reached its deadline, or an operation has without being both
// finished and diagnosed.
Result<void> Measurement::stale_check(const std::string& current, std::int64_t now) {
  bool stale = false;
  {
    auto s =
        db_.cached("SELECT EXISTS(SELECT 1 FROM measurement_payload_outbox WHERE measurement_id=?1 AND deadline<=?2)");
    if (!s.ok() || !s->bind(1, std::string_view(current)).ok() || !s->bind(2, now).ok()) return store_failure();
    auto row = s->step();
    if (!row.ok() || !row.value()) return store_failure();
    stale = s->column_int64(0) != 0;
  }
  {
    auto s = db_.cached("SELECT state FROM measurement_operations WHERE measurement_id=?1 AND deadline<=?2");
    if (!s.ok() || !s->bind(1, std::string_view(current)).ok() || !s->bind(2, now).ok()) return store_failure();
    for (;;) {
      auto row = s->step();
      if (!row.ok()) return store_failure();
      if (!row.value()) break;
      auto state = daily::decode_state(s->column_text(0).value_or(""));
      if (!state) return fail(state.error());
      // Finished but not diagnosed is still a loss. The loop keeps reading after a hit, so an
      // undecodable later state is reported as an error.
      if (!(state->finished && state->diagnosed)) stale = true;
    }
  }
  // However many rows expired, one loss is recorded, with a drop count of 0.
  if (stale) return daily::record_loss(db_, current, 0);
  return {};
}

// Refuses a clock that runs backwards within an interval. With last_seen 1000 and a start of 900,
// a now of 990 is refused and 1000 is accepted. A refusal records a loss with the given drop count
// and leaves last_seen alone, so times are refused until the clock catches up.
Result<bool> Measurement::accept_time(const ActiveInterval& interval, std::int64_t now, std::uint64_t drop) {
  std::optional<std::int64_t> last_seen;
  {
    auto s = db_.cached("SELECT last_seen FROM measurement_quality WHERE measurement_id=?1");
    if (!s.ok() || !s->bind(1, std::string_view(interval.measurement_id)).ok()) return store_failure();
    auto row = s->step();
    if (!row.ok()) return store_failure();
    if (row.value()) last_seen = s->column_int64(0);
  }
  if ((last_seen && now < *last_seen) || now < interval.started_at) {
    if (auto r = daily::record_loss(db_, interval.measurement_id, drop); !r) return fail(r.error());
    return false;
  }
  // The upsert touches last_seen alone, so dropped and incomplete keep their values.
  auto s = db_.cached(
      "INSERT INTO measurement_quality(measurement_id,last_seen) VALUES(?1,?2) ON CONFLICT(measurement_id) DO UPDATE "
      "SET last_seen=excluded.last_seen");
  if (!s.ok() || !s->bind(1, std::string_view(interval.measurement_id)).ok() || !s->bind(2, now).ok() ||
      !s->run().ok()) {
    return store_failure();
  }
  return true;
}

// A loss reported for an interval that is no longer current is ignored without an error, so it is
// not charged to the present one. The count is capped at kCountMax.
Result<void> Measurement::record_runtime_loss(std::string_view measurement_id, std::uint64_t count, std::int64_t now) {
  auto state = refresh(now);
  if (!state) return fail(state.error());
  const auto& a = state->active;
  if (!available_ || !a || !a->entry || a->measurement_id != measurement_id) return {};
  auto tx = Transaction::begin(db_);
  if (!tx.ok()) return store_failure();
  if (auto r = daily::record_loss(db_, measurement_id, std::min(count, kCountMax)); !r) return r;
  if (!tx->commit().ok()) return store_failure();
  return {};
}

// Returns the data of an operation without writing it to measurement_operations. When the id is
// not the current one the result is empty and no loss is recorded; a refusal because of time or
// platform counts one dropped operation.
Result<std::optional<daily::OperationData>> Measurement::prepare_captured_operation(std::string_view measurement_id,
                                                                                    daily::OperationKind kind,
                                                                                    std::int64_t started_at,
                                                                                    std::int64_t now) {
  using None = std::optional<daily::OperationData>;
  auto state = refresh(now);
  if (!state) return fail(state.error());
  const auto& a = state->active;
  if (!a || !available_ || !a->entry || a->measurement_id != measurement_id) return None{};
  auto accepted = accept_time(*a, now, 1);
  if (!accepted) return fail(accepted.error());
  if (!accepted.value()) return None{};
  // Computed in 128 bits so that adding the window to an extreme start time cannot overflow.
  const __int128 window_end = static_cast<__int128>(daily::day_start(started_at)) + daily::kAcceptWindow;
  // The start is inclusive and both ends are exclusive: started_at equal to expires_at, or now
  // equal to window_end, is refused.
  if (started_at > now || started_at < a->started_at || started_at >= a->expires_at || now >= window_end ||
      a->entry->build.os_family != entry_context_.build.os_family) {
    if (auto r = daily::record_loss(db_, a->measurement_id, 1); !r) return fail(r.error());
    return None{};
  }
  auto id = random_id(*random_);
  if (!id) return fail(id.error());
  // Carries the build of the running program, which may differ from the one stored with the
  // interval's entry.
  return None{daily::OperationData{std::move(id).value(), a->measurement_id, started_at, entry_context_.build, kind}};
}

Result<MeasurementStatus> Measurement::set_enabled(bool enabled, std::int64_t now) {
  // Handled before the availability check, so consent can be withdrawn even where measurement
  // cannot be turned on.
  if (!enabled) return revoke_at(now, now);
  if (!available_) return fail(codes::kUnavailable);
  auto state = refresh(now);
  if (!state) return fail(state.error());
  ConsentContext ctx = consent_context();
  if (auto r = turn_on(ctx, state.value(), now); !r) return fail(r.error());
  return status_of(state.value(), available_);
}

// Goes through refresh, so asking for the status can also finish a withdrawal and delete expired
// rows.
Result<MeasurementStatus> Measurement::status(std::int64_t now) {
  auto state = refresh(now);
  if (!state) return fail(state.error());
  return status_of(state.value(), available_);
}

Result<std::optional<std::string>> Measurement::current_interval(std::int64_t now) {
  auto state = refresh(now);
  if (!state) return fail(state.error());
  return measurement::current_interval(state.value(), available_, now);
}

Result<std::optional<Permit>> Measurement::current_permit(std::int64_t now) {
  auto state = refresh(now);
  if (!state) return fail(state.error());
  return measurement::current_permit(state.value(), available_, now);
}

}  // namespace measurement
