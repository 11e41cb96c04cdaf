#pragma once
// The one coordinated shutdown of the process: prepare (end the visit), flush
// (give measurement at most 2 s), finish (exit with the recorded code, or
// restart). Exit requests are held back until it has finished.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

namespace measurement::shutdown {

inline constexpr std::int32_t kRestartCode = std::numeric_limits<std::int32_t>::max();
inline constexpr std::chrono::milliseconds kFlushTimeout{2000};

enum class Phase : std::uint8_t { Idle = 0, Running = 1, Finished = 2, ExitAllowed = 3 };

class ShutdownWork {
 public:
  virtual ~ShutdownWork() = default;
  virtual void prepare() = 0;
  virtual void flush(std::chrono::milliseconds timeout) = 0;
  virtual void finish(bool restart, std::int32_t code) = 0;
};

struct State {
  std::atomic<std::int32_t> code{0};
  std::atomic<std::uint8_t> phase{0};
  // Tells waiters that prepare and flush are over.
  std::mutex mutex;
  std::condition_variable finished;
  // Running -> Finished; false when the phase was not Running.
  bool finish_running();
};

// Starts `body` on a thread named "pelorine-shutdown"; false when no thread
// could be started.
using ThreadSpawner = std::function<bool(std::function<void()> body)>;
bool spawn_shutdown_thread(std::function<void()> body);

class ShutdownCoordinator {
 public:
  ShutdownCoordinator() : state_(std::make_shared<State>()) {}

  // Starts the shutdown once; later calls do nothing.
  void request_with(bool restart, std::int32_t code, std::shared_ptr<ShutdownWork> work,
                    const ThreadSpawner& spawn = spawn_shutdown_thread);

  // The exit gate's half: true when this exit must be held back (and the
  // shutdown was asked to start), false when it is the coordinator's own exit.
  bool request_exit(std::int32_t code, const std::function<std::shared_ptr<ShutdownWork>()>& make_work,
                    const ThreadSpawner& spawn = spawn_shutdown_thread);

  // For an exit the main loop will never see (the display is gone): starts
  // prepare and flush unless a shutdown already did, never finishes through
  // the loop, and waits at most `bound` for them to end. True when they did.
  bool run_without_loop(std::int32_t code, std::shared_ptr<ShutdownWork> work, std::chrono::milliseconds bound,
                        const ThreadSpawner& spawn = spawn_shutdown_thread);

  Phase phase() const { return static_cast<Phase>(state_->phase.load()); }
  std::int32_t recorded_code() const { return state_->code.load(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace measurement::shutdown
