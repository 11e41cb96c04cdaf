#pragma once
// The store's wall clocks: seconds since the Unix epoch, and the local calendar day.
#include <cstdint>
#include <string>
#include <vector>

#include "store/stats.hpp"

namespace store {

class EpochClock {
 public:
  virtual ~EpochClock() = default;
  // Whole seconds since the Unix epoch; a time before the epoch reads as 0.
  virtual std::int64_t now_epoch_secs() const = 0;
};

class SystemEpochClock final : public EpochClock {
 public:
  std::int64_t now_epoch_secs() const override;
};

class LocalDayClock {
 public:
  virtual ~LocalDayClock() = default;
  // Today's date in the system's local time zone, "%Y-%m-%d".
  virtual std::string current_local_date() const = 0;
  // Every day of the month in order, each from local midnight (01:00 where
  // midnight does not exist) to the next day's start; empty when the month
  // or any of its days cannot be formed. Uses the system's current zone.
  virtual std::vector<DailyBounds> month_day_bounds(std::int32_t year, std::uint32_t month) const;
};

class SystemLocalDayClock final : public LocalDayClock {
 public:
  std::string current_local_date() const override;
};

}  // namespace store
