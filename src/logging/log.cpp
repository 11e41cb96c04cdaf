/*
 * Builds diagnostic events, renders each as one JSON line and delivers that line to standard
 * output and, when a path is set, to a file. A factory picks the event kind and fills field slots
 * through text, flag and number, which return the event so that calls can be chained. write
 * renders the event, prints it, copies the current path under one mutex and then appends under
 * another. Lines reach a file only after init has succeeded; before that, or after a failed init,
 * they go to standard output alone.
 */
#include "logging/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/paths.hpp"
#include "shell/stdout_writer.hpp"

namespace logging {
namespace {

// Neither lock is ever held together with the other, and a failure elsewhere
// never disables them (std::mutex has no poisoning).
std::mutex g_path_mutex;
std::optional<std::filesystem::path> g_log_path;
std::mutex g_append_mutex;

// The size check, rotation, open and write share one lock, so two threads cannot both rotate or
// write around a half-finished rename. The lock covers this process only. Every failure returns
// quietly and the line is missing from the file.
void append_line(const std::filesystem::path& path, const std::string& line) {
  std::lock_guard lock(g_append_mutex);
  struct stat st {};
  // The size is taken before the new line is added and must exceed the limit: 5,242,880 bytes is
  // still appended to, 5,242,881 rotates. A failed stat, as when the file does not exist yet,
  // skips rotation.
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kRotateAboveBytes) {
    auto rotated = rotated_path(path);
    struct stat rst {};
    // lstat looks at the name itself, so even a dangling symbolic link counts as present, and
    // unlink then removes the link rather than its target.
    if (::lstat(rotated.c_str(), &rst) == 0) {
      if (::unlink(rotated.c_str()) != 0) return;
    }
    // Once renamed, the old name is free and the open below starts a new file. If the rename
    // fails, the oversized log is not appended to.
    if (::rename(path.c_str(), rotated.c_str()) != 0) return;
  }
  int fd = base::paths::open_private_append(path);
  if (fd < 0) return;
  // Line and newline are joined first so that a single write call carries the whole record.
  std::string out = line;
  out.push_back('\n');
  ssize_t ignored = ::write(fd, out.data(), out.size());
  (void)ignored;
  ::close(fd);
}

}  // namespace

// Slots fill from the left, so the order of calls is the order in the JSON. With all three taken,
// the last slot is returned and a fourth field would replace the third.
LogEvent::Field& LogEvent::next_field() {
  for (auto& f : fields_) {
    if (f.type == Field::Type::None) return f;
  }
  return fields_.back();
}

LogEvent& LogEvent::text(std::string_view name, std::string_view value) {
  auto& f = next_field();
  // Only views are kept, so name and value must outlive the event; the factories pass literals and
  // to_string results.
  f = Field{Field::Type::Text, name, value, 0};
  return *this;
}
LogEvent& LogEvent::flag(std::string_view name, bool value) {
  auto& f = next_field();
  f = Field{Field::Type::Bool, name, {}, value ? 1u : 0u};
  return *this;
}
LogEvent& LogEvent::number(std::string_view name, std::uint32_t value) {
  auto& f = next_field();
  f = Field{Field::Type::Uint, name, {}, value};
  return *this;
}

LogEvent LogEvent::history_window_opened(HistoryEntrySurface s) {
  return LogEvent(LogEventKind::HistoryWindowOpened).text("entry_surface", to_string(s));
}
LogEvent LogEvent::local_store_recovered() {
  return LogEvent(LogEventKind::LocalStoreRecovered).flag("recovered", true);
}
LogEvent LogEvent::local_store_sessions_lost(std::uint32_t sessions) {
  return LogEvent(LogEventKind::LocalStoreSessionsLost).number("sessions", sessions);
}
LogEvent LogEvent::local_store_write_failed(LogErrorCode c) {
  return LogEvent(LogEventKind::LocalStoreWriteFailed).text("code", to_string(c));
}
LogEvent LogEvent::presence_activate_failed(PresenceActivateFailureReason r) {
  return LogEvent(LogEventKind::PresenceActivateFailed).text("reason", to_string(r));
}
LogEvent LogEvent::presence_join_failed(PresenceJoinFailureReason r) {
  return LogEvent(LogEventKind::PresenceJoinFailed).text("reason", to_string(r));
}
LogEvent LogEvent::presence_token_failed(PresenceTokenFailureReason r) {
  return LogEvent(LogEventKind::PresenceTokenFailed).text("reason", to_string(r));
}
LogEvent LogEvent::surface_change_applied(SurfaceKind s) {
  return LogEvent(LogEventKind::SurfaceChangeApplied).text("surface", to_string(s));
}
LogEvent LogEvent::surface_change_failed(SurfaceKind s, SurfaceStage st) {
  return LogEvent(LogEventKind::SurfaceChangeFailed).text("surface", to_string(s)).text("stage", to_string(st));
}
LogEvent LogEvent::surface_change_retried(SurfaceKind s) {
  return LogEvent(LogEventKind::SurfaceChangeRetried).text("surface", to_string(s));
}
LogEvent LogEvent::surface_change_requested(SurfaceKind s) {
  return LogEvent(LogEventKind::SurfaceChangeRequested).text("surface", to_string(s));
}
LogEvent LogEvent::tray_initialized() { return LogEvent(LogEventKind::TrayInitialized).number("items", 6); }
LogEvent LogEvent::update_check_started(UpdateTriggerLog t) {
  return LogEvent(LogEventKind::UpdateCheckStarted).text("trigger", to_string(t));
}
LogEvent LogEvent::update_failed(UpdateFailureStageLog s) {
  return LogEvent(LogEventKind::UpdateFailed).text("stage", to_string(s));
}
LogEvent LogEvent::web_page_reloaded(PageWindow w, PageReloadCause c) {
  return LogEvent(LogEventKind::WebPageReloaded).text("window", to_string(w)).text("cause", to_string(c));
}
LogEvent LogEvent::web_process_terminated(PageWindow w, PageLossReason r, bool reloaded) {
  // This uses all three slots; a further field here needs a larger fields_ array.
  return LogEvent(LogEventKind::WebProcessTerminated)
      .text("window", to_string(w))
      .text("reason", to_string(r))
      .flag("reloaded", reloaded);
}
LogEvent LogEvent::window_operation_failed(WindowOperation o) {
  return LogEvent(LogEventKind::WindowOperationFailed).text("operation", to_string(o));
}
LogEvent LogEvent::window_pair_composited(bool composited) {
  return LogEvent(LogEventKind::WindowPairComposited).flag("composited", composited);
}

LogEvent LogEvent::window_pair_initialized() {
  return LogEvent(LogEventKind::WindowPairInitialized).flag("overlay_click_through", true);
}

std::string render(const LogEvent& event) {
  // Names and closed-set values are plain ASCII without quotes or escapes,
  // so they are written as they stand.
  std::string out;
  out.reserve(128);
  out += "{\"event\":\"";
  out += event_name(event.kind_);
  out += '"';
  for (const auto& f : event.fields_) {
    if (f.type == LogEvent::Field::Type::None) continue;
    // The comma can always lead because the event name has already been written, as in
    // {"event":"tray_initialized","items":6}.
    out += ",\"";
    out += f.name;
    out += "\":";
    switch (f.type) {
      case LogEvent::Field::Type::Text:
        out += '"';
        out += f.text;
        out += '"';
        break;
      case LogEvent::Field::Type::Bool:
        out += f.number != 0 ? "true" : "false";
        break;
      case LogEvent::Field::Type::Uint:
        out += std::to_string(f.number);
        break;
      case LogEvent::Field::Type::None:
        break;
    }
  }
  out += '}';
  return out;
}

// Only the last extension is replaced: "a.log.jsonl" becomes "a.log.jsonl.old", while "a.txt"
// becomes "a.jsonl.old".
std::filesystem::path rotated_path(const std::filesystem::path& path) {
  auto p = path;
  p.replace_extension(".jsonl.old");
  return p;
}

// The old path is cleared first, so a failed init leaves no file set. The lock is released while
// directories are made, and the new path is published only after that succeeds. The log file
// itself is not opened here.
std::error_code init(const std::filesystem::path& path) {
  {
    std::lock_guard lock(g_path_mutex);
    g_log_path.reset();
  }
  if (path.has_parent_path()) {
    if (auto ec = base::paths::create_private_dirs(path.parent_path())) return ec;
  }
  std::lock_guard lock(g_path_mutex);
  g_log_path = path;
  return {};
}

void write(const LogEvent& event) {
  std::string line = render(event);
  // Dropped rather than waited for when standard output is not read.
  shell::print_stdout_droppable(line);
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lock(g_path_mutex);
    // The path is copied so that this lock is released before any file work begins.
    path = g_log_path;
  }
  if (!path) return;
  append_line(*path, line);
}

std::optional<std::filesystem::path> current_path() {
  std::lock_guard lock(g_path_mutex);
  return g_log_path;
}

}  // namespace logging
