// Every folder of src/ and frontend/src/ has a map, its README.md, and the map
// names every source file of the folder that is not a test. A subfolder may
// have a map of its own, which then names the subfolder's files; a file
// directly in src/ or frontend/src/ is named by the repository's README.md.
// A map names a file by its name ("clock.hpp") or by its stem and ".*"
// ("clock.*", the pair of a header and its unit), bare or after a folder
// ("session/clock.*"). A fault names the file and the map that should name
// it, so a new file is one line in the map the message gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The trees with maps, relative to the repository.
const std::vector<std::string> kTrees = {"src", "frontend/src"};

bool is_source(const fs::path& file) {
  static const std::set<std::string> kExtensions = {".c", ".cpp", ".h", ".hpp", ".js", ".ts", ".tsx", ".css"};
  return kExtensions.count(file.extension().string()) != 0;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_test(const std::string& name) {
  return ends_with(name, "_test.cpp") || ends_with(name, ".test.ts") || ends_with(name, ".test.tsx");
}

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Whether `text` holds `word` not as part of a longer name: "clock.hpp" is
// not named by "session_clock.hpp" or "clock.hpp.in".
bool holds_name(const std::string& text, const std::string& word) {
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const char before = at == 0 ? ' ' : text[at - 1];
    const auto end = at + word.size();
    const char after = end < text.size() ? text[end] : ' ';
    const bool longer_after =
        is_name_char(after) || (after == '.' && end + 1 < text.size() && is_name_char(text[end + 1]));
    if (!is_name_char(before) && before != '.' && before != '-' && !longer_after) return true;
  }
  return false;
}

bool names(const std::string& map, const fs::path& file) {
  return holds_name(map, file.filename().string()) || holds_name(map, file.stem().string() + ".*");
}

std::string read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One line per fault, "file: not named in map" or "file: no map (map is
// missing)", with paths relative to `repo`.
std::vector<std::string> map_faults(const fs::path& repo, const std::vector<std::string>& trees) {
  std::vector<std::string> out;
  std::map<fs::path, std::string> maps;  // read once each
  const auto map_text = [&](const fs::path& map) -> const std::string& {
    auto it = maps.find(map);
    if (it == maps.end()) it = maps.emplace(map, read(repo / map)).first;
    return it->second;
  };
  for (const auto& tree : trees) {
    if (!fs::is_directory(repo / tree)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(repo / tree)) {
      const auto& path = entry.path();
      if (!entry.is_regular_file() || !is_source(path) || is_test(path.filename().string())) continue;
      const fs::path file = path.lexically_relative(repo);
      const fs::path folder = path.parent_path().lexically_relative(repo / tree);
      fs::path map = "README.md";  // a file at the tree's top
      if (folder != ".") {
        // the nearest map, from the file's folder up to the tree's top folder
        map.clear();
        for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
          if (fs::is_regular_file(repo / tree / at / "README.md")) {
            map = fs::path(tree) / at / "README.md";
            break;
          }
        }
        if (map.empty()) {
          out.push_back(file.generic_string() + ": no map (" + (fs::path(tree) / *folder.begin()).generic_string() +
                        "/README.md is missing)");
          continue;
        }
      }
      if (!names(map_text(map), file)) out.push_back(file.generic_string() + ": not named in " + map.generic_string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FolderMaps, EveryMapNamesEachSourceFileOfItsFolder) {
  const auto faults = map_faults(PELORINE_SOURCE_DIR, kTrees);
  std::string listed;  // every fault on a line of its own, however many
  for (const auto& fault : faults) listed += "\n  " + fault;
  EXPECT_TRUE(faults.empty()) << "Name each file in the map given (a line saying what it holds), or add the map:"
                              << listed;
}

// Each case is a small fake repository: its files and the faults the check
// must report.
TEST(FolderMaps, CheckReportsEachUnnamedFileAndItsMap) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"names, stems with .* and paths all name a file; tests and other files need no name",
       {{"README.md", "`main.cpp` starts it; the page mounts `main.tsx`."},
        {"src/main.cpp", ""},
        {"src/base/README.md", "- `clock.*`: the clock\n- `json.hpp` / `json.cpp`\n- `http/client.*`, `sync.hpp`."},
        {"src/base/clock.hpp", ""},
        {"src/base/clock.cpp", ""},
        {"src/base/clock_test.cpp", ""},
        {"src/base/json.hpp", ""},
        {"src/base/json.cpp", ""},
        {"src/base/sync.hpp", ""},
        {"src/base/http/client.hpp", ""},
        {"src/base/http/client.cpp", ""},
        {"src/base/notes.txt", ""},
        {"frontend/src/main.tsx", ""},
        {"frontend/src/main.test.tsx", ""},
        {"frontend/src/field/README.md", "`model.ts`, `Field.tsx` and `field.css`"},
        {"frontend/src/field/model.ts", ""},
        {"frontend/src/field/model.test.ts", ""},
        {"frontend/src/field/Field.tsx", ""},
        {"frontend/src/field/field.css", ""},
        {"frontend/src/field/moon.png", ""}},
       {}},
      {"an unnamed file is reported with its map; a longer name does not name it",
       {{"README.md", "`main.cpp`"},
        {"src/main.cpp", ""},
        {"src/texts.cpp", ""},
        {"src/shell/README.md", "`app.*`, `content_shape.hpp.in`, `gtk/gtk_shell.*`, `old_impl.hpp`, `loop.cpp`"},
        {"src/shell/app.hpp", ""},
        {"src/shell/content_shape.hpp", ""},
        {"src/shell/gtk/gtk_shell.cpp", ""},
        {"src/shell/gtk/impl.hpp", ""},
        {"src/shell/gtk/loop.hpp", ""},
        {"frontend/src/capsule/README.md", "**Views**: `WaitingCard`, `BreakCard.tsx`"},
        {"frontend/src/capsule/WaitingCard.tsx", ""},
        {"frontend/src/capsule/BreakCard.tsx", ""}},
       {"frontend/src/capsule/WaitingCard.tsx: not named in frontend/src/capsule/README.md",
        "src/shell/content_shape.hpp: not named in src/shell/README.md",
        "src/shell/gtk/impl.hpp: not named in src/shell/README.md",
        "src/shell/gtk/loop.hpp: not named in src/shell/README.md", "src/texts.cpp: not named in README.md"}},
      {"a subfolder's own map names its files; a folder without one is reported",
       {{"README.md", ""},
        {"src/base/README.md", "`secret_text.hpp` and `keychain_store.hpp`"},
        {"src/base/presence/keychain/README.md", "`store.*`"},
        {"src/base/presence/keychain/store.cpp", ""},
        {"src/base/presence/keychain/secret_text.hpp", ""},
        {"src/base/presence/credential/keychain_store.hpp", ""},
        {"src/share/record.cpp", ""},
        {"src/share/png/encode.cpp", ""}},
       {"src/base/presence/keychain/secret_text.hpp: not named in src/base/presence/keychain/README.md",
        "src/share/png/encode.cpp: no map (src/share/README.md is missing)",
        "src/share/record.cpp: no map (src/share/README.md is missing)"}},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    for (const auto& [file, text] : c.files) {
      fs::create_directories((dir.path() / file).parent_path());
      std::ofstream(dir.path() / file) << text;
    }
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(map_faults(dir.path(), kTrees), want) << c.name;
  }
}

}  // namespace
