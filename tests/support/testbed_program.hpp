#pragma once
// The test build of the program (PELORINE_TESTBED_BIN) driven over its
// standard streams: scripts run in a window's page, events sent to it, and
// its output lines read as they come.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/subprocess.hpp"
#include "support/time_scale.hpp"

namespace testing_support {

// The program under test: JSON lines out, scripts and events in.
class TestbedProgram {
 public:
  TestbedProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
      : process_(PELORINE_TESTBED_BIN, args, env) {}
  bool started() const { return process_.started(); }
  pid_t pid() const { return process_.pid(); }

  // Reads what has arrived (waiting at most `wait` for more) and keeps the
  // surface requests and counts the shape reports.
  void pump(std::chrono::milliseconds wait = std::chrono::milliseconds(1)) {
    for (;;) {
      const std::size_t before = process_.output().size();
      process_.read_while_not([&](const std::string& out) { return out.size() > before; },
                              std::max(wait, std::chrono::milliseconds(1)));
      if (process_.output().size() == before) break;
      wait = std::chrono::milliseconds(1);  // then whatever else is already there
    }
    const std::string& out = process_.output();
    std::size_t nl;
    while ((nl = out.find('\n', scanned_)) != std::string::npos) {
      std::string line = out.substr(scanned_, nl - scanned_);
      scanned_ = nl + 1;
      if (line.empty() || line[0] != '{') continue;
      auto j = base::parse_json(line);
      if (!j || !j->is_object()) continue;
      if (j->contains("surface_request")) {
        last_surface = (*j)["surface_request"];
        ++surface_requests;
      }
      if (j->contains("shape_report")) ++shape_reports;
      if (j->contains("eval")) replies_[(*j)["eval"].get<int>()] = *j;
    }
  }

  // Runs a script in a window's page; its value, or nullopt on an error or
  // when no answer came in time.
  std::optional<base::Json> eval(const std::string& script, const std::string& label = "capsule") {
    const int id = ++next_id_;
    process_.write_line(base::to_line(base::Json{{"eval", id}, {"to", label}, {"script", script}}));
    const auto deadline = std::chrono::steady_clock::now() + testing_support::scaled(std::chrono::seconds(20));
    for (;;) {
      if (auto it = replies_.find(id); it != replies_.end()) {
        base::Json reply = it->second;
        replies_.erase(it);
        if (reply.contains("error")) return std::nullopt;
        return reply["value"];
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      pump(std::chrono::milliseconds(100));
    }
  }

  void emit(const std::string& to, const std::string& event, const base::Json& payload) {
    process_.write_line(base::to_line(base::Json{{"to", to}, {"event", event}, {"payload", payload}}));
  }

  std::string output() const { return process_.output(); }
  // Reads the rest of the output and waits for the exit status.
  std::optional<int> wait(std::chrono::milliseconds bound) { return process_.wait(bound); }

  base::Json last_surface;
  std::size_t surface_requests = 0;
  std::size_t shape_reports = 0;

 private:
  testing_support::Subprocess process_;
  std::size_t scanned_ = 0;
  int next_id_ = 0;
  std::map<int, base::Json> replies_;
};

// The page-side helpers (tests/support/page_probes.js), prepended to every
// script: read once, from the source tree.
inline const std::string& page_prelude() {
  static const std::string text = [] {
    std::ifstream in(PELORINE_PAGE_PROBES);
    std::string read(std::istreambuf_iterator<char>(in), {});
    if (read.empty()) throw std::runtime_error("cannot read " PELORINE_PAGE_PROBES);
    return read;
  }();
  return text;
}

}  // namespace testing_support
