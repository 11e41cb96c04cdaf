#pragma once
// Compiled-in application identity.
#include <string_view>

namespace config {

inline constexpr std::string_view kProductName = "PELORINE";
inline constexpr std::string_view kIdentifier = "com.pelorine.desktop";
inline constexpr std::string_view kVersion = "1.4.0";

}  // namespace config
