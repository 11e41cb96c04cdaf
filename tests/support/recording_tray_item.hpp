#pragma once
// The update item of the tray for tests: records each call, keeps the last
// text and state, and can be made to fail as a vanished menu entry does.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/tray.hpp"

namespace testing_support {

class RecordingItem final : public shell::TrayItem {
 public:
  const std::string& id() const override { return id_; }
  base::Result<void, std::string> set_text(std::string t) override {
    std::lock_guard lock(m);
    calls.push_back("text");
    if (fail) return base::err(std::string("gone"));
    text = std::move(t);
    return {};
  }
  base::Result<void, std::string> set_enabled(bool e) override {
    std::lock_guard lock(m);
    calls.push_back("enabled");
    if (fail) return base::err(std::string("gone"));
    enabled = e;
    return {};
  }
  std::pair<std::string, bool> state() {
    std::lock_guard lock(m);
    return {text, enabled};
  }
  std::mutex m;
  std::string id_ = "check-for-updates";
  std::string text;
  bool enabled = false;
  bool fail = false;
  std::vector<std::string> calls;
};

}  // namespace testing_support
