#pragma once
// Starts a program with pipes on its standard streams, for end-to-end tests.
// Every bound given here is scaled by the test time scale.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/time_scale.hpp"

namespace testing_support {

class Subprocess {
 public:
  // env: variables to set; unset: variables to remove from the inherited environment.
  // merge_stderr: standard error goes to the same pipe as standard output.
  // die_with_parent: the child is killed when the thread that started it
  // ends, even by a signal (a display server a killed test leaves behind
  // would run on for nobody).
  Subprocess(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::vector<std::string>& unset = {},
             bool merge_stderr = false, bool die_with_parent = false) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (die_with_parent && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) ::_exit(127);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (merge_stderr) ::dup2(out[1], 2);
      for (const auto& name : unset) ::unsetenv(name.c_str());
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Subprocess() {
    close_stdin();
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void write_line(const std::string& line) {
    std::string s = line + "\n";
    ssize_t n = ::write(stdin_, s.data(), s.size());
    (void)n;
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Reads until `needle` has arrived (true) or the (scaled) timeout passes.
  bool read_until(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return read_while_not([&](const std::string& out) { return out.find(needle) != std::string::npos; }, timeout);
  }
  // Reads until `pred(output)` holds or the timeout passes.
  template <class Pred>
  bool read_while_not(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (!pred(output_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return pred(output_);
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads everything until end of output, then waits for the exit status.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    read_until(std::string(1, '\0'), timeout);
    return wait_without_reading(timeout);
  }
  // Waits for the exit status without reading the output (which may stay
  // unread in a full pipe).
  std::optional<int> wait_without_reading(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return exit_status_;
      }
      ::usleep(10'000);
    }
    return std::nullopt;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string output_;
  std::optional<int> exit_status_;
};

}  // namespace testing_support
