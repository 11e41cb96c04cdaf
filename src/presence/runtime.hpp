#pragma once
// Presence as the rest of the application holds it. This build has no
// presence service connection: no worker runs, nothing is queued, and the
// published snapshot always says "offline" with nobody present.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "measurement/timer_measurement.hpp"
#include "presence/driver/snapshot.hpp"
#include "presence/timer_presence.hpp"
#include "shell/json.hpp"

namespace presence::runtime {

using driver::DriverSnapshot;

class ManagedPresence final : public TimerPresence {
 public:
  ManagedPresence();

  void start_visit_session(const std::string& planned_duration_bucket, std::uint64_t generation);
  void end_session();
  void sleep_resumed();
  // The last published snapshot.
  std::optional<DriverSnapshot> poll() const;
  // Presence's revision and visit generation for measurement, when fresh.
  std::optional<measurement::PresenceMeasurement> measurement_snapshot() const;
  // Opened presence connections; shared with the store.
  std::shared_ptr<std::atomic<std::uint64_t>> connection_counter() const { return connections_; }

  // TimerPresence: nothing can be queued without a connection.
  bool change_state(PresenceState state) override;
  bool send_emote(EmoteKind kind) override;
  bool retry_connection() override;
  shell::Result<std::unique_ptr<IdentityDeleteGuard>, std::string> reserve_identity_delete() override;

 private:
  mutable std::mutex mutex_;
  DriverSnapshot snapshot_;
  std::mutex identity_delete_;
  std::shared_ptr<std::atomic<std::uint64_t>> connections_;
};

}  // namespace presence::runtime
