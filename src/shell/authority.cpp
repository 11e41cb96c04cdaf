/*
 * Both lookups take the string view as it is, without building a string; a grant that lists no
 * windows permits nothing.
 */
#include "shell/authority.hpp"

#include <algorithm>

namespace shell {

bool AccessAuthority::permits(std::string_view operation, std::string_view window_label, bool local) const {
  if (denied_.count(operation) != 0) return false;
  auto it = allowed_.find(operation);
  if (it == allowed_.end() || !local) return false;
  const auto& windows = it->second.windows;
  return std::find(windows.begin(), windows.end(), window_label) != windows.end();
}

}  // namespace shell
