#pragma once
// Which surface the capsule window shows: the small capsule or a card. The
// log's surface kind is the one home of the two values and their texts.
#include "logging/log.hpp"

namespace windows {

using WidgetSurface = logging::SurfaceKind;

}  // namespace windows
