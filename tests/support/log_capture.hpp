#pragma once
// Sends the diagnostic log to a scratch file for one test and reads back the
// lines written since (as "event" or "event field=value ...").
#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "logging/log.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

class LogCapture {
 public:
  LogCapture() { (void)logging::init(dir_ / "log.jsonl"); }
  // Each line since the last call: the event, then its fields in order.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "log.jsonl");
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) {
      if (n++ < seen_) continue;
      auto j = base::parse_json(line);
      if (!j) continue;
      std::string text = (*j)["event"].get<std::string>();
      for (auto& [k, v] : j->items()) {
        if (k != "event") text += " " + k + "=" + (v.is_string() ? v.get<std::string>() : base::to_line(v));
      }
      out.push_back(text);
    }
    seen_ = n;
    return out;
  }

 private:
  TempDir dir_;
  std::size_t seen_ = 0;
};

}  // namespace testing_support
