#pragma once
// Feedback and issue reports to the maker's feedback service; an issue
// report that cannot be delivered is exported to the Desktop instead.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/http/client.hpp"
#include "base/result.hpp"

namespace report {

inline constexpr std::size_t kMaxMessageChars = 2000;
inline constexpr std::size_t kLogTailBytes = 262'144;

// Leading and trailing Unicode White_Space removed (the text is UTF-8).
std::string trim_white_space(std::string_view text);
// Unicode scalar values in valid UTF-8.
std::size_t count_scalars(std::string_view text);

// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fractional digits.
std::string occurred_at(std::chrono::system_clock::time_point t);

struct FeedbackPayload {
  std::string kind;  // "feedback" or "issue"
  std::string app_version;
  std::string os_family;
  std::string occurred_at;
  std::string logs;
  std::string message;

  static FeedbackPayload make(std::string kind, std::string logs, std::string message,
                              std::chrono::system_clock::time_point now);
  std::string to_json() const;
};

// The origin's URL with the path "/api/feedback" (query and fragment gone,
// user information and port kept): https to any host, http only to
// "127.0.0.1" and "localhost". Nothing for any other origin.
std::optional<std::string> feedback_endpoint(std::string_view origin);

// PELORINE_FEEDBACK_ORIGIN unchanged when set and UTF-8, else the built-in
// origin (the maker's web origin).
std::string feedback_origin();

struct Delivery {
  std::string origin;
  std::chrono::milliseconds timeout{10'000};
  base::http::Trust trust = base::http::Trust::system();
};

// True exactly when the service answered 2xx (the body is never read).
bool post_feedback(const Delivery& delivery, const FeedbackPayload& payload);

// The log tail: the rotated copy then the log, whole lines, newest last, at
// most kLogTailBytes. "" without a log path.
base::Result<std::string, std::error_code> collect_feedback_logs(const std::optional<std::filesystem::path>& log);
// Appends a log file's last kLogTailBytes + 1 bytes (after a line feed
// when the buffer does not end in one), enough for the tail of whole lines.
// Only the program's own file is read (base::paths::is_own_file): anything
// else at the path is skipped, a symbolic link (never followed) or a hard
// link to another file included.
std::error_code append_if_present(std::string& buffer, const std::filesystem::path& path);
// Copies a log file into the folder under its own name, at most its newest
// whole lines within the log's rotation size; a path that cannot be examined
// is skipped (true), one that holds anything but the program's own file
// fails (a symbolic link, never followed, or a hard link too).
bool copy_if_present(const std::filesystem::path& source, const std::filesystem::path& folder);

enum class Finish { Sent, Exported, Failed };
Finish finish_delivery(bool delivered, const std::optional<std::filesystem::path>& log,
                       const std::filesystem::path& desktop, std::string_view stamp);

// What the commands reach outside themselves; tests replace each part.
struct ReportEnv {
  std::function<Delivery()> delivery;
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<std::tm()> local_now;
  std::function<std::optional<std::filesystem::path>()> desktop_dir;
  std::function<std::optional<std::filesystem::path>()> log_path;
};
ReportEnv system_env();

// null on success, else "invalid_message" or "delivery_failed"; logs
// `feedback_send_failed` or `feedback_sent`.
base::Result<void, std::string> send_feedback(std::string_view message, const ReportEnv& env);
// "sent" or "exported", else "export_failed". Logs nothing.
base::Result<std::string, std::string> report_issue(const ReportEnv& env);

}  // namespace report
