/*
 * Starting a session here only records its generation and token, and snapshots are built from a
 * session machine that is never joined.
 */
#include "presence/driver/offline_driver.hpp"

namespace presence::driver {

// clock_ takes a copy before session_ takes the original by move, which relies on clock_ being
// declared first.
OfflineDriver::OfflineDriver(std::optional<std::string> origin, std::shared_ptr<const session::Clock> clock,
                             measurement::attempt::Attempts attempts)
    : origin_(std::move(origin)), clock_(clock), attempts_(std::move(attempts)), session_(std::move(clock)) {}

bool OfflineDriver::start_session(const std::string&, const runtime::OperationToken& token, std::uint64_t generation) {
  // Only a different generation stops the earlier session.
  if (visit_generation_ && *visit_generation_ != generation) end_session();
  visit_generation_ = generation;
  token_ = token;
  return false;
}

void OfflineDriver::end_session() {
  session_.terminal_stop();
  view_.synchronize(session_, false);
  view_.drop_emote();
}

DriverSnapshot OfflineDriver::snapshot() {
  SnapshotInputs in;
  in.visit_generation = visit_generation_;
  in.attempt_failed_changes = 0;
  return build_snapshot(in, session_, view_, clock_->now());
}

}  // namespace presence::driver
