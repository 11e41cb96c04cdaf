#include "measurement/shutdown.hpp"

#include <system_error>

#include "shell/thread.hpp"

namespace measurement::shutdown {

bool spawn_shutdown_thread(std::function<void()> body) {
  try {
    shell::spawn_named("pelorine-shutdown", std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void ShutdownCoordinator::request_with(bool restart, std::int32_t code, std::shared_ptr<ShutdownWork> work,
                                       const ThreadSpawner& spawn) {
  std::uint8_t idle = static_cast<std::uint8_t>(Phase::Idle);
  if (!state_->phase.compare_exchange_strong(idle, static_cast<std::uint8_t>(Phase::Running))) return;
  const std::int32_t recorded = restart ? kRestartCode : code;
  state_->code.store(recorded);
  auto state = state_;
  bool started = spawn([state, work, restart, recorded] {
    work->prepare();
    work->flush(kFlushTimeout);
    std::uint8_t running = static_cast<std::uint8_t>(Phase::Running);
    if (state->phase.compare_exchange_strong(running, static_cast<std::uint8_t>(Phase::Finished))) {
      work->finish(restart, recorded);
    }
  });
  if (!started) {
    std::uint8_t running = static_cast<std::uint8_t>(Phase::Running);
    if (state_->phase.compare_exchange_strong(running, static_cast<std::uint8_t>(Phase::Finished))) {
      work->finish(restart, recorded);
    }
  }
}

bool ShutdownCoordinator::request_exit(std::int32_t code,
                                       const std::function<std::shared_ptr<ShutdownWork>()>& make_work,
                                       const ThreadSpawner& spawn) {
  std::uint8_t finished = static_cast<std::uint8_t>(Phase::Finished);
  if (state_->phase.load() == finished && code == state_->code.load() &&
      state_->phase.compare_exchange_strong(finished, static_cast<std::uint8_t>(Phase::ExitAllowed))) {
    return false;
  }
  request_with(false, code, make_work(), spawn);
  return true;
}

}  // namespace measurement::shutdown
