#pragma once
// The driver while presence cannot reach its service: it keeps the visit
// generation and an empty pool view, so the worker publishes "offline"
// snapshots of the current visit and the page's commands still pass.
#include <memory>
#include <optional>
#include <string>

#include "measurement/attempt.hpp"
#include "presence/driver/snapshot.hpp"
#include "presence/runtime.hpp"
#include "presence/session/session.hpp"

namespace presence::driver {

class OfflineDriver final : public runtime::PresenceWorkerDriver {
 public:
  OfflineDriver(std::optional<std::string> origin, std::shared_ptr<const session::Clock> clock,
                measurement::attempt::Attempts attempts);

  bool start_session(const std::string& bucket, const runtime::OperationToken& token,
                     std::uint64_t generation) override;
  void end_session() override;
  void forget_identity() override { end_session(); }
  void retry_connection() override {}
  void change_state(PresenceState) override {}
  void send_emote(EmoteKind) override {}
  void sleep_resumed() override {}
  void poll() override {}
  DriverSnapshot snapshot() override;
  bool has_pending_action() const override { return false; }

 private:
  std::optional<std::string> origin_;  // kept for the service connection; nothing is sent
  std::shared_ptr<const session::Clock> clock_;
  measurement::attempt::Attempts attempts_;
  session::SessionMachine session_;
  RosterView view_;
  std::optional<std::uint64_t> visit_generation_;
  std::optional<runtime::OperationToken> token_;
};

}  // namespace presence::driver
