// Includes only reach down the layers: shell and config, then logging and
// events, then the timer, then the subsystems, then the composition root.
// An include that reaches up or sideways is refused unless it is one of the
// edges listed here, so a new one is a visible change to this list.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Directories of src/ by layer; a lower number is a lower layer. Directories
// still to come are placed already.
const std::map<std::string, int> kLayers = {
    {"shell", 0},    {"config", 0},      {"logging", 1}, {"events", 1},  {"timer", 2},
    {"presence", 3}, {"measurement", 3}, {"store", 3},   {"share", 3},   {"report", 3},
    {"privacy", 3},  {"windows", 3},     {"updates", 3}, {"app", 4},
};

struct Edge {
  std::string from;  // a file or directory under src/ ("timer/", "timer/shell_commands.cpp")
  std::string to;    // an include path or its prefix ("timer/visit/")
};

// The edges the design needs; each is read as "from includes to".
const std::vector<Edge> kAllowed = {
    // The shell reads the compiled-in window definitions and page policy.
    {"shell/", "config/"},
    // Interfaces that presence and measurement offer the timer, and the visit
    // rhythm the timer drives.
    {"timer/", "timer/timer_presence.hpp"},
    {"timer/", "timer/timer_measurement.hpp"},
    {"timer/", "timer/visit/"},
    // The timer's observer fans each operation out to the store, presence and
    // measurement; the abandoned-visit end records through the store.
    {"timer/shell_commands.cpp", "store/ipc.hpp"},
    {"timer/shell_commands.cpp", "presence/runtime.hpp"},
    {"timer/shell_commands.cpp", "measurement/managed.hpp"},
    {"timer/shell_commands.cpp", "measurement/bridge.hpp"},
    {"app/abandoned_visit.cpp", "store/ipc.hpp"},
    {"app/abandoned_visit.cpp", "presence/runtime.hpp"},
    // The store deletes presence's keychain items, holds its identity guard
    // during delete-all, records visit effects, and turns measurement off.
    {"store/", "presence/credential/"},
    {"store/", "presence/keychain/"},
    {"store/", "timer/visit/effect.hpp"},
    {"store/shell_commands.cpp", "presence/runtime.hpp"},
    {"store/shell_commands.cpp", "measurement/managed.hpp"},
    // Types presence and measurement share; measurement keeps its secrets in
    // presence's keychain store and its database through the store's SQLite layer.
    {"presence/", "timer/timer_measurement.hpp"},
    {"measurement/", "timer/visit/effect.hpp"},
    {"measurement/", "presence/credential/"},
    {"measurement/", "presence/keychain/"},
    {"measurement/", "shell/sqlite.hpp"},
    // Updates count their attempts for measurement and restart through its
    // shutdown coordinator; the tray shows the update phase.
    {"updates/", "shell/attempt.hpp"},
    // Presence counts its connection attempts the same way; its runtime test
    // drives the page's presence commands through the dispatcher.
    {"presence/", "shell/attempt.hpp"},
    {"presence/runtime_test.cpp", "app/app.hpp"},
    {"updates/runtime.cpp", "measurement/managed.hpp"},
    {"windows/tray.cpp", "updates/runtime.hpp"},
    {"windows/windows_test.cpp", "updates/runtime.hpp"},
    // The restart's last steps hide the window pair as quitting does.
    {"measurement/managed.cpp", "windows/tray.hpp"},
    // Measurement's native sources read presence's fresh snapshot, the
    // store's display mode and the window pair's visibility word.
    {"measurement/managed.cpp", "presence/runtime.hpp"},
    {"measurement/managed.cpp", "store/ipc.hpp"},
    {"measurement/managed.cpp", "windows/pair.hpp"},
    {"app/measurement_wiring_test.cpp", "presence/runtime.hpp"},
    {"app/measurement_wiring_test.cpp", "store/"},
    {"app/measurement_wiring_test.cpp", "windows/pair.hpp"},
    {"updates/runtime_test.cpp", "measurement/managed.hpp"},
    {"windows/windows_test.cpp", "measurement/managed.hpp"},
    // Sharing falls back to the browser opener of the privacy page.
    {"share/", "privacy/browser.hpp"},
    // The desktop end-to-end test seeds a store; the clipboard test builds a PNG.
    {"shell/gtk/field_e2e_test.cpp", "store/database.hpp"},
    {"shell/gtk/clipboard_test.cpp", "share/png.hpp"},
};

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::string top_dir(const std::string& path) {
  auto slash = path.find('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// One line per include that breaks the rule: "file:line includes target".
std::vector<std::string> layering_violations(const fs::path& src, const std::vector<Edge>& allowed) {
  static const std::regex include_re(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    const std::string file = entry.path().lexically_relative(src).generic_string();
    const std::string from_dir = top_dir(file);
    if (from_dir.empty()) continue;  // src/main.cpp is the composition root
    auto from = kLayers.find(from_dir);
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      std::smatch m;
      if (!std::regex_search(line, m, include_re)) continue;
      const std::string target = m[1];
      const std::string to_dir = top_dir(target);
      if (to_dir.empty() || to_dir == from_dir || !fs::is_directory(src / to_dir)) continue;  // not a layer
      const auto where = file + ":" + std::to_string(n) + " includes " + target;
      auto to = kLayers.find(to_dir);
      if (from == kLayers.end() || to == kLayers.end()) {
        out.push_back(where + " (directory without a layer)");
        continue;
      }
      if (to->second < from->second) continue;
      bool listed = false;
      for (const auto& e : allowed) listed |= starts_with(file, e.from) && starts_with(target, e.to);
      if (!listed) out.push_back(where);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string joined(const std::vector<std::string>& lines) {
  std::ostringstream os;
  for (const auto& l : lines) os << l << '\n';
  return os.str();
}

TEST(Layering, SourcesIncludeOnlyDownwardsOrAlongListedEdges) {
  const auto violations = layering_violations(fs::path(PELORINE_SOURCE_DIR) / "src", kAllowed);
  EXPECT_TRUE(violations.empty()) << joined(violations);
}

TEST(Layering, CheckRefusesUpwardSidewaysAndUnplacedIncludes) {
  testing_support::TempDir dir;
  const auto src = dir.path() / "src";
  for (const char* d : {"shell", "logging", "timer", "store", "presence", "app"}) {
    write(src / d / "x.hpp", "#pragma once\n");
  }
  write(src / "main.cpp", "#include \"app/x.hpp\"\n#include \"store/x.hpp\"\n");
  write(src / "app" / "run.cpp", "#include \"store/x.hpp\"\n#include \"shell/x.hpp\"\n");
  write(src / "timer" / "ok.cpp", "#include \"logging/x.hpp\"\n#include <vector>\n#include \"support/fake.hpp\"\n");
  write(src / "logging" / "up.cpp", "// an include from below\n  #  include \"timer/x.hpp\"\n");
  write(src / "store" / "side.cpp", "#include \"presence/x.hpp\"\n");
  write(src / "store" / "listed.cpp", "#include \"presence/x.hpp\"\n");
  write(src / "gadgets" / "new.cpp", "#include \"shell/x.hpp\"\n");
  write(src / "shell" / "down.cpp", "#include \"gadgets/new.hpp\"\n");

  const std::vector<Edge> allowed = {{"store/listed.cpp", "presence/"}};
  EXPECT_EQ(layering_violations(src, allowed), (std::vector<std::string>{
                                                   "gadgets/new.cpp:1 includes shell/x.hpp (directory without a layer)",
                                                   "logging/up.cpp:2 includes timer/x.hpp",
                                                   "shell/down.cpp:1 includes gadgets/new.hpp (directory without a layer)",
                                                   "store/side.cpp:1 includes presence/x.hpp",
                                               }));
}

}  // namespace
