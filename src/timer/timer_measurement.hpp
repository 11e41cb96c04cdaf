#pragma once
// Usage measurement as the timer's command state reaches it: the native
// sources gathered beside a snapshot, the display challenge and receipt, and
// the withdrawal signal that a delete-all raises. Implemented by measurement's
// managed state; tests supply fakes.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/timer/clock.hpp"
#include "timer/snapshot.hpp"

namespace measurement {

// Wall-clock UTC seconds and the monotonic instant read right after.
using MeasurementTime = std::pair<std::int64_t, timer::Duration>;

// What measurement gathers beside each timer snapshot; all or nothing (absent
// when any source is missing). The timer reads only the presence revision and
// visit generation.
struct NativeSources {
  std::uint64_t pair_generation = 0;            // the window pair's visibility generation
  std::uint8_t pair_visibility = 0;             // 1 shown, 2 hidden, 0 any other state
  std::uint64_t presence_revision = 0;          // presence's measurement revision
  std::uint64_t presence_visit_generation = 0;  // the visit that snapshot belongs to
  std::uint8_t display_mode = 0;                // 0 normal, 1 weak, 2 hidden
  bool presence_attempt_failed = false;         // presence's last connection attempt failed
  bool others_present = false;                  // someone not stale in presence's member list
  bool operator==(const NativeSources&) const = default;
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
  virtual std::optional<NativeSources> native_sources() = 0;

  // A challenge for the calling window, or none (not "overlay", not recording).
  virtual std::optional<Challenge> challenge(std::string_view window_label,
                                             const timer::ipc::TimerSnapshotDto& snapshot,
                                             const std::optional<NativeSources>& sources, MeasurementTime time) = 0;

  // Hands a receipt over; measurement ignores one that does not count.
  virtual void receipt(std::string_view window_label, const Receipt& receipt,
                       const timer::ipc::TimerSnapshotDto& snapshot, const std::optional<NativeSources>& sources,
                       MeasurementTime time) = 0;

  // Closes measurement's intake at once: a withdrawal is in flight.
  virtual void begin_withdrawal() = 0;
};

}  // namespace measurement
