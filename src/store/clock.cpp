#include "store/clock.hpp"

#include <time.h>

#include <chrono>

namespace store {

std::int64_t SystemEpochClock::now_epoch_secs() const {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::string SystemLocalDayClock::current_local_date() const {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

}  // namespace store
