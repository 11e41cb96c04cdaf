/*
 * Moves one shutdown through its phases by compare-and-exchange, so that racing callers start the
 * work once. The caller that wins Idle to Running has prepare and flush run on a spawned thread,
 * which then marks the phase Finished. After that, request_with's thread calls finish, while
 * run_without_loop leaves finish out and blocks its caller until the phase is reached or the bound
 * expires.
 */
#include "measurement/shutdown.hpp"

#include <system_error>

#include "base/thread.hpp"

bool measurement::shutdown::spawn_shutdown_thread(std::function<void()> body) {
  try {
    base::spawn_named("pelorine-shutdown", std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

namespace measurement::shutdown {

bool State::finish_running() {
  std::uint8_t running = static_cast<std::uint8_t>(Phase::Running);
  if (!phase.compare_exchange_strong(running, static_cast<std::uint8_t>(Phase::Finished))) return false;
  { std::lock_guard lock(mutex); }
  // The empty lock above closes a gap: a waiter that saw Running under the mutex is asleep by the
  // time the lock is obtained, so it cannot miss this wake-up.
  finished.notify_all();
  return true;
}

void ShutdownCoordinator::request_with(bool restart, std::int32_t code, std::shared_ptr<ShutdownWork> work,
                                       const ThreadSpawner& spawn) {
  std::uint8_t idle = static_cast<std::uint8_t>(Phase::Idle);
  if (!state_->phase.compare_exchange_strong(idle, static_cast<std::uint8_t>(Phase::Running))) return;
  const std::int32_t recorded = restart ? kRestartCode : code;
  state_->code.store(recorded);
  // The thread gets its own share of the state and can therefore outlive the coordinator.
  auto state = state_;
  bool started = spawn([state, work, restart, recorded] {
    work->prepare();
    work->flush(kFlushTimeout);
    if (state->finish_running()) work->finish(restart, recorded);
  });
  // Without a thread, finish runs right here on the caller, and prepare and flush are skipped.
  if (!started && state_->finish_running()) work->finish(restart, recorded);
}

bool ShutdownCoordinator::run_without_loop(std::int32_t code, std::shared_ptr<ShutdownWork> work,
                                           std::chrono::milliseconds bound, const ThreadSpawner& spawn) {
  std::uint8_t idle = static_cast<std::uint8_t>(Phase::Idle);
  if (state_->phase.compare_exchange_strong(idle, static_cast<std::uint8_t>(Phase::Running))) {
    state_->code.store(code);
    auto state = state_;
    bool started = spawn([state, work] {
      work->prepare();
      work->flush(kFlushTimeout);
      (void)state->finish_running();
    });
    if (!started) {
      (void)state_->finish_running();
      return false;
    }
  }
  // Otherwise a shutdown is running (its finish posts to a loop that never
  // runs again) or has run: wait for the same end.
  std::unique_lock lock(state_->mutex);
  return state_->finished.wait_for(lock, bound, [this] { return phase() >= Phase::Finished; });
}

bool ShutdownCoordinator::request_exit(std::int32_t code,
                                       const std::function<std::shared_ptr<ShutdownWork>()>& make_work,
                                       const ThreadSpawner& spawn) {
  std::uint8_t finished = static_cast<std::uint8_t>(Phase::Finished);
  // The phase change lets one exit through. After a finish with code 0, a request for 7 is held
  // back, the first request for 0 passes, and a second 0 is held back again.
  if (state_->phase.load() == finished && code == state_->code.load() &&
      state_->phase.compare_exchange_strong(finished, static_cast<std::uint8_t>(Phase::ExitAllowed))) {
    return false;
  }
  request_with(false, code, make_work(), spawn);
  return true;
}

}  // namespace measurement::shutdown
