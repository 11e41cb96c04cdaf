#pragma once
// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
#include <optional>
#include <string_view>
#include <vector>

namespace base::utf8 {

// The code points of the text; nothing when it is not valid UTF-8.
std::optional<std::vector<char32_t>> decode(std::string_view s);

bool valid(std::string_view s);

}  // namespace base::utf8
