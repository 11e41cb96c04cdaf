/*
 * Runs settings, statistics, session records and analytics events against one SQLite store held in
 * a lock-guarded StoreState. Methods that need the store lock state_, answer
 * local_store_unavailable when the lock is poisoned, and get their pointer from ensure_store,
 * which reopens a store that delete_all left closed. A focus session's start is kept in memory
 * until observe_timer turns it into a queued record; each call then writes at most one record, and
 * write_pending_sessions_at_exit drains the rest. The _locked helpers take no lock themselves, so
 * their caller must hold it. The strength setting is mirrored in an atomic display mode that is
 * updated under the same lock but read without it.
 */
#include "store/ipc.hpp"

#include <algorithm>

#include "config/app_context.hpp"
#include "events/envelope.hpp"
#include "store/calendar.hpp"

namespace store::ipc {
namespace {

constexpr StoreCommandError kUnavailable{codes::kLocalStoreUnavailable};

// Gives a bare error value that converts to the CommandResult of whichever method returns it.
base::Err<StoreCommandError> unavailable() { return base::err(kUnavailable); }

// Digits-only number of a fixed slice of the local date text.
std::optional<std::uint32_t> slice_number(std::string_view text, std::size_t pos, std::size_t len) {
  // Checked first because substr throws when pos lies beyond the end of the text.
  if (text.size() < pos + len) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : text.substr(pos, len)) {
    if (c < '0' || c > '9') return std::nullopt;
    // Leading zeros are harmless: in "2026-03-10" the slice at 5 of length 2 is "03", which gives
    // 0 and then 3.
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

// The session row's text of an end reason; none for a value outside the three.
std::optional<std::string_view> end_reason_text(timer::EndReason reason) {
  switch (reason) {
    case timer::EndReason::Manual:
      return "manual";
    case timer::EndReason::Elapsed:
      return "elapsed";
    case timer::EndReason::PauseTimeout:
      return "pause_timeout";
  }
  return std::nullopt;
}

}  // namespace

}  // namespace store::ipc

// An invalid month keeps its own code; other store failures collapse into local_store_unavailable,
// so their detail does not reach the page.
auto store::ipc::to_command_error(const StoreError& e) -> StoreCommandError {
  if (e.kind == StoreErrorKind::InvalidMonth) return StoreCommandError{codes::kInvalidMonth};
  return kUnavailable;
}

// The comparison is exact, so a stored text such as "Hidden" or "loud" gives Unknown, the same as
// a failed read.
auto store::ipc::display_mode_from(const StoreResult<std::optional<std::string>>& strength) -> DisplayMode {
  if (!strength.ok()) return DisplayMode::Unknown;
  const auto& value = strength.value();
  if (!value) return DisplayMode::Normal;
  if (*value == "normal") return DisplayMode::Normal;
  if (*value == "weak") return DisplayMode::Weak;
  if (*value == "hidden") return DisplayMode::Hidden;
  return DisplayMode::Unknown;
}

namespace store::ipc {

StoreIpc::StoreIpc(SqliteStore store, std::shared_ptr<const LocalDayClock> days, std::shared_ptr<const EpochClock> wall,
                   PresenceCredentialDelete credentials)
    : days_(std::move(days)), wall_(std::move(wall)), credentials_(std::move(credentials)) {
  auto guard = state_.lock();
  // The path is kept apart from the store so that ensure_store can reopen the file while no store
  // is held. It and the strength setting must be read before the store is moved away below.
  guard->path = store.path();
  set_display_mode(display_mode_from(store.get_setting(setting_name(SettingKey::Strength))));
  guard->store.emplace(std::move(store));
}

StoreIpc::StoreIpc(SqliteStore store, PresenceCredentialDelete credentials)
    : StoreIpc(std::move(store), std::make_shared<SystemLocalDayClock>(), std::make_shared<SystemEpochClock>(),
               std::move(credentials)) {}

// The pointer refers into state.store, so it is valid only while the caller holds the lock and the
// store is not reset. A failed open leaves the optional empty, and the next call tries again.
CommandResult<SqliteStore*> StoreIpc::ensure_store(StoreState& state) {
  if (!state.store) {
    auto opened = SqliteStore::open(state.path);
    if (!opened.ok()) return base::err(to_command_error(opened.error()));
    state.store.emplace(std::move(opened).value());
  }
  return &*state.store;
}

CommandResult<std::optional<std::string>> StoreIpc::get_setting(SettingKey key) {
  auto guard = state_.lock();
  if (guard.poisoned()) return unavailable();
  auto store = ensure_store(*guard);
  if (!store.ok()) {
    // Without a store the strength is not known, so an earlier cached mode must not survive.
    if (key == SettingKey::Strength) set_display_mode(DisplayMode::Unknown);
    return base::err(store.error());
  }
  auto value = store.value()->get_setting(setting_name(key));
  // Runs before the error check so that a failed read also moves the cached mode to Unknown.
  if (key == SettingKey::Strength) set_display_mode(display_mode_from(value));
  if (!value.ok()) return unavailable();
  return value.value();
}

CommandResult<void> StoreIpc::set_setting(SettingKey key, std::string_view value) {
  auto guard = state_.lock();
  if (guard.poisoned()) return unavailable();
  auto store = ensure_store(*guard);
  if (!store.ok()) return base::err(store.error());
  // A refused value has no code of its own.
  if (!accepts(key, value)) return unavailable();
  // The cached mode changes only after this write succeeds, so a refused or failed write leaves it
  // as it was.
  if (auto r = store.value()->put_setting(setting_name(key), value); !r.ok()) return unavailable();
  if (key == SettingKey::Strength) {
    // Wraps the new text as a successful read, so writing and reading share one mapping from text
    // to mode.
    set_display_mode(display_mode_from(StoreResult<std::optional<std::string>>(std::optional<std::string>(value))));
  }
  return {};
}

CommandResult<TodayStats> StoreIpc::today_stats() {
  auto guard = state_.lock();
  if (guard.poisoned()) return unavailable();
  auto store = ensure_store(*guard);
  if (!store.ok()) return base::err(store.error());
  const auto days = shell_commands::recent_day_bounds_for(days_->current_local_date());
  // No bounds come back when the date text cannot be used; going on would call back() on an empty
  // list.
  if (days.empty()) return unavailable();
  TodayStats out;
  for (const auto& day : days) {
    auto agg = store.value()->aggregate(day);
    if (!agg.ok()) return unavailable();
    out.recent_days.push_back(DailyStats{day.date, agg->count, agg->minutes});
  }
  // The bounds run from oldest to newest, so the headline figures repeat the last day's entry.
  out.completed_sessions = out.recent_days.back().completed_sessions;
  out.focused_minutes = out.recent_days.back().focused_minutes;
  return out;
}

CommandResult<MonthStats> StoreIpc::month_stats(std::int32_t year, std::uint32_t month) {
  auto guard = state_.lock();
  if (guard.poisoned()) return unavailable();
  auto store = ensure_store(*guard);
  if (!store.ok()) return base::err(store.error());
  // Checked before the cast to unsigned below, where a negative year would become a huge one.
  if (year < 1 || year > 9999 || month < 1 || month > 12) return base::err(StoreCommandError{codes::kInvalidMonth});

  const std::string today = days_->current_local_date();
  // The month starts at index 5, after the four year digits and the dash.
  const auto current_year = slice_number(today, 0, 4);
  const auto current_month = slice_number(today, 5, 2);
  if (!current_year || *current_year < 1 || *current_year > 9999 || !current_month || *current_month < 1 ||
      *current_month > 12) {
    return unavailable();
  }
  const auto y = static_cast<std::uint32_t>(year);
  // A future month is an empty answer, not an error: with today in 2026-03, both 2026-04 and
  // 2027-01 return no days, while 2026-03 itself goes on.
  if (y > *current_year || (y == *current_year && month > *current_month)) return MonthStats{};

  const auto days = days_->month_day_bounds(year, month);
  if (days.empty()) return unavailable();
  // One query covers the whole month; the rows are then sorted into days in memory.
  auto rows = store.value()->completed_sessions(days.front().start, days.back().end);
  if (!rows.ok()) return unavailable();

  std::vector<std::uint64_t> counts(days.size(), 0);
  std::vector<std::uint64_t> secs(days.size(), 0);
  std::uint64_t total_secs = 0;
  for (const auto& row : rows.value()) {
    for (std::size_t i = 0; i < days.size(); ++i) {
      // The end is exclusive, so a session that starts exactly at midnight counts for the new day
      // alone.
      if (days[i].start <= row.started_at && row.started_at < days[i].end) {
        // A negative stored duration counts as zero; cast directly it would become a huge unsigned
        // number.
        const auto focused = static_cast<std::uint64_t>(std::max<std::int64_t>(row.focused_sec, 0));
        counts[i] += 1;
        secs[i] += focused;
        total_secs += focused;
        break;
      }
    }
  }
  MonthStats out;
  for (std::size_t i = 0; i < days.size(); ++i) {
    out.days.push_back(DailyStats{days[i].date, counts[i], secs[i] / 60});
    out.total_sessions += counts[i];
  }
  // Rounded once from the summed seconds: days of 59, 59 and 120 s show 0, 0 and 2 minutes, but
  // the total is 238 / 60 = 3.
  out.total_minutes = total_secs / 60;
  return out;
}

// ---- session recording

CommandResult<void> StoreIpc::observe_timer(std::span<const presence::visit::VisitEffect> effects) {
  namespace effect = presence::visit::effect;
  // Effects are handled in order, each under its own short lock. An error returns at once, so
  // later effects and the write at the end are skipped.
  for (const auto& e : effects) {
    if (std::holds_alternative<effect::SessionBegun>(e)) {
      auto guard = state_.lock();
      if (guard.poisoned()) return unavailable();
      // Refuses before session_start is touched, so a full queue does not get another session to
      // hold.
      if (guard->pending_sessions.size() >= guard->pending_limit) return unavailable();
      guard->session_start = std::max<std::int64_t>(wall_->now_epoch_secs(), 0);
    } else if (const auto* finished = std::get_if<effect::FocusFinished>(&e)) {
      const timer::TimerSnapshot& snapshot = finished->snapshot;
      auto guard = state_.lock();
      if (guard.poisoned()) return unavailable();
      StoreState& state = *guard;
      // A finish without a remembered start has nothing to record, and an unfinished snapshot
      // leaves the start in place.
      if (snapshot.state != timer::TimerStateKind::Ended || !snapshot.outcome || !state.session_start) continue;
      const auto reason = end_reason_text(snapshot.outcome->reason);
      if (!reason) return base::err(StoreCommandError{codes::kInvalidTimerOutcome});
      // The reason is a view of a string literal from end_reason_text, so it stays valid however
      // long the record waits.
      state.pending_sessions.push_back(SessionRecord{*state.session_start, snapshot.planned.whole_secs(),
                                                     snapshot.outcome->focused.whole_secs(), *reason,
                                                     snapshot.outcome->completed});
      // Forgetting the start means a second FocusFinished without a new SessionBegun adds no
      // duplicate record.
      state.session_start.reset();
    }
  }
  auto guard = state_.lock();
  if (guard.poisoned()) return unavailable();
  return write_pending_session_locked(*guard);
}

// With the default budget of 2000 ms and instant failures, attempts come at 0, 100, 300, 700, 1500
// and 2000 ms; the last pause is cut from 1600 to 500.
std::size_t StoreIpc::write_pending_sessions_at_exit(const ExitRetry& retry) {
  const auto deadline = retry.now() + retry.budget;
  auto pause = retry.first_pause;
  for (;;) {
    std::size_t waiting = 0;
    {
      // The lock is confined to this block so that other threads can use the store during the
      // pause.
      auto guard = state_.lock();
      if (guard.poisoned()) return guard->pending_sessions.size();
      // The condition does the work: it writes from the front until the queue is empty or a write
      // fails.
      while (!guard->pending_sessions.empty() && write_pending_session_locked(*guard).ok()) {
      }
      waiting = guard->pending_sessions.size();
    }
    if (waiting == 0) return 0;
    const auto now = retry.now();
    if (now >= deadline) return waiting;
    // The last pause ends at the deadline, for one more attempt there.
    retry.pause(std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
    pause *= 2;
  }
}

// ---- analytics queue

CommandResult<bool> StoreIpc::record_event(events::AnalyticsEvent event) {
  auto guard = state_.lock();
  if (guard.poisoned()) return unavailable();
  return record_event_locked(*guard, std::move(event));
}

CommandResult<bool> StoreIpc::record_event_locked(StoreState& state, events::AnalyticsEvent event) {
  using events::EventKind;
  const EventKind kind = event.kind();
  std::optional<std::string> session_id;
  switch (kind) {
    case EventKind::SessionStarted:
      // Set before the store is used, so the session is current even if writing its start event
      // fails. A session still open is replaced.
      state.analytics_session = AnalyticsSession{random_id("session"), false};
      session_id = state.analytics_session->id;
      break;
    case EventKind::SessionCompleted:
    case EventKind::SessionAbandoned:
    case EventKind::RealPresenceSeen:
      // Session events outside an analytics session are dropped quietly.
      if (!state.analytics_session) return false;
      if (kind == EventKind::RealPresenceSeen) state.analytics_session->presence_seen = true;
      // The mark can turn the event's flag on but does not turn off a flag the caller already set.
      if (auto* completed = event.properties_if<events::SessionCompleted>();
          completed != nullptr && state.analytics_session->presence_seen) {
        completed->presence_seen = true;
      }
      session_id = state.analytics_session->id;
      break;
    default:
      break;
  }
  const bool ends_session = kind == EventKind::SessionCompleted || kind == EventKind::SessionAbandoned;

  auto store = ensure_store(state);
  if (!store.ok()) return base::err(store.error());
  // Comes after the early return for dropped events, so those do not create an install id.
  auto install_id = store.value()->install_id();
  if (!install_id.ok()) return unavailable();

  const std::int64_t now = std::max<std::int64_t>(wall_->now_epoch_secs(), 0);
  auto occurred_at = events::rfc3339_utc(now);
  // Returns while the analytics session is still open, so its end can be recorded again later.
  if (!occurred_at) return base::err(StoreCommandError{codes::kInvalidEventTime});

  events::EventEnvelope envelope{
      .event_id = random_id("event"),
      .event = std::move(event),
      .schema_version = events::kEnvelopeSchemaVersion,
      .occurred_at = std::move(*occurred_at),
      .install_id = std::move(install_id).value(),
      .session_id = std::move(session_id),
      .app_version = std::string(config::kVersion),
      .os_family = events::OsFamily::Macos,
  };

  store = ensure_store(state);
  if (!store.ok()) return base::err(store.error());
  // From here on the session is over, whether or not the write succeeds.
  if (ends_session) state.analytics_session.reset();

  const std::string payload = events::to_compact_json(envelope);
  auto inserted = store.value()->enqueue_event(envelope.event_id, payload);
  if (!inserted.ok()) return unavailable();
  return inserted.value();
}

CommandResult<void> StoreIpc::observe_connections() {
  auto guard = state_.lock();
  if (guard.poisoned()) return unavailable();
  StoreState& state = *guard;
  // One event per call: with the counter at 3 and nothing recorded, three calls each write one and
  // a fourth writes none.
  if (state.recorded_connections < state.connection_counter->load(std::memory_order_acquire)) {
    auto r = record_event_locked(state, events::AnalyticsEvent::presence_connected({events::LatencyBucket::Unknown}));
    if (!r.ok()) return base::err(r.error());
    // Counted only after success, so a failed event is tried again on the next call.
    state.recorded_connections += 1;
  }
  return {};
}

void StoreIpc::bind_connection_counter(std::shared_ptr<std::atomic<std::uint64_t>> counter) {
  auto guard = state_.lock();
  // A null counter is ignored, which lets the other methods load it without a check.
  if (guard.poisoned() || !counter) return;
  guard->connection_counter = std::move(counter);
}

bool StoreIpc::admits_focus_session() {
  auto guard = state_.lock();
  if (guard.poisoned()) return false;
  // The running session needs a place too: with 2047 waiting and one running, the limit of 2048 is
  // reached and no other is admitted.
  const std::size_t running = guard->session_start ? 1 : 0;
  return running + guard->pending_sessions.size() < guard->pending_limit;
}

// ---- delete-all

CommandResult<void> StoreIpc::delete_all() {
  {
    auto guard = state_.lock();
    if (guard.poisoned()) return unavailable();
    StoreState& state = *guard;
    set_display_mode(DisplayMode::Unknown);

    if (state.store) state.path = state.store->path();
    std::optional<SqliteStore> old = std::move(state.store);
    // A moved-from optional still holds a value, so it must be emptied or ensure_store would hand
    // out the moved-from store.
    state.store.reset();
    // The connection is closed before its files are deleted.
    if (old) old->close();
    old.reset();
    const auto files_deleted = delete_sqlite_files(state.path);

    state.session_start.reset();
    state.pending_sessions.clear();
    // Connections counted before the deletion are taken as recorded, so they do not turn into
    // events in the new store.
    state.recorded_connections = state.connection_counter->load(std::memory_order_acquire);
    state.analytics_session.reset();

    // On failure the store stays closed and the next use retries the open.
    auto reopened = SqliteStore::open(state.path);
    if (!reopened.ok()) return unavailable();
    set_display_mode(display_mode_from(reopened.value().get_setting(setting_name(SettingKey::Strength))));
    state.store.emplace(std::move(reopened).value());
    // A surviving file may still hold the user's data: the keychain stays.
    if (!files_deleted.ok()) return unavailable();
  }
  // Runs after the guard is released, so keychain work does not hold up other store calls.
  if (!credentials_.delete_items().ok()) return base::err(StoreCommandError{codes::kCredentialDeleteFailed});
  return {};
}

CommandResult<void> StoreIpc::write_pending_session_locked(StoreState& state) {
  if (state.pending_sessions.empty()) return {};
  auto store = ensure_store(state);
  if (!store.ok()) return base::err(store.error());
  const SessionRecord& record = state.pending_sessions.front();
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  // The row stores signed 64-bit seconds; a larger value is refused because the cast would make it
  // negative.
  if (record.planned_sec > kMax || record.focused_sec > kMax) return unavailable();
  SessionRow row{record.started_at, static_cast<std::int64_t>(record.planned_sec),
                 static_cast<std::int64_t>(record.focused_sec), record.completed, record.end_reason};
  if (auto r = store.value()->insert_session(row); !r.ok()) return unavailable();
  // Removed only after the insert succeeded; a failed write leaves the record at the front for the
  // next attempt.
  state.pending_sessions.pop_front();
  return {};
}

}  // namespace store::ipc
