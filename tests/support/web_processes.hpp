#pragma once
// The WebKit web processes a process started, for tests that take one down as
// a crash would.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// The descendants of `ancestor` whose name is a web process's (cut to 15
// characters by the kernel); they may sit below a sandbox's own processes.
inline std::vector<pid_t> web_processes_below(pid_t ancestor) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string dir = entry.path().filename().string();
    if (dir.empty() || dir.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const pid_t pid = std::stoi(dir);
    name[pid] = stat.substr(open + 1, close - open - 1);
    parent[pid] = std::stoi(stat.substr(close + 4));
  }
  std::vector<pid_t> found;
  for (const auto& [pid, comm] : name) {
    if (comm.rfind("WebKitWebProc", 0) != 0) continue;
    for (pid_t up = parent[pid]; up > 1; up = parent.count(up) != 0 ? parent[up] : 0) {
      if (up == ancestor) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

}  // namespace testing_support
