#pragma once
// Presence values that the page sends in commands (same spellings as on the
// pool socket).
#include <cstdint>
#include <string_view>

namespace presence {

enum class PresenceState : std::uint8_t { Focus, Rest };
enum class EmoteKind : std::uint8_t { Dots, Fuu, Kira, Note, Zz };

inline constexpr std::string_view to_string(PresenceState s) { return s == PresenceState::Focus ? "focus" : "rest"; }
inline constexpr std::string_view to_string(EmoteKind k) {
  constexpr std::string_view names[] = {"dots", "fuu", "kira", "note", "zz"};
  return names[static_cast<std::size_t>(k)];
}

}  // namespace presence
