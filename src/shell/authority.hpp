#pragma once
// Which shell operations a page may call natively: refused when denied,
// else allowed for a local page in a window its grant names, else refused.
// The program's own commands never pass through here; their handlers apply
// their own window rules.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The shell operations that reach the native side from a page. The page's
// label, version and listeners stay inside its bridge script.
inline constexpr std::string_view kOpEmitTo = "emit_to";
inline constexpr std::string_view kOpCloseWindow = "close_window";

struct Grant {
  std::vector<std::string> windows;  // exact labels
};

class AccessAuthority {
 public:
  AccessAuthority() = default;  // grants nothing
  AccessAuthority(std::map<std::string, Grant, std::less<>> allowed, std::set<std::string, std::less<>> denied)
      : allowed_(std::move(allowed)), denied_(std::move(denied)) {}

  // `local`: the calling page is one of our own embedded pages.
  bool permits(std::string_view operation, std::string_view window_label, bool local) const;

 private:
  std::map<std::string, Grant, std::less<>> allowed_;
  std::set<std::string, std::less<>> denied_;
};

}  // namespace shell
