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

#include "base/enum_text.hpp"

namespace logging {

// Where the history window was opened from.
enum class HistoryEntrySurface { CapsuleDots, TrayMenu };
PELORINE_ENUM_TEXTS(HistoryEntrySurface, {CapsuleDots, "capsule_dots"}, {TrayMenu, "tray_menu"})

enum class LogErrorCode { CredentialDeleteFailed, InvalidTimerOutcome, LocalStoreUnavailable };
PELORINE_ENUM_TEXTS(LogErrorCode, {CredentialDeleteFailed, "credential_delete_failed"},
                    {InvalidTimerOutcome, "invalid_timer_outcome"}, {LocalStoreUnavailable, "local_store_unavailable"})

// The windows whose pages can be lost with their web process, and why.
enum class PageWindow { Capsule, Feedback, History, Overlay };
PELORINE_ENUM_TEXTS(PageWindow, {Capsule, "capsule"}, {Feedback, "feedback"}, {History, "history"},
                    {Overlay, "overlay"})

enum class PageLossReason { Crashed, Memory };
PELORINE_ENUM_TEXTS(PageLossReason, {Crashed, "crashed"}, {Memory, "memory"})

// What loaded a page left blank after crashing too often: the wait ran out,
// or the user asked for the window.
enum class PageReloadCause { Wait, UserRequest };
PELORINE_ENUM_TEXTS(PageReloadCause, {Wait, "wait"}, {UserRequest, "user_request"})

enum class PresenceActivateFailureReason { CapacityReached, RateLimited, NetworkUnavailable, Rejected };
PELORINE_ENUM_TEXTS(PresenceActivateFailureReason, {CapacityReached, "capacity_reached"}, {RateLimited, "rate_limited"},
                    {NetworkUnavailable, "network_unavailable"}, {Rejected, "rejected"})

enum class PresenceJoinFailureReason { Unauthorized, UnsupportedProtocol, RateLimited, NetworkUnavailable };
PELORINE_ENUM_TEXTS(PresenceJoinFailureReason, {Unauthorized, "unauthorized"},
                    {UnsupportedProtocol, "unsupported_protocol"}, {RateLimited, "rate_limited"},
                    {NetworkUnavailable, "network_unavailable"})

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
PELORINE_ENUM_TEXTS(PresenceTokenFailureReason, {ChallengeExpired, "challenge_expired"},
                    {ChallengeInvalid, "challenge_invalid"}, {ChallengeUsed, "challenge_used"},
                    {CredentialExpired, "credential_expired"}, {CredentialInvalid, "credential_invalid"},
                    {RateLimited, "rate_limited"}, {RevocationPropagationFailed, "revocation_propagation_failed"},
                    {SignatureInvalid, "signature_invalid"}, {NetworkUnavailable, "network_unavailable"})

// The widget surface the capsule window shows; the window pair's
// `windows::WidgetSurface` is this type.
enum class SurfaceKind : std::uint8_t { Capsule, Card };
PELORINE_ENUM_TEXTS(SurfaceKind, {Capsule, "capsule"}, {Card, "card"})

enum class SurfaceStage { Monitor, PanelWindow, SetSize, SetPosition, OverlayPosition };
PELORINE_ENUM_TEXTS(SurfaceStage, {Monitor, "monitor"}, {PanelWindow, "panel_window"}, {SetSize, "set_size"},
                    {SetPosition, "set_position"}, {OverlayPosition, "overlay_position"})

enum class UpdateTriggerLog { Startup, Interval, Manual };
PELORINE_ENUM_TEXTS(UpdateTriggerLog, {Startup, "startup"}, {Interval, "interval"}, {Manual, "manual"})

enum class UpdateFailureStageLog { Check, Metadata, Download, Signature, InstallLocation, Install };
PELORINE_ENUM_TEXTS(UpdateFailureStageLog, {Check, "check"}, {Metadata, "metadata"}, {Download, "download"},
                    {Signature, "signature"}, {InstallLocation, "install_location"}, {Install, "install"})

enum class WindowOperation { Toggle, HideBeforeQuit, OpenFeedback, OpenHistory, OpenSettings };
PELORINE_ENUM_TEXTS(WindowOperation, {Toggle, "toggle"}, {HideBeforeQuit, "hide_before_quit"},
                    {OpenFeedback, "open_feedback"}, {OpenHistory, "open_history"}, {OpenSettings, "open_settings"})

using base::to_string;

inline std::optional<HistoryEntrySurface> parse_history_entry_surface(std::string_view text) {
  return base::parse_enum<HistoryEntrySurface>(text);
}

// In declaration order.
enum class LogEventKind {
  ActivationPolicyProhibited,
  FeedbackSendFailed,
  FeedbackSent,
  FeedbackWindowOpened,
  HistoryWindowOpened,
  LocalDataDeleted,
  LocalStoreRecovered,
  LocalStoreSessionsLost,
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
  TrayRegisteredLate,
  TrayUnregistered,
  UpdateAvailable,
  UpdateCheckStarted,
  UpdateFailed,
  UpdateInstallReady,
  UpdateNotAvailable,
  UpdateRestartDeferred,
  UpdateRestartRequested,
  WebPageReloaded,
  WebProcessTerminated,
  WindowDragFailed,
  WindowOperationFailed,
  WindowPairComposited,
  WindowPairHidden,
  WindowPairInitialized,
  WindowPairShown,
};
inline constexpr std::size_t kLogEventCount = 41;
PELORINE_ENUM_TEXTS(LogEventKind, {ActivationPolicyProhibited, "activation_policy_prohibited"},
                    {FeedbackSendFailed, "feedback_send_failed"}, {FeedbackSent, "feedback_sent"},
                    {FeedbackWindowOpened, "feedback_window_opened"}, {HistoryWindowOpened, "history_window_opened"},
                    {LocalDataDeleted, "local_data_deleted"}, {LocalStoreRecovered, "local_store_recovered"},
                    {LocalStoreSessionsLost, "local_store_sessions_lost"},
                    {LocalStoreWriteFailed, "local_store_write_failed"}, {PanelMovedObserved, "panel_moved_observed"},
                    {PointerTrackingObserved, "pointer_tracking_observed"},
                    {PresenceActivateFailed, "presence_activate_failed"}, {PresenceJoinFailed, "presence_join_failed"},
                    {PresenceSessionLive, "presence_session_live"}, {PresenceSocketFailed, "presence_socket_failed"},
                    {PresenceStartSessionFailed, "presence_start_session_failed"},
                    {PresenceTokenFailed, "presence_token_failed"},
                    {PresenceWorkerPanicked, "presence_worker_panicked"}, {SettingsSelected, "settings_selected"},
                    {SurfaceChangeApplied, "surface_change_applied"}, {SurfaceChangeFailed, "surface_change_failed"},
                    {SurfaceChangeRetried, "surface_change_retried"},
                    {SurfaceChangeRequested, "surface_change_requested"}, {TrayInitialized, "tray_initialized"},
                    {TrayRegisteredLate, "tray_registered_late"}, {TrayUnregistered, "tray_unregistered"},
                    {UpdateAvailable, "update_available"}, {UpdateCheckStarted, "update_check_started"},
                    {UpdateFailed, "update_failed"}, {UpdateInstallReady, "update_install_ready"},
                    {UpdateNotAvailable, "update_not_available"}, {UpdateRestartDeferred, "update_restart_deferred"},
                    {UpdateRestartRequested, "update_restart_requested"}, {WebPageReloaded, "web_page_reloaded"},
                    {WebProcessTerminated, "web_process_terminated"}, {WindowDragFailed, "window_drag_failed"},
                    {WindowOperationFailed, "window_operation_failed"},
                    {WindowPairComposited, "window_pair_composited"}, {WindowPairHidden, "window_pair_hidden"},
                    {WindowPairInitialized, "window_pair_initialized"}, {WindowPairShown, "window_pair_shown"})
static_assert(base::texts_of<LogEventKind>().size() == kLogEventCount);

inline std::string_view event_name(LogEventKind kind) { return base::to_string(kind); }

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
  // Finished sessions still unwritten when the process ends, after the
  // exit's retries.
  static LogEvent local_store_sessions_lost(std::uint32_t sessions);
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
  // A tray host took the item after tray_unregistered was written; once.
  static LogEvent tray_registered_late() { return LogEvent(LogEventKind::TrayRegisteredLate); }
  // No tray host took the item after the last making of it; written once.
  static LogEvent tray_unregistered() { return LogEvent(LogEventKind::TrayUnregistered); }
  static LogEvent update_available() { return LogEvent(LogEventKind::UpdateAvailable); }
  static LogEvent update_check_started(UpdateTriggerLog trigger);
  static LogEvent update_failed(UpdateFailureStageLog stage);
  static LogEvent update_install_ready() { return LogEvent(LogEventKind::UpdateInstallReady); }
  static LogEvent update_not_available() { return LogEvent(LogEventKind::UpdateNotAvailable); }
  static LogEvent update_restart_deferred() { return LogEvent(LogEventKind::UpdateRestartDeferred); }
  static LogEvent update_restart_requested() { return LogEvent(LogEventKind::UpdateRestartRequested); }
  // A window's page left blank after crashing too often was loaded again.
  static LogEvent web_page_reloaded(PageWindow window, PageReloadCause cause);
  // A window's page went with its web process, and whether it was loaded
  // again at once (not after crashing three times within a minute).
  static LogEvent web_process_terminated(PageWindow window, PageLossReason reason, bool reloaded);
  // The panel's move from its grip could not begin (no press held on it).
  static LogEvent window_drag_failed() { return LogEvent(LogEventKind::WindowDragFailed); }
  static LogEvent window_operation_failed(WindowOperation operation);
  // Whether a compositor draws the screen, at start and after each change.
  static LogEvent window_pair_composited(bool composited);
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
  LogEvent& number(std::string_view name, std::uint32_t value);
  Field& next_field();

  LogEventKind kind_;
  std::array<Field, 3> fields_{};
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
