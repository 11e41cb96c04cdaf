// A file under src/ declares its names in the namespace of its folder
// (src/presence/session/ -> presence::session, or one nested in it) unless
// the pair is listed here. A folder under base/ named after a higher layer
// mirrors that layer's namespace (src/base/presence/keychain/ ->
// presence::keychain): the bottom layer's share of a subsystem keeps the
// subsystem's name, and a search for the name finds the path. The listed
// pairs are modules the system's design names after the subsystem they serve
// while the code sits elsewhere, for the layers or the platform; README.md's
// "Namespaces and folders" table gives the reader the same rule and list. A
// listed pair nothing uses fails, so the list stays honest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Pair {
  std::string ns;      // this namespace and the ones nested in it
  std::string folder;  // under src/, e.g. "timer/visit"
};

const std::vector<Pair> kListed = {
    {"presence", "timer"},                      // what the timer asks of presence, declared below it
    {"measurement", "timer"},                   // what the timer hands to measurement, declared below it
    {"lifecycle", "timer"},                     // the timer operations the sleep and wake hooks use
    {"presence::visit", "timer/visit"},         // the visit's state machine, which drives the timer
    {"presence::runtime", "presence/session"},  // the runtime's clock, shared with the session machine
    {"run", "app"},                             // the context builder start-up runs
    {"lifecycle", "app"},                       // the sleep and wake hooks
    {"store::shell_commands", "app"},           // the delete-all command, which reaches every subsystem
    {"measurement::shell_commands", "app"},     // measurement's hooks into the application
    {"timer::ipc::shell_commands", "app"},      // the timer's commands and observer, wired to every subsystem
    {"updates::runtime", "app"},                // the update coordinator wired to the tray
};

bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The text with comments, string and character literals and preprocessor
// lines blanked, so that braces and words in them do not count.
std::string code_only(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  bool line_start = true;
  while (i < n) {
    const char c = s[i];
    if (s.compare(i, 2, "//") == 0 || (line_start && c == '#')) {
      // to the end of the line; a preprocessor line may go on after a backslash
      while (i < n && s[i] != '\n') i += (s[i] == '\\' && i + 1 < n) ? 2 : 1;
      continue;
    }
    if (s.compare(i, 2, "/*") == 0) {
      const auto end = s.find("*/", i + 2);
      i = end == std::string::npos ? n : end + 2;
      out += ' ';
      continue;
    }
    const bool word_before = i > 0 && is_word(s[i - 1]);
    if (c == 'R' && !word_before && s.compare(i + 1, 1, "\"") == 0) {
      const auto open = s.find('(', i + 2);
      if (open != std::string::npos) {
        const std::string close = ")" + s.substr(i + 2, open - i - 2) + "\"";
        const auto end = s.find(close, open + 1);
        i = end == std::string::npos ? n : end + close.size();
        out += "\"\"";
        continue;
      }
    }
    if (c == '"' || (c == '\'' && !word_before)) {  // a quote after a digit separates digits
      std::size_t j = i + 1;
      while (j < n && s[j] != c) j += s[j] == '\\' ? 2 : 1;
      i = j + 1;
      out += "\"\"";
      continue;
    }
    if (c == '\n')
      line_start = true;
    else if (std::isspace(static_cast<unsigned char>(c)) == 0)
      line_start = false;
    out += c;
    ++i;
  }
  return out;
}

// At `at`, "namespace" and the name that follows up to its opening brace:
// the name ("" for an anonymous namespace) and the index after the brace.
// False for anything else (`using namespace x;`, an alias).
bool namespace_opening(const std::string& code, std::size_t at, std::string& name, std::size_t& after) {
  static const std::string kWord = "namespace";
  if (code.compare(at, kWord.size(), kWord) != 0 || (at > 0 && is_word(code[at - 1]))) return false;
  std::size_t i = at + kWord.size();
  if (i < code.size() && is_word(code[i])) return false;
  name.clear();
  for (; i < code.size() && code[i] != '{'; ++i) {
    if (is_word(code[i]) || code[i] == ':') {
      name += code[i];
    } else if (std::isspace(static_cast<unsigned char>(code[i])) == 0) {
      return false;
    }
  }
  if (i == code.size()) return false;
  after = i + 1;
  return true;
}

// A body that only declares classes ahead (`class App;`, also inside nested
// namespaces) uses that namespace without living in it.
bool only_forward_declarations(const std::string& body) {
  static const std::regex declaration(
      R"(\s*(template\s*<[^;]*>\s*)?(class|struct|enum\s+class|enum\s+struct)\s+\w+(\s*:\s*[\w:]+)?\s*)");
  if (body.find_first_of("(=") != std::string::npos) return false;
  std::string rest;
  for (std::size_t i = 0; i < body.size();) {
    std::string name;
    std::size_t after = 0;
    if (namespace_opening(body, i, name, after)) {
      i = after;
    } else {
      if (body[i] != '{' && body[i] != '}') rest += body[i];
      ++i;
    }
  }
  std::size_t from = 0;
  for (std::size_t semi; (semi = rest.find(';', from)) != std::string::npos; from = semi + 1) {
    if (!std::regex_match(rest.substr(from, semi - from), declaration)) return false;
  }
  return rest.find_first_not_of(" \t\n", from) == std::string::npos;
}

// The named namespaces the file declares something in, outside anonymous
// namespaces, as full paths.
std::set<std::string> namespaces_of(const std::string& text) {
  struct Open {
    std::string name;  // empty for an anonymous namespace or another brace
    bool anonymous;
    std::size_t body;
  };
  const std::string code = code_only(text);
  std::vector<Open> stack;
  std::set<std::string> out;
  for (std::size_t i = 0; i < code.size();) {
    std::string name;
    std::size_t after = 0;
    if (namespace_opening(code, i, name, after)) {
      stack.push_back({name, name.empty(), after});
      i = after;
      continue;
    }
    if (code[i] == '{') {
      stack.push_back({"", false, i + 1});
    } else if (code[i] == '}' && !stack.empty()) {
      const Open open = stack.back();
      stack.pop_back();
      const bool in_anonymous = std::any_of(stack.begin(), stack.end(), [](const Open& o) { return o.anonymous; });
      if (!open.name.empty() && !in_anonymous && !only_forward_declarations(code.substr(open.body, i - open.body))) {
        std::string full;
        for (const auto& o : stack) {
          if (!o.name.empty()) full += o.name + "::";
        }
        out.insert(full + open.name);
      }
    }
    ++i;
  }
  return out;
}

bool within(const std::string& ns, const std::string& outer) {
  return ns == outer || ns.compare(0, outer.size() + 2, outer + "::") == 0;
}

// The namespace a folder under src/ stands for: its path with "::" for "/",
// without the leading "base/" when the next part names another top-level
// folder of src/ (base/presence/keychain -> presence::keychain).
std::string folder_namespace(const fs::path& src, std::string folder) {
  static const std::string kBase = "base/";
  if (folder.compare(0, kBase.size(), kBase) == 0) {
    const std::string layer = folder.substr(kBase.size(), folder.find('/', kBase.size()) - kBase.size());
    if (layer != "base" && fs::is_directory(src / layer)) folder.erase(0, kBase.size());
  }
  for (std::size_t p; (p = folder.find('/')) != std::string::npos;) folder.replace(p, 1, "::");
  return folder;
}

// One line per fault: "file: namespace" for a namespace that is neither its
// folder's (or nested in it), nor one of the folder's enclosing namespaces,
// nor listed; "stale pair ns -> folder" for a listed pair nothing uses.
std::vector<std::string> namespace_faults(const fs::path& src, const std::vector<Pair>& listed) {
  std::vector<std::string> out;
  std::vector<bool> used(listed.size(), false);
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    const std::string file = entry.path().lexically_relative(src).generic_string();
    std::string folder = entry.path().parent_path().lexically_relative(src).generic_string();
    if (folder == ".") continue;  // main.cpp stands above every folder
    const std::string folder_ns = folder_namespace(src, folder);
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> strays;
    for (const auto& ns : namespaces_of(text.str())) {
      if (within(ns, folder_ns) || within(folder_ns, ns)) continue;
      bool ok = false;
      for (std::size_t i = 0; i < listed.size(); ++i) {
        if (listed[i].folder == folder && within(ns, listed[i].ns)) used[i] = ok = true;
      }
      if (!ok) strays.push_back(ns);
    }
    for (const auto& ns : strays) {
      // an enclosing namespace of a stray one says nothing more
      const bool encloses = std::any_of(strays.begin(), strays.end(),
                                        [&](const std::string& other) { return other != ns && within(other, ns); });
      if (!encloses) out.push_back(file + ": " + ns);
    }
  }
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (!used[i]) out.push_back("stale pair " + listed[i].ns + " -> " + listed[i].folder);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(NamespaceFolders, EveryFileSitsInItsFoldersNamespaceOrAListedOne) {
  EXPECT_EQ(namespace_faults(fs::path(PELORINE_SOURCE_DIR) / "src", kListed), std::vector<std::string>{});
}

// Each case is a small fake src/: its files, the listed pairs, and the faults
// the check must report.
TEST(NamespaceFolders, CheckReportsEachStrayNamespace) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<Pair> listed;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"namespaces that agree with their folders",
       {{"main.cpp", "namespace anything { int x; }\n"},
        {"presence/session/a.hpp", "namespace presence::session {\nint a;\n}\n"},
        {"presence/session/b.cpp",
         "namespace presence {\nnamespace session {\nnamespace detail { int b; }\n}  // namespace session\n}\n"},
        {"presence/session/c.cpp",
         "namespace shell {\nclass App;\nstruct Window;\nenum class Mode : int;\n}\n"
         "namespace boost::asio {\nclass io_context;\nnamespace ssl {\ntemplate <class Next>\nclass stream;\n}\n}\n"
         "namespace {\nnamespace helpers { int c; }\n}\n"
         "namespace presence::session { int c; }\n"},
        {"presence/session/d.cpp",
         "// namespace timer { is only a comment\n"
         "#define OPEN namespace timer {\n"
         "namespace presence::session {\n"
         "const char* s = \"namespace timer { }\";\n"
         "const char* r = R\"x(} namespace timer { \")x\";\n"
         "int n = 1'000; char q = '}';\n"
         "/* } namespace timer { */\n"
         "int d;\n}\n"}},
       {},
       {}},
      {"namespaces of another folder",
       {{"base/clock.hpp", "namespace timer {\nusing D = int;\nnamespace mac_clock { int now(); }\n}\n"},
        {"app/run.cpp", "namespace lib {\nint run();\n}\n"},
        {"timer/visit/v.hpp", "namespace timer { int t; }\nnamespace presence::visit { int v; }\n"},
        {"store/x.cpp", "namespace store { int s; }\nnamespace storex { int s; }\n"}},
       {},
       {"app/run.cpp: lib", "base/clock.hpp: timer::mac_clock", "store/x.cpp: storex",
        "timer/visit/v.hpp: presence::visit"}},
      {"a folder under base/ named after a layer mirrors the layer's namespace",
       {{"presence/p.hpp", "namespace presence { int p; }\n"},
        {"timer/t.hpp", "namespace timer { int t; }\n"},
        {"base/timer/clock.hpp", "namespace timer {\nusing D = int;\nnamespace mac_clock { int now(); }\n}\n"},
        {"base/presence/keychain/store.hpp", "namespace presence::keychain { int k; }\n"},
        {"base/presence/keychain/key.hpp", "namespace presence::credential { int c; }\n"},
        {"base/presence/keychain/deadline.hpp", "namespace base { int d; }\n"},
        {"base/http/client.hpp", "namespace base::http { int h; }\n"},
        {"base/clock.hpp", "namespace timer { int c; }\n"}},
       {},
       {"base/clock.hpp: timer", "base/presence/keychain/deadline.hpp: base",
        "base/presence/keychain/key.hpp: presence::credential"}},
      {"listed pairs cover nested namespaces, in their folder only",
       {{"base/clock.hpp", "namespace timer {\nusing D = int;\nnamespace mac_clock { int now(); }\n}\n"},
        {"base/http/clock.cpp", "namespace timer { int t; }\n"},
        {"app/run.cpp", "namespace run { int inner(); }\n"}},
       {{"timer", "base"}, {"run", "app"}, {"store::shell_commands", "app"}},
       {"base/http/clock.cpp: timer", "stale pair store::shell_commands -> app"}},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    const auto src = dir.path() / "src";
    for (const auto& [file, text] : c.files) {
      fs::create_directories((src / file).parent_path());
      std::ofstream(src / file) << text;
    }
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(namespace_faults(src, c.listed), want) << c.name;
  }
}

}  // namespace
