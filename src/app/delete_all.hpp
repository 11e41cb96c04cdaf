#pragma once
// The delete-all workflow: under the timer's delete reservation, measurement
// off, the store's deletion, presence's identity commit and one result code.
#include "base/result.hpp"
#include "shell/app.hpp"
#include "store/ipc.hpp"

namespace timer::ipc {
class TimerIpc;
}  // namespace timer::ipc
namespace presence {
class TimerPresence;
class IdentityDeleteGuard;
}  // namespace presence
namespace measurement::shell_commands {
class ManagedMeasurement;
}  // namespace measurement::shell_commands

namespace store::shell_commands {

// Each answers nothing on full success or the result code.
using DeleteResult = base::Result<void, ipc::StoreCommandError>;

// The body of store_delete_all over the managed states; blocks for up to the
// timer's identity-delete wait, so it belongs on the blocking pool. Throws
// when one of the managed states is missing.
DeleteResult store_delete_all(shell::App& app);

// The whole sequence under the timer's delete reservation.
DeleteResult delete_all_with(timer::ipc::TimerIpc& timer, ipc::StoreIpc& store, presence::TimerPresence& presence,
                             measurement::shell_commands::ManagedMeasurement& measurement);

// What runs once presence has confirmed (or not): measurement off, the
// store's delete-all, the log line, presence's commit, and the combined code.
DeleteResult delete_all_including_measurement(measurement::shell_commands::ManagedMeasurement& measurement,
                                              presence::IdentityDeleteGuard& identity, ipc::StoreIpc& store);

}  // namespace store::shell_commands
