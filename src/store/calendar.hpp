#pragma once
// The local-calendar helpers behind the day statistics.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "store/stats.hpp"

namespace store::shell_commands {

// Epoch seconds of local `date` ("%Y-%m-%d") at hour:00:00 in the system's
// zone as last loaded by tzset() (reading the current local date does that): the earlier instant when the time occurs
// twice, none when it does not occur at all or the date is not a date.
std::optional<std::int64_t> local_epoch_at(std::string_view date, std::uint32_t hour);
std::optional<std::int64_t> local_midnight(std::string_view date);
// The six days ending with `today`, oldest first; days without a local
// midnight at either end are skipped.
std::vector<DailyBounds> recent_day_bounds_for(std::string_view today);

}  // namespace store::shell_commands
