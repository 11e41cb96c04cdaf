#pragma once
// Measurement's side of the timer observer: turns the start and the outcome
// of a focus into inputs for the recorder, keeps the current-focus record the
// display commands work on, and sends the 30 s co-presence window once per
// focus. Runs under the timer's lock on the caller's thread; never blocks and
// never touches the database.
#include <cstdint>
#include <vector>

#include "measurement/runtime.hpp"
#include "timer/snapshot.hpp"
#include "timer/visit/effect.hpp"

namespace measurement::runtime {

class TimerBridge {
 public:
  void observe_native(Producer& producer, const std::vector<presence::visit::VisitEffect>& effects,
                      const timer::ipc::TimerSnapshotDto& snapshot, MeasurementTime time,
                      const std::optional<NativeSources>& native);

  bool active = false;
  FocusId active_focus;
  PermitRef active_permit;
  std::uint64_t last_revision = 0;
  FocusId last_started;

 private:
  void begin(Producer& producer, const presence::visit::effect::SessionBegun& e,
             const timer::ipc::TimerSnapshotDto& snapshot, MeasurementTime time,
             const std::optional<NativeSources>& native);
  void finish(Producer& producer, const presence::visit::effect::FocusFinished& e,
              const timer::ipc::TimerSnapshotDto& snapshot, MeasurementTime time,
              const std::optional<NativeSources>& native);
  void update(Producer& producer, MeasurementTime time, const std::optional<NativeSources>& native);
};

}  // namespace measurement::runtime
