#pragma once
// Strict reading of analytics events sent by the page. The vocabulary is
// closed: nothing outside it is accepted, and no value is corrected, clamped
// or defaulted (apart from an absent `startTrigger`, which reads as unknown).
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "events/event.hpp"

namespace events {

// The `event` argument of `event_record`: an object with `eventName` and
// `properties` (other members ignored). The error is a one-line description
// of the first problem found.
base::Result<AnalyticsEvent, std::string> read_event(const base::Json& value);

// An `EntrySurface` value (the caller treats absent and null as "none").
base::Result<EntrySurface, std::string> read_entry_surface(const base::Json& value);

}  // namespace events
