// Includes only reach down the layers: the base library, the shell, then
// config, logging and events, then the timer, then the subsystems, then the
// application layer. The files of config/ (at the repository's top) are
// checked as well.
// An include that reaches up or sideways is refused unless it is one of the
// edges listed here, so a new one is a visible change to this list. The list
// stays honest: an edge nothing uses fails, and so does any cycle of folders.
// A test may include what its subject's folder reaches, plus tests/support/.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Directories of src/ (and config/) by layer; a lower number is a lower layer.
const std::map<std::string, int> kLayers = {
    {"base", 0},    {"shell", 1},       {"config", 2},  {"logging", 2}, {"events", 2},
    {"timer", 3},   {"presence", 4},    {"store", 4},   {"share", 4},   {"report", 4},
    {"privacy", 4}, {"measurement", 4}, {"windows", 4}, {"updates", 4}, {"app", 5},
};

struct Edge {
  std::string from;  // a file or directory under src/ or config/ ("windows/", "windows/tray.cpp")
  std::string to;    // an include path or its prefix ("updates/runtime.hpp")
};

// The edges the design needs; each is read as "from includes to".
const std::vector<Edge> kAllowed = {
    // Sharing falls back to the browser opener of the privacy page.
    {"share/", "privacy/browser.hpp"},
    // Presence's runtime test drives the page's presence commands through the
    // dispatcher.
    {"presence/runtime_test.cpp", "app/app.hpp"},
    // The shell's tests serve pages and open windows as the program defines them.
    {"shell/assets_test.cpp", "config/app_context.hpp"},
    {"shell/authority_test.cpp", "config/app_context.hpp"},
    {"shell/gtk/clipboard_test.cpp", "config/app_context.hpp"},
    // The clipboard's test offers the share card's image and reads it back as
    // the share command's PNG check does.
    {"shell/gtk/clipboard_test.cpp", "share/png.hpp"},
    {"shell/gtk/gtk_shell_test.cpp", "config/app_context.hpp"},
    {"shell/gtk/keyboard_focus_test.cpp", "config/app_context.hpp"},
};

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string top_dir(const std::string& path) {
  auto slash = path.find('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool is_test(const std::string& file) { return ends_with(file, "_test.cpp"); }

// src/main.cpp stands above every layer.
bool stands_above_layers(const std::string& file) { return top_dir(file).empty(); }

struct Include {
  std::string file;  // under src/, or config/...
  int line;
  std::string target;  // the include path, into another layer's directory
};

// The includes of src/ and config/ (under `root`) that cross into another
// layer's directory, or into a directory of src/ without a layer.
std::vector<Include> cross_folder_includes(const fs::path& root) {
  static const std::regex include_re(R"re(^\s*#\s*include\s*"([^"]+)")re");
  const fs::path src = root / "src";
  std::vector<std::pair<fs::path, std::string>> files;  // path, name as a layer sees it
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    files.emplace_back(entry.path(), entry.path().lexically_relative(src).generic_string());
  }
  if (fs::is_directory(root / "config")) {
    for (const auto& entry : fs::recursive_directory_iterator(root / "config")) {
      files.emplace_back(entry.path(), entry.path().lexically_relative(root).generic_string());
    }
  }
  std::vector<Include> out;
  for (const auto& [path, file] : files) {
    const auto ext = path.extension();
    if (!fs::is_regular_file(path) || (ext != ".cpp" && ext != ".hpp")) continue;
    if (stands_above_layers(file)) continue;
    std::ifstream in(path);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      std::smatch m;
      if (!std::regex_search(line, m, include_re)) continue;
      const std::string target = m[1];
      const std::string to_dir = top_dir(target);
      const bool layer_dir = kLayers.count(to_dir) != 0 || fs::is_directory(src / to_dir);
      if (to_dir.empty() || to_dir == top_dir(file) || !layer_dir) continue;  // not a layer
      out.push_back({file, n, target});
    }
  }
  return out;
}

bool downward(const std::string& from_dir, const std::string& to_dir) {
  auto from = kLayers.find(from_dir);
  auto to = kLayers.find(to_dir);
  return from != kLayers.end() && to != kLayers.end() && to->second < from->second;
}

// Folders reachable from `dir` along downward layers and the listed edges
// that start in it, followed transitively.
std::set<std::string> reach(const std::string& dir, const std::vector<Edge>& allowed) {
  std::set<std::string> seen{dir};
  std::vector<std::string> todo{dir};
  while (!todo.empty()) {
    const std::string d = todo.back();
    todo.pop_back();
    std::set<std::string> next;
    for (const auto& [name, layer] : kLayers) {
      if (downward(d, name)) next.insert(name);
    }
    for (const auto& e : allowed) {
      if (!is_test(e.from) && top_dir(e.from) == d) next.insert(top_dir(e.to));
    }
    for (const auto& n : next) {
      if (seen.insert(n).second) todo.push_back(n);
    }
  }
  return seen;
}

// One folder cycle among the non-test edges, as "a -> b -> a", if any.
std::string folder_cycle(const std::map<std::string, std::set<std::string>>& graph) {
  std::map<std::string, int> state;  // 1 on the path, 2 done
  std::vector<std::string> path;
  std::string found;
  std::function<bool(const std::string&)> visit = [&](const std::string& d) {
    state[d] = 1;
    path.push_back(d);
    auto it = graph.find(d);
    if (it != graph.end()) {
      for (const auto& n : it->second) {
        if (state[n] == 1) {
          auto start = std::find(path.begin(), path.end(), n);
          for (auto p = start; p != path.end(); ++p) found += *p + " -> ";
          found += n;
          return true;
        }
        if (state[n] == 0 && visit(n)) return true;
      }
    }
    path.pop_back();
    state[d] = 2;
    return false;
  };
  for (const auto& [d, _] : graph) {
    if (state[d] == 0 && visit(d)) return found;
  }
  return {};
}

// One line per fault: an include that breaks the rule ("file:line includes
// target"), a listed edge nothing uses, a cycle of folders.
std::vector<std::string> layering_violations(const fs::path& root, const std::vector<Edge>& allowed) {
  std::vector<std::string> out;
  std::vector<bool> used(allowed.size(), false);
  std::map<std::string, std::set<std::string>> graph;
  for (const auto& e : allowed) {
    if (!is_test(e.from)) graph[top_dir(e.from)].insert(top_dir(e.to));
  }
  for (const auto& inc : cross_folder_includes(root)) {
    const std::string from_dir = top_dir(inc.file);
    const std::string to_dir = top_dir(inc.target);
    const auto where = inc.file + ":" + std::to_string(inc.line) + " includes " + inc.target;
    if (!kLayers.count(from_dir) || !kLayers.count(to_dir)) {
      out.push_back(where + " (directory without a layer)");
      continue;
    }
    bool listed = false;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
      if (starts_with(inc.file, allowed[i].from) && starts_with(inc.target, allowed[i].to)) used[i] = listed = true;
    }
    if (!is_test(inc.file)) graph[from_dir].insert(to_dir);
    if (listed || downward(from_dir, to_dir)) continue;
    if (is_test(inc.file) && reach(from_dir, allowed).count(to_dir)) continue;
    out.push_back(where);
  }
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (!used[i]) out.push_back("stale edge " + allowed[i].from + " -> " + allowed[i].to);
  }
  if (auto cycle = folder_cycle(graph); !cycle.empty()) out.push_back("folder cycle " + cycle);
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
  const auto violations = layering_violations(fs::path(PELORINE_SOURCE_DIR), kAllowed);
  EXPECT_TRUE(violations.empty()) << joined(violations);
}

// Each case is a small fake src/ and config/: its files with their includes,
// the listed edges, and the faults the check must report.
TEST(Layering, CheckReportsEachKindOfFault) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<Edge> allowed;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"upward, sideways and unplaced includes",
       {{"main.cpp", "#include \"app/x.hpp\"\n#include \"store/x.hpp\"\n"},
        {"app/run.cpp", "#include \"store/x.hpp\"\n#include \"shell/x.hpp\"\n"},
        {"timer/ok.cpp", "#include \"logging/x.hpp\"\n#include <vector>\n#include \"support/fake.hpp\"\n"},
        {"logging/up.cpp", "// an include from below\n  #  include \"timer/x.hpp\"\n"},
        {"store/side.cpp", "#include \"presence/x.hpp\"\n"},
        {"store/listed.cpp", "#include \"presence/x.hpp\"\n"},
        {"gadgets/new.cpp", "#include \"shell/x.hpp\"\n"},
        {"shell/down.cpp", "#include \"gadgets/new.hpp\"\n"}},
       {{"store/listed.cpp", "presence/"}},
       {"gadgets/new.cpp:1 includes shell/x.hpp (directory without a layer)", "logging/up.cpp:2 includes timer/x.hpp",
        "folder cycle logging -> timer -> logging",
        "shell/down.cpp:1 includes gadgets/new.hpp (directory without a layer)",
        "store/side.cpp:1 includes presence/x.hpp"}},
      {"an edge nothing uses",
       {{"store/a.cpp", "#include \"shell/x.hpp\"\n"}},
       {{"store/a.cpp", "presence/"}, {"presence/", "measurement/x.hpp"}},
       {"stale edge presence/ -> measurement/x.hpp", "stale edge store/a.cpp -> presence/"}},
      {"a cycle of folders along listed edges",
       {{"store/a.cpp", "#include \"presence/x.hpp\"\n"},
        {"presence/b.cpp", "#include \"measurement/x.hpp\"\n"},
        {"measurement/c.cpp", "#include \"store/x.hpp\"\n"}},
       {{"store/", "presence/"}, {"presence/", "measurement/"}, {"measurement/", "store/"}},
       {"folder cycle measurement -> store -> presence -> measurement"}},
      {"a listed edge that reaches back up the layers",
       {{"shell/a.cpp", "#include \"store/x.hpp\"\n"}, {"store/b.cpp", "#include \"shell/x.hpp\"\n"}},
       {{"shell/a.cpp", "store/x.hpp"}},
       {"folder cycle shell -> store -> shell"}},
      {"tests include what their folder reaches",
       {{"windows/tray.cpp", "#include \"updates/x.hpp\"\n"},
        {"updates/run.cpp", "#include \"measurement/x.hpp\"\n"},
        {"windows/tray_test.cpp", "#include \"measurement/x.hpp\"\n#include \"support/fake.hpp\"\n"},
        {"updates/run_test.cpp", "#include \"windows/x.hpp\"\n"},
        {"timer/t_test.cpp", "#include \"store/x.hpp\"\n"},
        {"shell/gtk/desk_test.cpp", "#include \"store/x.hpp\"\n"},
        {"shell/gtk/backend.cpp", "#include \"store/x.hpp\"\n"}},
       {{"windows/tray.cpp", "updates/"}, {"updates/run.cpp", "measurement/"}},
       {"shell/gtk/backend.cpp:1 includes store/x.hpp", "shell/gtk/desk_test.cpp:1 includes store/x.hpp",
        "timer/t_test.cpp:1 includes store/x.hpp", "updates/run_test.cpp:1 includes windows/x.hpp"}},
      {"config's files are checked, above the shell and beside logging",
       {{"config/app_context.hpp", "#include \"shell/x.hpp\"\n#include \"base/x.hpp\"\n#include \"logging/x.hpp\"\n"},
        {"config/generated/settings.hpp", "#include \"timer/x.hpp\"\n"},
        {"shell/gtk/backend.cpp", "#include \"config/app_context.hpp\"\n"},
        {"base/json.cpp", "#include \"shell/x.hpp\"\n"},
        {"timer/t.cpp", "#include \"config/app_context.hpp\"\n#include \"config/settings.hpp\"\n"}},
       {},
       {"base/json.cpp:1 includes shell/x.hpp", "config/app_context.hpp:3 includes logging/x.hpp",
        "config/generated/settings.hpp:1 includes timer/x.hpp", "folder cycle base -> shell -> config -> base",
        "shell/gtk/backend.cpp:1 includes config/app_context.hpp"}},
      {"a test's own edge does not widen its folder",
       {{"presence/run_test.cpp", "#include \"app/x.hpp\"\n"}, {"presence/other_test.cpp", "#include \"app/x.hpp\"\n"}},
       {{"presence/run_test.cpp", "app/"}},
       {"presence/other_test.cpp:1 includes app/x.hpp"}},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    const auto root = dir.path();
    const auto place = [&](const std::string& file) {
      return top_dir(file) == "config" ? root / file : root / "src" / file;
    };
    for (const auto& [d, layer] : kLayers) write(place(d + "/x.hpp"), "#pragma once\n");
    for (const auto& [file, text] : c.files) write(place(file), text);
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(layering_violations(root, c.allowed), want) << c.name;
  }
}

}  // namespace
