#include "app/delete_all.hpp"

#include <stdexcept>

#include "base/presence/keychain/secret_service_keychain_store.hpp"
#include "logging/log.hpp"
#include "measurement/managed.hpp"
#include "presence/runtime.hpp"
#include "store/ipc.hpp"
#include "timer/ipc.hpp"

auto store::shell_commands::delete_all_including_measurement(
    measurement::shell_commands::ManagedMeasurement& measurement, presence::IdentityDeleteGuard& identity,
    ipc::StoreIpc& store) -> DeleteResult {
  // A measurement failure only changes the code; the deletion goes on.
  const bool measurement_failed = !measurement.set_enabled(false).ok();

  auto deleted = store.delete_all();
  const bool local_data_gone = deleted.ok() || deleted.error().code == ipc::codes::kCredentialDeleteFailed;
  if (local_data_gone) logging::write(logging::LogEvent::local_data_deleted());

  std::optional<std::string_view> code;
  if (!deleted.ok()) {
    // The guard is dropped uncommitted by the reservation: presence keeps its
    // pending mark.
    code = deleted.error().code;
  } else if (!identity.commit().ok()) {
    code = ipc::codes::kCredentialDeleteFailed;
  }

  if (measurement_failed) {
    if (!code) {
      code = ipc::codes::kLocalDataDeletedMeasurementDeleteFailed;
    } else if (*code == ipc::codes::kCredentialDeleteFailed) {
      code = ipc::codes::kLocalDataDeletedMeasurementAndCredentialDeleteFailed;
    }
  }
  if (code) return base::err(ipc::StoreCommandError{*code});
  return {};
}

auto store::shell_commands::delete_all_with(timer::ipc::TimerIpc& timer, ipc::StoreIpc& store,
                                            presence::TimerPresence& presence,
                                            measurement::shell_commands::ManagedMeasurement& measurement)
    -> DeleteResult {
  // Measurement's turn-off and the store's two deletions each reach the
  // keychain, and the turn-off may first wait for a call measurement's own
  // threads are making; once any of these has waited out the limit the rest
  // fail at once.
  presence::keychain::KeychainRun keychain_run;
  auto r = timer.with_delete_reservation(measurement, presence, [&](presence::IdentityDeleteGuard& identity) {
    return delete_all_including_measurement(measurement, identity, store);
  });
  // Another delete-all or an update restart holds the reservation, or
  // presence is already deleting its identity.
  if (!r.ok()) return base::err(ipc::StoreCommandError{ipc::codes::kLocalDeleteInProgress});
  return std::move(r).value();
}

auto store::shell_commands::store_delete_all(shell::App& app) -> DeleteResult {
  auto timer = app.try_state<timer::ipc::TimerIpc>();
  auto store = app.try_state<ipc::StoreIpc>();
  auto presence = app.try_state<presence::runtime::ManagedPresence>();
  auto measurement = app.try_state<measurement::shell_commands::ManagedMeasurement>();
  if (!timer || !store || !presence || !measurement) throw std::logic_error("delete-all before the setup hook");
  return delete_all_with(*timer, *store, *presence, *measurement);
}
