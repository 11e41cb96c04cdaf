#pragma once
// Which surface the capsule window shows: the small capsule or a card.
#include <cstdint>

namespace windows {

enum class WidgetSurface : std::uint8_t { Capsule, Card };

}  // namespace windows
