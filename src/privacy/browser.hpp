#pragma once
// Opening the user's web browser, only on the privacy page and X's post page.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace privacy {

// X's post-intent address with the "?" that opens its query.
inline constexpr std::string_view kPostIntentPrefix = "https://x.com/intent/tweet?";

// The maker's privacy page: the web origin of this build + "/privacy/".
std::string privacy_page_url();

// Whether the URL may be opened: exactly the privacy page, or X's prefix
// followed by anything; never with NUL, LF or CR.
bool url_allowed(std::string_view url, std::string_view privacy_url);

enum class RunOutcome {
  ExitedZero,    // the opener finished and succeeded
  Failed,        // it could not start, or finished with another status
  StillRunning,  // it outlived the bound (it is reaped in the background)
};

// Starts a program with one argument (no shell) and waits a bounded time.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual RunOutcome run(const std::string& program, const std::string& argument, std::chrono::milliseconds bound) = 0;
};

// posix_spawn: standard input from /dev/null, standard output and error
// inherited (output to standard error while it is reserved, below), every
// other descriptor closed in the child, default signal dispositions and an
// empty signal mask.
class SpawnRunner final : public ProcessRunner {
 public:
  RunOutcome run(const std::string& program, const std::string& argument, std::chrono::milliseconds bound) override;
};

// Under --headless standard input carries the commands and standard output
// their answers: a terminal browser started by xdg-open must neither read
// the one nor write into the other. Set once at start-up.
void reserve_standard_output(bool reserved);

struct Browser {
  std::shared_ptr<ProcessRunner> runner = std::make_shared<SpawnRunner>();
  std::string program = "/usr/bin/xdg-open";
  // xdg-open may run the browser itself in the foreground; past this the
  // browser counts as opened.
  std::chrono::milliseconds bound{5'000};
  std::string privacy_url = privacy_page_url();
};

// Success, or "browser_open_failed". Blocks up to the bound: never on the main thread.
base::Result<void, std::string> open_browser(std::string_view url, const Browser& browser = Browser{});

// The command body: null, "privacy_window_not_allowed" or "privacy_open_failed".
base::Result<void, std::string> open_privacy_policy(std::string_view label, const Browser& browser = Browser{});

}  // namespace privacy
