/*
 * Checks the URL allow-list and the two open functions, then the runner that starts real
 * processes. The first group puts a recording runner into Browser, so nothing is launched and the
 * program, argument and bound handed over can be compared. The second group writes small shell
 * scripts into a temporary directory and judges the runner by its outcome and by what the scripts
 * leave in files or print. One test changes process-wide state, descriptor 0 and the output
 * reservation, and puts both back at its end.
 */
#include "privacy/browser.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace std::chrono_literals;
using privacy::RunOutcome;

// Written out instead of taken from privacy_page_url(), so that the function is compared with an
// independent value. A build with another web origin fails these tests.
const std::string kPrivacy = "https://pelorine.example/privacy/";

// The privacy page must match exactly, so a missing slash, a query or a different case is refused,
// while the post address is only a prefix. Other control bytes pass: just NUL, LF and CR are
// rejected. The NUL case needs an explicit length, because a plain literal would end at the NUL:
// 27 bytes of prefix, 5 for "text=" and 3 for a, NUL and b make 35.
TEST(OpenBrowser, AllowsOnlyThePrivacyPageAndPostIntents) {
  const struct {
    std::string url;
    bool allowed;
  } cases[] = {
      {kPrivacy, true},
      {"https://pelorine.example/privacy", false},
      {"https://pelorine.example/privacy/?a", false},
      {"https://pelorine.example/privacy/x", false},
      {"HTTPS://pelorine.example/privacy/", false},
      {"https://x.com/intent/tweet?", true},
      {"https://x.com/intent/tweet?text=a%0Ab&hashtags=PELORINE", true},
      {"https://x.com/intent/tweet?text=\x01\x7f", true},
      {"https://x.com/intent/tweet?text=a\nb", false},
      {"https://x.com/intent/tweet?text=a\rb", false},
      {std::string("https://x.com/intent/tweet?text=a\0b", 35), false},
      {"https://x.com/intent/tweet", false},
      {"http://x.com/intent/tweet?text=a", false},
      {"https://x.com.evil/intent/tweet?text=a", false},
      {"https://twitter.com/intent/tweet?text=a", false},
      {"https://x.com/intent/tweets?text=a", false},
      {"https://x.com/intent/post?text=a", false},
      {"", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(privacy::url_allowed(c.url, kPrivacy), c.allowed) << c.url;
  EXPECT_EQ(std::string_view(privacy::kPostIntentPrefix).size(), 27u);
  EXPECT_EQ(privacy::privacy_page_url(), kPrivacy);  // the default web origin of a test build
}

// Starts no process: it stores copies of its arguments and returns the outcome fixed at
// construction. Tests keep their own shared_ptr, so they can still read the calls after Browser
// has used the runner.
class RecordingRunner final : public privacy::ProcessRunner {
 public:
  explicit RecordingRunner(RunOutcome outcome) : outcome_(outcome) {}
  RunOutcome run(const std::string& program, const std::string& argument, std::chrono::milliseconds bound) override {
    calls.push_back({program, argument, bound});
    return outcome_;
  }
  struct Call {
    std::string program, argument;
    std::chrono::milliseconds bound;
  };
  std::vector<Call> calls;

 private:
  RunOutcome outcome_;
};

// StillRunning counts as success, because an opener that outlives the bound may be the browser
// itself; only Failed becomes an error.
TEST(OpenBrowser, RunsTheOpenerOnAllowedUrlsOnlyAndReadsItsOutcome) {
  for (auto [outcome, ok] : {std::pair{RunOutcome::ExitedZero, true}, std::pair{RunOutcome::StillRunning, true},
                             std::pair{RunOutcome::Failed, false}}) {
    auto runner = std::make_shared<RecordingRunner>(outcome);
    privacy::Browser browser;
    browser.runner = runner;
    auto r = privacy::open_browser("https://x.com/intent/tweet?text=x", browser);
    EXPECT_EQ(r.ok(), ok);
    if (!ok) {
      EXPECT_EQ(r.error(), "browser_open_failed");
    }
    ASSERT_EQ(runner->calls.size(), 1u);
    EXPECT_EQ(runner->calls[0].program, "/usr/bin/xdg-open");
    EXPECT_EQ(runner->calls[0].argument, "https://x.com/intent/tweet?text=x");
    EXPECT_EQ(runner->calls[0].bound, 5s);
  }
  // This runner would report success, so the error can only come from the URL check, and the empty
  // call list shows that the check precedes the launch.
  auto runner = std::make_shared<RecordingRunner>(RunOutcome::ExitedZero);
  privacy::Browser browser;
  browser.runner = runner;
  auto refused = privacy::open_browser("https://example.com/", browser);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "browser_open_failed");
  EXPECT_TRUE(runner->calls.empty());
}

// The label is compared exactly, so "Capsule" and the empty label are refused before the runner is
// reached.
TEST(OpenPrivacyPolicy, OnlyForTheCapsule) {
  for (const char* label : {"overlay", "history", "feedback", "Capsule", ""}) {
    auto runner = std::make_shared<RecordingRunner>(RunOutcome::ExitedZero);
    privacy::Browser browser;
    browser.runner = runner;
    auto r = privacy::open_privacy_policy(label, browser);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "privacy_window_not_allowed");
    EXPECT_TRUE(runner->calls.empty());
  }
  auto runner = std::make_shared<RecordingRunner>(RunOutcome::ExitedZero);
  privacy::Browser browser;
  browser.runner = runner;
  EXPECT_TRUE(privacy::open_privacy_policy("capsule", browser).ok());
  ASSERT_EQ(runner->calls.size(), 1u);
  EXPECT_EQ(runner->calls[0].argument, kPrivacy);

  // The inner "browser_open_failed" must be replaced by the code that belongs to this command.
  privacy::Browser failing;
  failing.runner = std::make_shared<RecordingRunner>(RunOutcome::Failed);
  auto r = privacy::open_privacy_policy("capsule", failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "privacy_open_failed");
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The name is fixed, so a second call in the same directory overwrites the earlier script, which
// must have finished by then.
std::filesystem::path write_script(const testing_support::TempDir& dir, const std::string& body) {
  auto path = dir / "opener";
  // The temporary stream closes at the end of this statement. A descriptor still open for writing
  // would make executing the script fail as busy.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

// The script records its argument count, then each argument in brackets. The shell expands $$
// before ls starts, so the listing shows the shell's descriptors, not those of ls.
TEST(SpawnRunner, PassesTheUrlAsItsOnlyArgumentWithNothingExpanded) {
  testing_support::TempDir dir;
  auto out = dir / "argv";
  auto script =
      write_script(dir, "printf '%s\\n' \"$#\" > '" + out.string() + "'\nfor a; do printf '[%s]' \"$a\" >> '" +
                            out.string() + "'; done\nls /proc/$$/fd >> '" + out.string() + ".fds'\nexit 0\n");
  // A descriptor left inheritable by some other part of the process.
  int leaked = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are passed on deliberately; the runner closes from 3 upwards, so only such
  // a number proves anything.
  ASSERT_GE(leaked, 3);
  const std::string url = "https://x.com/intent/tweet?text=$(touch pwned) `id` * ; a b&hashtags=$HOME";
  privacy::SpawnRunner runner;
  EXPECT_EQ(runner.run(script.string(), url, 5s), RunOutcome::ExitedZero);
  ::close(leaked);
  EXPECT_EQ(read_file(out), "1\n[" + url + "]");
  // 0, 1, 2 and the shell's own descriptor for the script at most.
  std::istringstream fds(read_file(out.string() + ".fds"));
  std::string fd;
  while (fds >> fd) EXPECT_NE(fd, std::to_string(leaked));
}

// Under --headless our standard input is the command pipe and our standard
// output the answers: the opener reads /dev/null, and while the output is
// reserved it writes to standard error instead.
TEST(SpawnRunner, TheOpenerNeitherReadsOurInputNorWritesIntoReservedOutput) {
  testing_support::TempDir dir;
  auto read = dir / "read";
  auto script = write_script(dir, "cat > '" + read.string() + "'\necho opener-output\nexit 0\n");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The line waits unread in the pipe. If the child inherited our input, cat would copy these 11
  // bytes and then meet end of file, because the write end is closed next.
  ASSERT_EQ(::write(pipe_fds[1], "{\"id\":\"a\"}\n", 11), 11);
  ::close(pipe_fds[1]);
  const int saved_stdin = ::dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(::dup2(pipe_fds[0], STDIN_FILENO), STDIN_FILENO);
  ::close(pipe_fds[0]);
  for (bool reserved : {false, true}) {
    SCOPED_TRACE(reserved);
    privacy::reserve_standard_output(reserved);
    // Capturing redirects the descriptors themselves, so a child process's output is caught too.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    privacy::SpawnRunner runner;
    const auto outcome = runner.run(script.string(), "u", 5s);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome, RunOutcome::ExitedZero);
    EXPECT_EQ(read_file(read), "") << "the opener read our standard input";
    EXPECT_EQ(out, reserved ? "" : "opener-output\n");
    EXPECT_EQ(err, reserved ? "opener-output\n" : "");
  }
  // The flag is global and would otherwise redirect the openers of later tests.
  privacy::reserve_standard_output(false);
  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
}

// The third script dies by a signal and so has no exit status at all, which must count as failure
// just as status 3 does.
TEST(SpawnRunner, ExitStatusDecidesAndAMissingProgramFails) {
  testing_support::TempDir dir;
  privacy::SpawnRunner runner;
  EXPECT_EQ(runner.run(write_script(dir, "exit 0\n").string(), "u", 5s), RunOutcome::ExitedZero);
  EXPECT_EQ(runner.run(write_script(dir, "exit 3\n").string(), "u", 5s), RunOutcome::Failed);
  EXPECT_EQ(runner.run(write_script(dir, "kill -TERM $$\n").string(), "u", 5s), RunOutcome::Failed);
  EXPECT_EQ(runner.run((dir / "missing").string(), "u", 5s), RunOutcome::Failed);
}

bool process_gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  return !stat.good();  // a zombie would still have its entry
}

// The script loops until the release file appears, so the 200 ms bound is certain to pass first.
// $$ is the pid of the spawned child itself, because running a script through its interpreter
// keeps the pid.
TEST(SpawnRunner, AnOpenerOutlivingTheBoundCountsAsOpenedAndIsReaped) {
  testing_support::TempDir dir;
  auto pidfile = dir / "pid";
  auto release = dir / "release";
  auto script = write_script(dir, "echo $$ > '" + pidfile.string() + "'\nwhile [ ! -e '" + release.string() +
                                      "' ]; do sleep 0.02; done\nexit 0\n");
  privacy::SpawnRunner runner;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runner.run(script.string(), "u", 200ms), RunOutcome::StillRunning);
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::scaled(3s));
  std::string pid = read_file(pidfile);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());
  // Reaching the bound must not kill the opener.
  EXPECT_FALSE(process_gone(pid));
  std::ofstream(release) << "";
  (void)testing_support::eventually([&] { return process_gone(pid); }, 10s, 10ms);
  // The entry disappears only once the background thread has waited for the child, so this checks
  // the reaping and not just the exit.
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
