#pragma once
// The store's managed state: the one open store behind one lock, the session
// recorder's memory, the analytics session and the cached display mode.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"
#include "events/event.hpp"
#include "store/clock.hpp"
#include "store/credential_delete.hpp"
#include "store/database.hpp"
#include "store/settings.hpp"
#include "store/stats.hpp"
#include "timer/visit/effect.hpp"

namespace store::ipc {

// The error every store command answers, sent to the page as {"code": CODE}.
struct StoreCommandError {
  std::string_view code;
  base::Json to_json() const { return base::Json{{"code", std::string(code)}}; }
  bool operator==(const StoreCommandError&) const = default;
};

namespace codes {
inline constexpr std::string_view kLocalStoreUnavailable = "local_store_unavailable";
inline constexpr std::string_view kInvalidSettingKey = "invalid_setting_key";
inline constexpr std::string_view kInvalidMonth = "invalid_month";
inline constexpr std::string_view kInvalidEventTime = "invalid_event_time";
inline constexpr std::string_view kInvalidTimerOutcome = "invalid_timer_outcome";
inline constexpr std::string_view kCredentialDeleteFailed = "credential_delete_failed";
inline constexpr std::string_view kLocalDeleteInProgress = "local_delete_in_progress";
inline constexpr std::string_view kLocalDeleteWorkerUnavailable = "local_delete_worker_unavailable";
inline constexpr std::string_view kLocalDataDeletedMeasurementDeleteFailed =
    "local_data_deleted_measurement_delete_failed";
inline constexpr std::string_view kLocalDataDeletedMeasurementAndCredentialDeleteFailed =
    "local_data_deleted_measurement_and_credential_delete_failed";
}  // namespace codes

template <class T>
using CommandResult = base::Result<T, StoreCommandError>;

StoreCommandError to_command_error(const StoreError& e);

// Presence display mode, mirroring the `strength` setting.
enum class DisplayMode : std::uint8_t { Unknown = 0, Normal = 1, Weak = 2, Hidden = 3 };

// A failed read gives Unknown, a missing row Normal.
DisplayMode display_mode_from(const StoreResult<std::optional<std::string>>& strength);

// One finished focus session waiting to be written.
struct SessionRecord {
  std::int64_t started_at = 0;
  std::uint64_t planned_sec = 0;
  std::uint64_t focused_sec = 0;
  std::string_view end_reason;  // "manual", "elapsed" or "pause_timeout"
  bool completed = false;
  bool operator==(const SessionRecord&) const = default;
};

struct AnalyticsSession {
  std::string id;
  bool presence_seen = false;
};

inline constexpr std::size_t kPendingSessionLimit = 2048;

// How the exit retries finished sessions that could not be written yet.
struct ExitRetry {
  std::chrono::milliseconds budget{2000};      // from the first attempt to the last
  std::chrono::milliseconds first_pause{100};  // doubled after each failed attempt
  // A steady clock and a pause on it: the system's unless a test sets both.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

struct StoreState {
  std::optional<SqliteStore> store;
  std::filesystem::path path;
  std::optional<std::int64_t> session_start;
  std::deque<SessionRecord> pending_sessions;
  std::size_t pending_limit = kPendingSessionLimit;
  std::optional<AnalyticsSession> analytics_session;
  std::shared_ptr<std::atomic<std::uint64_t>> connection_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t recorded_connections = 0;
};

class StoreIpc {
 public:
  StoreIpc(SqliteStore store, std::shared_ptr<const LocalDayClock> days, std::shared_ptr<const EpochClock> wall,
           PresenceCredentialDelete credentials = PresenceCredentialDelete::secret_service());
  // With the system's clocks.
  explicit StoreIpc(SqliteStore store,
                    PresenceCredentialDelete credentials = PresenceCredentialDelete::secret_service());
  StoreIpc(const StoreIpc&) = delete;
  StoreIpc& operator=(const StoreIpc&) = delete;

  // ---- settings and statistics
  CommandResult<std::optional<std::string>> get_setting(SettingKey key);
  CommandResult<void> set_setting(SettingKey key, std::string_view value);
  CommandResult<TodayStats> today_stats();
  CommandResult<MonthStats> month_stats(std::int32_t year, std::uint32_t month);

  // Read without the lock (usage measurement reads it from its own threads).
  DisplayMode display_mode() const { return static_cast<DisplayMode>(display_mode_.load(std::memory_order_acquire)); }

  // ---- session recording
  // Remembers a session's wall-clock start, queues the record of a finished
  // one, then writes at most one waiting record.
  CommandResult<void> observe_timer(std::span<const presence::visit::VisitEffect> effects);
  // Before the process ends: writes every waiting session record, trying
  // again after a failed write with growing pauses until the budget is
  // spent. Answers how many records are still waiting (and so lost).
  std::size_t write_pending_sessions_at_exit(const ExitRetry& retry);

  // ---- analytics queue and connection events
  // Queues one event under its envelope; true when a new row was written.
  CommandResult<bool> record_event(events::AnalyticsEvent event);
  // Turns at most one new presence connection into a "presence_connected" event.
  CommandResult<void> observe_connections();
  // Replaces the connection counter with presence's shared one.
  void bind_connection_counter(std::shared_ptr<std::atomic<std::uint64_t>> counter);
  // The timer's focus admission: true when one more session record fits.
  bool admits_focus_session();

  // ---- delete-all
  // Deletes the store's files and opens a new empty store in their place,
  // forgets every session and the analytics session, then deletes presence's
  // keychain items (outside the store's lock). "local_store_unavailable"
  // when the files could not all be deleted or the new store not opened (the
  // keychain is then left alone); "credential_delete_failed" when a keychain
  // item could not be deleted.
  CommandResult<void> delete_all();

 private:
  using Guard = base::PoisonMutex<StoreState>::Guard;
  // The open store, reopening it when it was closed.
  static CommandResult<SqliteStore*> ensure_store(StoreState& state);
  CommandResult<bool> record_event_locked(StoreState& state, events::AnalyticsEvent event);
  // Writes the oldest waiting session record, if any.
  CommandResult<void> write_pending_session_locked(StoreState& state);
  void set_display_mode(DisplayMode mode) {
    display_mode_.store(static_cast<std::uint8_t>(mode), std::memory_order_release);
  }

  base::PoisonMutex<StoreState> state_;
  std::shared_ptr<const LocalDayClock> days_;
  std::shared_ptr<const EpochClock> wall_;
  PresenceCredentialDelete credentials_;
  std::atomic<std::uint8_t> display_mode_{0};
};

}  // namespace store::ipc
