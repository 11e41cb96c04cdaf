#pragma once
// Usage measurement as the timer's command state reaches it: the native
// sources gathered beside a snapshot, the display challenge and receipt, and
// the withdrawal signal that a delete-all raises. Implemented by measurement's
// managed state; tests supply fakes.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "timer/clock.hpp"
#include "timer/snapshot.hpp"

namespace measurement {

// Wall-clock UTC seconds and the monotonic instant read right after.
using MeasurementTime = std::pair<std::int64_t, timer::Duration>;

// Presence's measurement snapshot: its publication revision and the visit
// generation it belongs to.
struct PresenceMeasurement {
  std::uint64_t revision = 0;
  std::uint64_t visit_generation = 0;
  bool operator==(const PresenceMeasurement&) const = default;
};

// What measurement gathers beside each timer snapshot. The timer reads only
// the presence part (absent when presence's snapshot is stale or unavailable);
// measurement adds the window pair's visibility and the display mode.
struct NativeSources {
  std::optional<PresenceMeasurement> presence;
};

// The page's view stamp (argument of the display challenge).
struct ViewStamp {
  std::uint64_t focus_generation = 0;
  std::uint64_t focus_sequence = 0;
  std::uint64_t presence_revision = 0;
  bool operator==(const ViewStamp&) const = default;
};

struct Challenge {
  std::uint64_t request = 0;
  std::uint64_t focus_generation = 0;
  std::uint64_t focus_sequence = 0;
  std::uint64_t display_epoch = 0;
  std::uint64_t presence_revision = 0;
  bool operator==(const Challenge&) const = default;
};

enum class DomState : std::uint8_t { DrawnNormal, DrawnWeak, Empty, Hidden, Paused, Unready, Cancelled };
PELORINE_ENUM_TEXTS(DomState, {DrawnNormal, "drawn_normal"}, {DrawnWeak, "drawn_weak"}, {Empty, "empty"},
                    {Hidden, "hidden"}, {Paused, "paused"}, {Unready, "unready"}, {Cancelled, "cancelled"})

struct Receipt {
  Challenge challenge;
  DomState state = DomState::Empty;
  bool operator==(const Receipt&) const = default;
};

class TimerMeasurement {
 public:
  virtual ~TimerMeasurement() = default;

  // Gathered under the timer's lock; must not take it.
  virtual NativeSources native_sources() = 0;

  // A challenge for the calling window, or none (not "overlay", not recording).
  virtual std::optional<Challenge> challenge(std::string_view window_label, const timer::ipc::TimerSnapshotDto& snapshot,
                                             const NativeSources& sources, MeasurementTime time) = 0;

  // Hands a receipt over; measurement ignores one that does not count.
  virtual void receipt(std::string_view window_label, const Receipt& receipt,
                       const timer::ipc::TimerSnapshotDto& snapshot, const NativeSources& sources,
                       MeasurementTime time) = 0;

  // Closes measurement's intake at once: a withdrawal is in flight.
  virtual void begin_withdrawal() = 0;
};

}  // namespace measurement
