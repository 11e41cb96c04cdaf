// Starts the real program headless and talks to it over its standard streams.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace {

using testing_support::Subprocess;
using testing_support::TempDir;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::vector<std::string> kUnsetXdg = {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};

TEST(HeadlessProgram, AnswersUnknownCommandWritesLogAndExitsZeroOnEndOfInput) {
  TempDir home;
  Subprocess p(PELORINE_DESKTOP_BIN, {"--headless"}, {{"HOME", home.path().string()}}, kUnsetXdg);
  ASSERT_TRUE(p.started());
  p.write_line(R"({"id":1,"window":"capsule","cmd":"no_such_command","args":{}})");
  p.write_line("not json");
  p.write_line(R"({"id":2,"cmd":"timer_poll","args":{"a":1,"a":2}})");
  p.write_line(R"({"id":"b","cmd":"timer_poll"})");
  ASSERT_TRUE(p.read_until(R"("answer":"b")"));
  p.close_stdin();
  auto status = p.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);

  const auto& out = p.output();
  EXPECT_NE(out.find(R"({"answer":1,"ok":false,"error":"Command no_such_command not found"})"), std::string::npos)
      << out;
  EXPECT_NE(
      out.find(
          R"({"answer":null,"ok":false,"error":"invalid command line: expected one JSON object without repeated member names"})"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find(R"({"event":"activation_policy_prohibited"})"), std::string::npos) << out;
  EXPECT_EQ(out.find(R"("answer":2)"), std::string::npos) << "a line with a repeated member is refused whole";

  auto log = home.path() / ".local" / "state" / "com.pelorine.desktop" / "pelorine.log.jsonl";
  EXPECT_EQ(read_file(log), "{\"event\":\"activation_policy_prohibited\"}\n");
}

// A command line nested `depth` levels in all: the line, its arguments, the
// event, then arrays in a member the event reader ignores.
std::string event_line(int id, int depth) {
  const std::string arrays = std::string(depth - 3, '[') + std::string(depth - 3, ']');
  return R"({"id":)" + std::to_string(id) +
         R"(,"cmd":"event_record","args":{"event":{"eventName":"app_opened","properties":{"launchSource":"direct"},"extra":)" +
         arrays + "}}}";
}

// The event line of `event_line` with an object of `n` members in the
// member the event reader ignores.
std::string members_line(int id, int n) {
  std::string object = "{";
  for (int i = 0; i < n; ++i) object += (i > 0 ? ",\"m" : "\"m") + std::to_string(i) + "\":0";
  const std::string line = event_line(id, 4);
  return line.substr(0, line.size() - 5) + object + "}}}}";
}

TEST(HeadlessProgram, RefusesLinesNestedDeeperThan128LevelsOrWithObjectsOfMoreThan256Members) {
  TempDir home;
  Subprocess p(PELORINE_DESKTOP_BIN, {"--headless"}, {{"HOME", home.path().string()}}, kUnsetXdg);
  ASSERT_TRUE(p.started());
  p.write_line(event_line(1, 128));
  p.write_line(event_line(2, 129));
  p.write_line(event_line(3, 100'000));
  p.write_line(std::string(100'000, '['));
  p.write_line(members_line(4, 256));
  p.write_line(members_line(5, 257));
  p.write_line(R"({"id":"last","cmd":"timer_poll"})");
  ASSERT_TRUE(p.read_until(R"("answer":"last")")) << p.output();
  p.close_stdin();
  auto status = p.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);

  const auto& out = p.output();
  EXPECT_NE(out.find(R"({"answer":1,"ok":true,"value":null})"), std::string::npos) << out;
  const std::string refused =
      R"({"answer":null,"ok":false,"error":"invalid command line: JSON nested deeper than 128 levels"})";
  std::size_t count = 0;
  for (auto at = out.find(refused); at != std::string::npos; at = out.find(refused, at + 1)) ++count;
  EXPECT_EQ(count, 3u) << out;
  EXPECT_EQ(out.find(R"("answer":2)"), std::string::npos);
  EXPECT_EQ(out.find(R"("answer":3)"), std::string::npos);
  EXPECT_NE(out.find(R"({"answer":4,"ok":true,"value":null})"), std::string::npos) << out;
  EXPECT_NE(
      out.find(
          R"({"answer":null,"ok":false,"error":"invalid command line: a JSON object with more than 256 members"})"),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find(R"("answer":5)"), std::string::npos);
}

// One program per data folder: a second start beside a running one ends at
// once with its line; another data folder runs side by side.
TEST(HeadlessProgram, SecondStartOnTheSameDataFolderEndsAtOnce) {
  TempDir home, other;
  Subprocess first(PELORINE_DESKTOP_BIN, {"--headless"}, {{"HOME", home.path().string()}}, kUnsetXdg);
  ASSERT_TRUE(first.read_until("activation_policy_prohibited"));

  Subprocess second(PELORINE_DESKTOP_BIN, {"--headless"}, {{"HOME", home.path().string()}}, kUnsetXdg, true);
  auto status = second.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(second.output(), "PELORINE is already running for this user; this start ends here\n");

  Subprocess beside(PELORINE_DESKTOP_BIN, {"--headless"}, {{"HOME", other.path().string()}}, kUnsetXdg);
  EXPECT_TRUE(beside.read_until("activation_policy_prohibited"));

  first.write_line(R"({"id":"still","cmd":"store_settings_set","args":{"key":"strength","value":"weak"}})");
  EXPECT_TRUE(first.read_until(R"({"answer":"still","ok":true,"value":null})")) << first.output();
}

// One headless run with HOME at `home`, under the usual umask, from its
// start to the end of its input.
void start_and_end(const TempDir& home) {
  const mode_t previous = ::umask(022);
  Subprocess p(PELORINE_DESKTOP_BIN, {"--headless"}, {{"HOME", home.path().string()}}, kUnsetXdg);
  ::umask(previous);
  ASSERT_TRUE(p.read_until("activation_policy_prohibited")) << p.output();
  p.close_stdin();
  ASSERT_EQ(p.wait(), std::optional<int>(0));
}

mode_t mode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Under the usual umask the folders a first start creates are its owner's
// alone; a base folder that already exists keeps its mode.
TEST(HeadlessProgram, FoldersItCreatesAreTheOwnersAlone) {
  TempDir home;
  std::filesystem::create_directories(home.path() / ".local");
  std::filesystem::permissions(home.path() / ".local", std::filesystem::perms(0755));
  start_and_end(home);
  EXPECT_EQ(mode(home.path() / ".local"), 0755u);
  for (const char* dir :
       {".local/share", ".local/share/PELORINE", ".local/state", ".local/state/com.pelorine.desktop"}) {
    EXPECT_EQ(mode(home.path() / dir), 0700u) << dir;
  }
}

// Folders an earlier build left open to everyone become the owner's alone
// at the next start; the files in them keep their modes.
TEST(HeadlessProgram, OpenFoldersOfAnEarlierBuildAreClosed) {
  TempDir home;
  const auto data = home.path() / ".local/share/PELORINE";
  const auto logs = home.path() / ".local/state/com.pelorine.desktop";
  for (const auto& [dir, file] : {std::pair{data, "pelorine.sqlite3"}, std::pair{logs, "pelorine.log.jsonl"}}) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / file).close();
    std::filesystem::permissions(dir / file, std::filesystem::perms(0644));
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
  }
  std::filesystem::permissions(home.path() / ".local/share", std::filesystem::perms(0755));
  start_and_end(home);
  EXPECT_EQ(mode(data), 0700u);
  EXPECT_EQ(mode(logs), 0700u);
  EXPECT_EQ(mode(data / "pelorine.sqlite3"), 0644u);
  EXPECT_EQ(mode(logs / "pelorine.log.jsonl"), 0644u);
  EXPECT_EQ(mode(home.path() / ".local/share"), 0755u) << "not the program's own";
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A restart replaces the program's image in the same process: the new image
// takes the lock anew, so a start beside it still ends at once.
TEST(HeadlessProgram, ARestartedProgramHoldsTheLockAgain) {
  TempDir home;
  const std::string started = R"({"event":"activation_policy_prohibited"})";
  Subprocess p(PELORINE_TESTBED_BIN, {"--headless"}, {{"HOME", home.path().string()}}, kUnsetXdg);
  ASSERT_TRUE(p.read_until(started)) << p.output();
  p.write_line(R"({"id":"r","cmd":"pelorine_test_restart"})");
  ASSERT_TRUE(p.read_while_not([&](const std::string& out) { return occurrences(out, started) == 2; })) << p.output();

  Subprocess second(PELORINE_DESKTOP_BIN, {"--headless"}, {{"HOME", home.path().string()}}, kUnsetXdg, true);
  auto status = second.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(second.output(), "PELORINE is already running for this user; this start ends here\n");

  p.write_line(R"({"id":"after","cmd":"store_settings_set","args":{"key":"strength","value":"weak"}})");
  EXPECT_TRUE(p.read_until(R"({"answer":"after","ok":true,"value":null})")) << p.output();
  p.close_stdin();
  EXPECT_EQ(p.wait(), std::optional<int>(0));
}

// What the program starts (the browser opener here, which leaves a process
// of its own behind as a browser would) never keeps the next start from
// running once the program has ended.
TEST(HeadlessProgram, AChildOutlivingTheProgramDoesNotHoldTheLock) {
  TempDir home;
  const auto pid_file = home.path() / "sleeper.pid";
  const auto opener = home.path() / "opener.sh";
  {
    std::ofstream script(opener);
    script << "#!/bin/sh\nsleep 30 </dev/null >/dev/null 2>&1 &\necho $! > '" << pid_file.string() << "'\n";
  }
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  std::optional<pid_t> sleeper;
  {
    Subprocess p(PELORINE_TESTBED_BIN, {"--headless"},
                 {{"HOME", home.path().string()}, {"PELORINE_TESTBED_OPENER", opener.string()}}, kUnsetXdg);
    ASSERT_TRUE(p.read_until("activation_policy_prohibited")) << p.output();
    p.write_line(R"({"id":"open","window":"capsule","cmd":"open_privacy_policy"})");
    ASSERT_TRUE(p.read_until(R"({"answer":"open","ok":true,"value":null})")) << p.output();
    const std::string pid_text = read_file(pid_file);
    ASSERT_FALSE(pid_text.empty());
    sleeper = static_cast<pid_t>(std::stol(pid_text));
    p.close_stdin();
    EXPECT_EQ(p.wait(), std::optional<int>(0));
  }
  ASSERT_EQ(::kill(*sleeper, 0), 0) << "the opener's child outlives the program";

  Subprocess next(PELORINE_DESKTOP_BIN, {"--headless"}, {{"HOME", home.path().string()}}, kUnsetXdg, true);
  EXPECT_TRUE(next.read_until("activation_policy_prohibited")) << next.output();
  EXPECT_EQ(next.output().find("already running"), std::string::npos) << next.output();
  ::kill(*sleeper, SIGKILL);
}

// One line of a query's output per row, from the program's store.
std::string query_store(const TempDir& home, const std::string& sql) {
  auto db = home.path() / ".local" / "share" / "PELORINE" / "pelorine.sqlite3";
  if (!std::filesystem::exists(db)) return "no store";
  Subprocess q("/usr/bin/sqlite3", {db.string(), sql}, {});
  return q.wait().has_value() ? q.output() : "sqlite3 did not end";
}

const char* const kAbandonedEvents =
    "SELECT json_extract(payload_json,'$.eventName')||':'||"
    "coalesce(json_extract(payload_json,'$.properties.reasonCategory'),'') FROM events ORDER BY id;";
const char* const kSessionRows = "SELECT completed, end_reason FROM sessions;";
const char* const kStartRecordedFocus =
    R"({"id":1,"cmd":"timer_start","args":{"minutes":25,"recordSession":true,"entrySurface":"waiting_card"}})";

// A stop from a service manager, Ctrl-C, a closed terminal and the quit key
// all end the running focus through the coordinated exit: the session is
// recorded as abandoned at exit and the program exits 0.
TEST(HeadlessProgram, EveryTerminationSignalRecordsTheRunningFocusAndExitsZero) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    TempDir home;
    Subprocess p(PELORINE_DESKTOP_BIN, {"--headless"},
                 {{"HOME", home.path().string()}, {"XDG_STATE_HOME", (home / "state").string()}}, kUnsetXdg);
    ASSERT_TRUE(p.started());
    p.write_line(kStartRecordedFocus);
    ASSERT_TRUE(p.read_until(R"({"answer":1,"ok":true,"value":{"state":"running")"));
    ::kill(p.pid(), sig);
    auto status = p.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(query_store(home, kSessionRows), "0|manual\n");
    EXPECT_EQ(query_store(home, kAbandonedEvents), "session_started:\nsession_abandoned:app_exit\n");
    EXPECT_TRUE(std::filesystem::exists(home / "state" / "com.pelorine.desktop" / "pelorine.log.jsonl"));
  }
}

// The signals a process catches and ignores, from its status file.
std::pair<std::uint64_t, std::uint64_t> caught_and_ignored(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::uint64_t caught = 0, ignored = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigCgt:")) caught = std::stoull(line.substr(7), nullptr, 16);
    if (line.starts_with("SigIgn:")) ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  return {caught, ignored};
}

// Started under nohup the program keeps a hang-up ignored, as asked; the
// other termination signals, and a hang-up otherwise, end it as a quit.
TEST(HeadlessProgram, AHangUpIgnoredByTheParentStaysIgnored) {
  const auto bit = [](int sig) { return std::uint64_t{1} << (sig - 1); };
  for (const bool nohup : {false, true}) {
    SCOPED_TRACE(nohup ? "under nohup" : "plain");
    TempDir home;
    std::vector<std::string> args = {"--headless"};
    if (nohup) args.insert(args.begin(), PELORINE_DESKTOP_BIN);
    Subprocess p(nohup ? "/usr/bin/nohup" : PELORINE_DESKTOP_BIN, args, {{"HOME", home.path().string()}}, kUnsetXdg);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.read_until("activation_policy_prohibited"));
    const auto [caught, ignored] = caught_and_ignored(p.pid());
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) EXPECT_NE(caught & bit(sig), 0u) << sigabbrev_np(sig);
    EXPECT_EQ((caught & bit(SIGHUP)) != 0, !nohup);
    EXPECT_EQ((ignored & bit(SIGHUP)) != 0, nohup);
    p.close_stdin();
    EXPECT_EQ(p.wait(), 0);
  }
}

// Fills the pipe (or terminal) on a process's standard output to the last
// byte, through a description of the test's own (the program's stays as it
// is).
bool fill_standard_output(pid_t pid) {
  const int fd =
      ::open(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string block(512, ' ');
  std::size_t wrote = 0;
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n > 0) {
      wrote += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      // A page's last bytes take a write no larger than they are.
      if (::write(fd, block.data(), 1) == 1) continue;
    }
    break;
  }
  ::close(fd);
  return wrote > 0;
}

// Standard output on a pipe that nobody reads and that is full: SIGTERM
// still ends the program promptly, with the running focus recorded.
TEST(HeadlessProgram, AFullStandardOutputDoesNotHoldUpTheExit) {
  TempDir home;
  Subprocess p(PELORINE_DESKTOP_BIN, {"--headless"}, {{"HOME", home.path().string()}}, kUnsetXdg);
  ASSERT_TRUE(p.started());
  p.write_line(kStartRecordedFocus);
  ASSERT_TRUE(p.read_until(R"({"answer":1,"ok":true,"value":{"state":"running")"));
  // From here on nothing is read.
  ASSERT_TRUE(fill_standard_output(p.pid()));
  ::kill(p.pid(), SIGTERM);
  auto status = p.wait_without_reading(std::chrono::seconds(15));
  ASSERT_TRUE(status.has_value()) << "the exit waited for the reader";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(query_store(home, kSessionRows), "0|manual\n");
  EXPECT_EQ(query_store(home, kAbandonedEvents), "session_started:\nsession_abandoned:app_exit\n");
}

// The program headless with its standard output on a pseudo-terminal whose
// other side the test holds, and its input on a pipe.
class OnTerminal {
 public:
  explicit OnTerminal(const TempDir& home) {
    int slave = -1, in[2];
    if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(slave, 1);
      for (const auto& name : kUnsetXdg) ::unsetenv(name.c_str());
      ::setenv("HOME", home.path().c_str(), 1);
      ::execl(PELORINE_DESKTOP_BIN, PELORINE_DESKTOP_BIN, "--headless", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(slave);
    ::close(in[0]);
    stdin_ = in[1];
  }
  ~OnTerminal() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void write_line(const std::string& line) {
    const std::string s = line + "\n";
    (void)!::write(stdin_, s.data(), s.size());
  }
  // Reads the terminal until `needle` has arrived.
  bool read_until(const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + testing_support::scaled(std::chrono::seconds(20));
    while (output_.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads about `bytes` from the terminal, making that much room.
  void take(std::size_t bytes) {
    char buf[4096];
    while (bytes > 0) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) return;
      const ssize_t n = ::read(master_, buf, std::min(sizeof buf, bytes));
      if (n <= 0) return;
      bytes -= static_cast<std::size_t>(n);
    }
  }
  // The exit status, without reading the terminal.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + testing_support::scaled(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      ::usleep(10'000);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  int stdin_ = -1;
  std::string output_;
  std::optional<int> status_;
};

// True when the terminal on the process's standard output takes no more
// (seen through a description of the test's own).
bool terminal_full(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  pollfd p{fd, POLLOUT, 0};
  const bool full = ::poll(&p, 1, 0) == 0;
  ::close(fd);
  return full;
}

// Standard output on a terminal that nobody reads any more (a hung terminal
// emulator, a stalled SSH session): a terminal that polls writable may take
// only part of a line, and the write waits for the reader. SIGTERM still
// ends the program promptly, with the running focus recorded.
TEST(HeadlessProgram, ATerminalNobodyReadsDoesNotHoldUpTheExit) {
  TempDir home;
  OnTerminal p(home);
  ASSERT_TRUE(p.started());
  p.write_line(kStartRecordedFocus);
  ASSERT_TRUE(p.read_until(R"({"answer":1,"ok":true,"value":{"state":"running")"));
  // From here on the terminal is read no more: filled to the last byte,
  // then given some room back, which the program's events take up again
  // line by line until one no longer fits.
  ASSERT_TRUE(fill_standard_output(p.pid()));
  p.take(8192);
  const auto deadline = std::chrono::steady_clock::now() + testing_support::scaled(std::chrono::seconds(20));
  while (!terminal_full(p.pid()) && std::chrono::steady_clock::now() < deadline) ::usleep(50'000);
  ASSERT_TRUE(terminal_full(p.pid())) << "the events never filled the terminal";
  ::kill(p.pid(), SIGTERM);
  auto status = p.wait(std::chrono::seconds(15));
  ASSERT_TRUE(status.has_value()) << "the exit waited for the terminal's reader";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(query_store(home, kSessionRows), "0|manual\n");
  EXPECT_EQ(query_store(home, kAbandonedEvents), "session_started:\nsession_abandoned:app_exit\n");
}

TEST(HeadlessProgram, UncreatableLogDirectoryLeavesTheLogOnStdout) {
  TempDir home;
  { std::ofstream(home / "blocker") << "x"; }
  Subprocess p(PELORINE_DESKTOP_BIN, {"--headless"},
               {{"HOME", home.path().string()}, {"XDG_STATE_HOME", (home / "blocker").string()}}, kUnsetXdg);
  ASSERT_TRUE(p.started());
  p.close_stdin();
  auto status = p.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(p.output().find("activation_policy_prohibited"), std::string::npos);
}

// Something other than a regular file at the log's path, a FIFO (whose
// open would wait for a reader) or a directory: the file log is off, the
// program starts and answers, and standard output keeps its copy of the log.
TEST(HeadlessProgram, AFifoOrADirectoryAtTheLogPathLeavesTheLogOnStdout) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a directory");
    TempDir home;
    const auto log = home.path() / ".local/state/com.pelorine.desktop/pelorine.log.jsonl";
    std::filesystem::create_directories(log.parent_path());
    if (fifo) {
      ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    } else {
      std::filesystem::create_directory(log);
    }
    Subprocess p(PELORINE_DESKTOP_BIN, {"--headless"}, {{"HOME", home.path().string()}}, kUnsetXdg);
    ASSERT_TRUE(p.started());
    p.write_line(R"({"id":"up","cmd":"timer_poll"})");
    ASSERT_TRUE(p.read_until(R"({"answer":"up","ok":true,)")) << p.output();
    EXPECT_NE(p.output().find(R"({"event":"activation_policy_prohibited"})"), std::string::npos) << p.output();
    p.close_stdin();
    EXPECT_EQ(p.wait(), std::optional<int>(0));
    struct stat st {};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    EXPECT_EQ(fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode), true) << "left as it was";
  }
}

// Started with one of its standard descriptors closed (a launcher's `>&-`):
// no file of the program takes that number, so the instance lock stays
// empty, and the program runs as usual: its log written, its commands
// carried out, its exit as when input ends.
TEST(HeadlessProgram, AClosedStandardDescriptorIsTakenByNoFileOfTheProgram) {
  for (const int closed : {0, 1, 2}) {
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    TempDir home;
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      // What the program prints is not looked at here.
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::close(closed);
      for (const auto& name : kUnsetXdg) ::unsetenv(name.c_str());
      ::setenv("HOME", home.path().c_str(), 1);
      ::execl(PELORINE_DESKTOP_BIN, PELORINE_DESKTOP_BIN, "--headless", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    ::close(in[0]);
    if (closed != 0) {
      const std::string line = std::string(kStartRecordedFocus) + "\n";
      EXPECT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
      EXPECT_TRUE(
          testing_support::eventually([&] { return query_store(home, kAbandonedEvents) == "session_started:\n"; },
                                      std::chrono::seconds(20), std::chrono::milliseconds(100)))
          << query_store(home, kAbandonedEvents);
    }
    ::close(in[1]);
    std::optional<int> status;
    testing_support::eventually(
        [&] {
          int st = 0;
          if (::waitpid(pid, &st, WNOHANG) == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return status.has_value();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(10));
    if (!status) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(status, std::optional<int>(0));
    EXPECT_EQ(read_file(home.path() / ".local/share/PELORINE/pelorine.lock"), "");
    const auto log = read_file(home.path() / ".local/state/com.pelorine.desktop/pelorine.log.jsonl");
    EXPECT_NE(log.find("{\"event\":\"activation_policy_prohibited\"}\n"), std::string::npos) << log;
    if (closed != 0) {
      EXPECT_EQ(query_store(home, kAbandonedEvents), "session_started:\nsession_abandoned:app_exit\n");
    }
  }
}

}  // namespace

namespace {

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST(HeadlessProgram, FocusStartAnswersTheSnapshotAndTheWorkerPublishesBothEvents) {
  TempDir home;
  Subprocess p(PELORINE_DESKTOP_BIN, {"--headless"}, {{"HOME", home.path().string()}}, kUnsetXdg);
  ASSERT_TRUE(p.started());
  p.write_line(
      R"({"id":1,"window":"capsule","cmd":"timer_start","args":{"minutes":25,"recordSession":true,"entrySurface":"waiting_card"}})");
  ASSERT_TRUE(p.read_until(R"({"answer":1,"ok":true,"value":{"state":"running","planned":1500,)"));
  // Four worker cycles a second: wait for a few of each event.
  ASSERT_TRUE(p.read_while_not([](const std::string& out) {
    return count_of(out, R"("emit":"pelorine-presence-state")") >= 3 &&
           count_of(out, R"("emit":"timer-snapshot")") >= 3;
  }));
  EXPECT_GE(count_of(p.output(), R"("emit":"pelorine-presence-state")"), 3u);
  EXPECT_GE(count_of(p.output(), R"("emit":"timer-snapshot")"), 3u);
  p.write_line(R"({"id":2,"cmd":"timer_split","args":{}})");
  ASSERT_TRUE(p.read_until(R"("answer":2)"));
  EXPECT_NE(p.output().find("missing required key generation"), std::string::npos);

  // SIGTERM during the session: the visit ends, the abandoned session is
  // recorded, and the process exits 0 once the coordinated shutdown is done.
  ::kill(p.pid(), SIGTERM);
  ::kill(p.pid(), SIGTERM);
  auto status = p.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);

  auto db = home.path() / ".local" / "share" / "PELORINE" / "pelorine.sqlite3";
  ASSERT_TRUE(std::filesystem::exists(db));
  Subprocess q("/usr/bin/sqlite3",
               {db.string(),
                "SELECT json_extract(payload_json,'$.eventName')||':'||"
                "coalesce(json_extract(payload_json,'$.properties.reasonCategory'),'') FROM events ORDER BY id;"},
               {});
  ASSERT_TRUE(q.wait().has_value());
  EXPECT_EQ(q.output(), "session_started:\nsession_abandoned:app_exit\n");
  Subprocess rows("/usr/bin/sqlite3", {db.string(), "SELECT completed, end_reason FROM sessions;"}, {});
  ASSERT_TRUE(rows.wait().has_value());
  EXPECT_EQ(rows.output(), "0|manual\n");
}

}  // namespace

namespace {

TEST(HeadlessProgram, PresenceOffStillPublishesTheVisitAndTakesCommands) {
  TempDir home;
  Subprocess p(PELORINE_DESKTOP_BIN, {"--headless"},
               {{"HOME", home.path().string()}, {"PELORINE_PRESENCE_ORIGIN", " OFF "}}, kUnsetXdg);
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.read_until("activation_policy_prohibited"));
  p.write_line(R"({"id":1,"cmd":"timer_start","args":{"minutes":25,"recordSession":true}})");
  ASSERT_TRUE(p.read_until(R"({"answer":1,"ok":true,"value":{"state":"running")"));
  // The worker publishes the timer's visit (generation 1), numbered from 1.
  ASSERT_TRUE(p.read_until(R"("payload":{"measurementRevision":)"));
  ASSERT_TRUE(p.read_until(R"(,"visitGeneration":1,"connection":"offline")"));
  EXPECT_EQ(p.output().find(R"("measurementRevision":0,"visitGeneration":1)"), std::string::npos);
  p.write_line(R"({"id":2,"cmd":"presence_send_emote","args":{"kind":"zz"}})");
  ASSERT_TRUE(p.read_until(R"({"answer":2,"ok":true,"value":true})"));
  p.close_stdin();
  auto status = p.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

}  // namespace

namespace {

TEST(HeadlessProgram, AnUnusableContextConstantEndsStartUpWithStatus101) {
  for (const char* constant : {"version", "dev_server"}) {
    TempDir home;
    Subprocess p(PELORINE_TESTBED_BIN, {"--headless"},
                 {{"HOME", home.path().string()}, {"PELORINE_TESTBED_BAD_CONSTANT", constant}}, kUnsetXdg,
                 /*merge_stderr=*/true);
    ASSERT_TRUE(p.started());
    auto status = p.wait();
    ASSERT_TRUE(status.has_value()) << constant;
    EXPECT_EQ(*status, 101) << constant;
    EXPECT_NE(p.output().find("the generated context failed during creation: "), std::string::npos) << p.output();
  }
}

}  // namespace
