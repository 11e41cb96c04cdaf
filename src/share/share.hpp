#pragma once
// Sharing a day's result to X: the image goes to the clipboard (or, failing
// that, into Downloads), then the browser opens X's post page with the text.
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "privacy/browser.hpp"
#include "share/png.hpp"

namespace shell {
class App;
class Clipboard;
}  // namespace shell

namespace share {

// True while a share is being processed, in the whole process.
extern std::atomic<bool> SHARE_BUSY;

struct ShareResult {
  bool copied = false;                    // "copied", else "saved"
  std::optional<std::string> saved_name;  // the file's name when saved
  bool browser_opened = false;
  base::Json to_json() const;
};

using ShareOutcome = base::Result<ShareResult, std::string>;

// Form data encoding (UTF-8 bytes; letters, digits and *-._ kept; space as "+").
std::string form_encode(std::string_view text);

// X's post page with the day's text and the hashtag, or "share_invalid_record".
base::Result<std::string, std::string> share_url(std::uint32_t completed_sessions, std::uint32_t focused_minutes);

// "pelorine-YYYYMMDD-HHMMSS.png" (then "-2" .. "-100") in the folder, created
// new and synced; the path, or "share_save_failed".
base::Result<std::filesystem::path, std::string> save_png_at(const std::filesystem::path& folder,
                                                             std::span<const std::uint8_t> bytes,
                                                             const std::tm& local_now);

// What the work reaches outside itself; tests replace each part.
struct ShareEnv {
  // Puts the image on the clipboard; false when it did not.
  std::function<bool(const RgbaImage&)> write_clipboard;
  // The user's Downloads folder; none when it is not configured.
  std::function<std::optional<std::filesystem::path>()> downloads_dir;
  std::function<std::tm()> local_now;
  privacy::Browser browser;
};

// The environment of a running program: the shell's clipboard (none in
// headless), XDG Downloads, the local clock, xdg-open.
ShareEnv system_env(shell::App& app);

// The work, in order, stopping at the first error.
ShareOutcome share_for_window(std::string_view label, std::uint32_t completed_sessions, std::uint32_t focused_minutes,
                              std::span<const std::uint8_t> png, const ShareEnv& env);

// Owns an admitted share: however the job ends (answered, thrown, dropped
// unrun) the busy flag goes back to false before the answer goes out; a job
// that did not answer answers "share_failed".
class Admission {
 public:
  using Reply = std::function<void(ShareOutcome)>;
  Admission(std::atomic<bool>& busy, Reply reply) : busy_(&busy), reply_(std::move(reply)) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() { finish(base::err(std::string("share_failed"))); }
  void finish(ShareOutcome outcome);

 private:
  std::atomic<bool>* busy_;
  Reply reply_;
};

// The admission gate: refuses at once ("share_window_not_allowed" before the
// busy flag is touched, then "share_busy"), else hands the work to `start`
// (which runs it on the blocking pool) and answers through `reply`.
void with_share_admission(std::string_view label, std::atomic<bool>& busy,
                          const std::function<void(std::function<void()>)>& start, std::function<ShareOutcome()> work,
                          Admission::Reply reply);

// The command body: admission, then the work on the app's blocking pool.
void share_image(shell::App& app, std::string_view label, std::uint32_t completed_sessions,
                 std::uint32_t focused_minutes, std::vector<std::uint8_t> png, Admission::Reply reply);

}  // namespace share
