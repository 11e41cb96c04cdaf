#pragma once
// The diagnostic log: a closed vocabulary of events, each carrying only the
// fields declared for it, taken from small closed value sets. No free text can
// reach a line, because an event can only be built through its own factory.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace logging {

enum class HistoryEntrySurface { CapsuleDots, TrayMenu };
enum class LogErrorCode { CredentialDeleteFailed, InvalidTimerOutcome, LocalStoreUnavailable };
enum class PresenceActivateFailureReason { CapacityReached, RateLimited, NetworkUnavailable, Rejected };
enum class PresenceJoinFailureReason { Unauthorized, UnsupportedProtocol, RateLimited, NetworkUnavailable };
enum class PresenceTokenFailureReason {
  ChallengeExpired,
  ChallengeInvalid,
  ChallengeUsed,
  CredentialExpired,
  CredentialInvalid,
  RateLimited,
  RevocationPropagationFailed,
  SignatureInvalid,
  NetworkUnavailable,
};
enum class SurfaceKind { Capsule, Card };
enum class SurfaceStage { Monitor, PanelWindow, SetSize, SetPosition, OverlayPosition };
enum class UpdateTriggerLog { Startup, Interval, Manual };
enum class UpdateFailureStageLog { Check, Metadata, Download, Signature, InstallLocation, Install };
enum class WindowOperation { Toggle, HideBeforeQuit, OpenFeedback, OpenHistory, OpenSettings };

std::string_view to_string(HistoryEntrySurface v);
std::string_view to_string(LogErrorCode v);
std::string_view to_string(PresenceActivateFailureReason v);
std::string_view to_string(PresenceJoinFailureReason v);
std::string_view to_string(PresenceTokenFailureReason v);
std::string_view to_string(SurfaceKind v);
std::string_view to_string(SurfaceStage v);
std::string_view to_string(UpdateTriggerLog v);
std::string_view to_string(UpdateFailureStageLog v);
std::string_view to_string(WindowOperation v);

// Parses "capsule_dots" / "tray_menu".
std::optional<HistoryEntrySurface> parse_history_entry_surface(std::string_view text);

// In declaration order.
enum class LogEventKind {
  ActivationPolicyProhibited,
  FeedbackSendFailed,
  FeedbackSent,
  FeedbackWindowOpened,
  HistoryWindowOpened,
  LocalDataDeleted,
  LocalStoreRecovered,
  LocalStoreWriteFailed,
  PanelMovedObserved,
  PointerTrackingObserved,
  PresenceActivateFailed,
  PresenceJoinFailed,
  PresenceSessionLive,
  PresenceSocketFailed,
  PresenceStartSessionFailed,
  PresenceTokenFailed,
  PresenceWorkerPanicked,
  SettingsSelected,
  SurfaceChangeApplied,
  SurfaceChangeFailed,
  SurfaceChangeRetried,
  SurfaceChangeRequested,
  TrayInitialized,
  UpdateAvailable,
  UpdateCheckStarted,
  UpdateFailed,
  UpdateInstallReady,
  UpdateNotAvailable,
  UpdateRestartDeferred,
  UpdateRestartRequested,
  WindowOperationFailed,
  WindowPairHidden,
  WindowPairInitialized,
  WindowPairShown,
};
inline constexpr std::size_t kLogEventCount = 34;

std::string_view event_name(LogEventKind kind);

class LogEvent {
 public:
  static LogEvent activation_policy_prohibited() { return LogEvent(LogEventKind::ActivationPolicyProhibited); }
  static LogEvent feedback_send_failed() { return LogEvent(LogEventKind::FeedbackSendFailed); }
  static LogEvent feedback_sent() { return LogEvent(LogEventKind::FeedbackSent); }
  static LogEvent feedback_window_opened() { return LogEvent(LogEventKind::FeedbackWindowOpened); }
  static LogEvent history_window_opened(HistoryEntrySurface entry_surface);
  static LogEvent local_data_deleted() { return LogEvent(LogEventKind::LocalDataDeleted); }
  // `recovered` is always written as true.
  static LogEvent local_store_recovered();
  static LogEvent local_store_write_failed(LogErrorCode code);
  static LogEvent panel_moved_observed() { return LogEvent(LogEventKind::PanelMovedObserved); }
  static LogEvent pointer_tracking_observed() { return LogEvent(LogEventKind::PointerTrackingObserved); }
  static LogEvent presence_activate_failed(PresenceActivateFailureReason reason);
  static LogEvent presence_join_failed(PresenceJoinFailureReason reason);
  static LogEvent presence_session_live() { return LogEvent(LogEventKind::PresenceSessionLive); }
  static LogEvent presence_socket_failed() { return LogEvent(LogEventKind::PresenceSocketFailed); }
  static LogEvent presence_start_session_failed() { return LogEvent(LogEventKind::PresenceStartSessionFailed); }
  static LogEvent presence_token_failed(PresenceTokenFailureReason reason);
  static LogEvent presence_worker_panicked() { return LogEvent(LogEventKind::PresenceWorkerPanicked); }
  static LogEvent settings_selected() { return LogEvent(LogEventKind::SettingsSelected); }
  static LogEvent surface_change_applied(SurfaceKind surface);
  static LogEvent surface_change_failed(SurfaceKind surface, SurfaceStage stage);
  static LogEvent surface_change_retried(SurfaceKind surface);
  static LogEvent surface_change_requested(SurfaceKind surface);
  // `items` is always written as 6.
  static LogEvent tray_initialized();
  static LogEvent update_available() { return LogEvent(LogEventKind::UpdateAvailable); }
  static LogEvent update_check_started(UpdateTriggerLog trigger);
  static LogEvent update_failed(UpdateFailureStageLog stage);
  static LogEvent update_install_ready() { return LogEvent(LogEventKind::UpdateInstallReady); }
  static LogEvent update_not_available() { return LogEvent(LogEventKind::UpdateNotAvailable); }
  static LogEvent update_restart_deferred() { return LogEvent(LogEventKind::UpdateRestartDeferred); }
  static LogEvent update_restart_requested() { return LogEvent(LogEventKind::UpdateRestartRequested); }
  static LogEvent window_operation_failed(WindowOperation operation);
  static LogEvent window_pair_hidden() { return LogEvent(LogEventKind::WindowPairHidden); }
  // `overlay_click_through` is always written as true.
  static LogEvent window_pair_initialized();
  static LogEvent window_pair_shown() { return LogEvent(LogEventKind::WindowPairShown); }

  LogEventKind kind() const { return kind_; }
  bool operator==(const LogEvent&) const = default;

 private:
  friend std::string render(const LogEvent& event);
  // A field's value is either a closed-set string (a string_view into static
  // storage), a boolean or a small number; nothing else can be stored.
  struct Field {
    enum class Type : std::uint8_t { None, Text, Bool, Uint } type = Type::None;
    std::string_view name;
    std::string_view text;
    std::uint64_t number = 0;
    bool operator==(const Field&) const = default;
  };
  explicit LogEvent(LogEventKind kind) : kind_(kind) {}
  LogEvent& text(std::string_view name, std::string_view value);
  LogEvent& flag(std::string_view name, bool value);
  LogEvent& number(std::string_view name, std::uint8_t value);

  LogEventKind kind_;
  std::array<Field, 2> fields_{};
};

// The event's JSON line, without the newline.
std::string render(const LogEvent& event);

// Sets the log file, creating its directory. Lines go to standard output only
// until this succeeds.
std::error_code init(const std::filesystem::path& path);

// Prints the line and appends it to the log file (rotating above 5 MiB).
// Never fails; I/O errors leave the line out of the file.
void write(const LogEvent& event);

std::optional<std::filesystem::path> current_path();

// The rotated copy's name: the extension "jsonl" replaced by "jsonl.old".
std::filesystem::path rotated_path(const std::filesystem::path& path);

inline constexpr std::uintmax_t kRotateAboveBytes = 5'242'880;

}  // namespace logging
