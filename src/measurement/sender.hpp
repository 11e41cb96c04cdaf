#pragma once
// The measurement sender: the only part of the program that talks to the
// measurement service. One thread repeats one cycle: plan the next unit of
// work from the store (pending deletions first, then the registration of the
// current interval, then a batch of days), run that exchange under a guard
// that a withdrawal or a shutdown ends at once, apply the outcome, and sleep
// until something is due (at most an hour; any notification wakes it).
// It reaches the store only by try-locking, never across an exchange, and
// never logs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/random.hpp"
#include "measurement/http_transport.hpp"
#include "measurement/lazy.hpp"
#include "measurement/runtime.hpp"

namespace measurement::runtime::sender {

using Duration = std::chrono::nanoseconds;

inline constexpr const char* kThreadName = "pelorine-measurement-sender";
inline constexpr const char* kThreadOsName = "pelorine-msend";
inline constexpr std::chrono::seconds kMaxSleep{3600};
inline constexpr std::chrono::seconds kUploadEvery{900};
inline constexpr std::chrono::milliseconds kPreparationWait{50};
inline constexpr std::chrono::milliseconds kGuardPoll{20};
inline constexpr std::chrono::seconds kMaxStopWait{2};
inline constexpr std::chrono::seconds kStartReport{1};

// The sender's two clocks: retry and upload times on an uptime scale that
// never goes back, deadlines and wake-ups in UTC seconds.
class DeliveryClock {
 public:
  virtual ~DeliveryClock() = default;
  // Time since the clock was made.
  virtual Duration monotonic() = 0;
  virtual std::int64_t utc() = 0;
};

// CLOCK_MONOTONIC (it stands still while the computer sleeps) from the
// moment of creation, and the system's UTC clock. std::chrono::steady_clock,
// which the stop wait uses, is the same clock on Linux.
class SystemClock final : public DeliveryClock {
 public:
  SystemClock();
  Duration monotonic() override;
  std::int64_t utc() override;

 private:
  Duration start_;
};

// Wakes one waiter; a notification with nobody waiting is kept for the next wait.
class Signal {
 public:
  void notify();
  // Until notified or `timeout` has passed; consumes the notification.
  void wait_for(Duration timeout);
  // A notification not consumed yet.
  bool pending();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// Shared between the sender thread and the rest of the program.
class Control {
 public:
  explicit Control(std::shared_ptr<DeliveryClock> clock) : clock_(std::move(clock)) {}

  bool failed() { return owner->status() == WorkerStatus::Failed; }
  // Finished for good, or the stop deadline has passed.
  bool expired();
  // Asks the sender to stop (the first call fixes the deadline, at most 2 s
  // away), waits for it until then and answers the wait's result.
  std::optional<WorkerStatus> shutdown(Duration timeout);
  // The asking half of shutdown: stopping mode, the deadline set once.
  // Answers the bounded time-out.
  Duration request_stop(Duration timeout);
  // Consent changed: plan again now.
  void notify() { signal.notify(); }
  // Stops at the next check, abandoning an exchange in flight.
  void stop_now();
  bool stop_requested() const { return stop_requested_.load(std::memory_order_acquire); }

  const std::shared_ptr<ThreadOwner> owner = std::make_shared<ThreadOwner>();
  Signal signal;
  Waker waker;

 private:
  std::shared_ptr<DeliveryClock> clock_;
  std::mutex deadline_m_;
  std::optional<Duration> stop_deadline_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> stop_requested_{false};
};

// One pending deletion's retries.
struct Retry {
  Duration due{0};
  std::uint8_t attempts = 0;
};

struct IntervalProgress {
  std::string measurement_id;
  Duration registration_due{0};
  std::uint8_t registration_attempts = 0;
  Duration next_upload{0};
  std::uint8_t upload_attempts = 0;
  std::uint64_t sequence = 0;
  bool registered = false;
  bool stopped = false;  // the service refused this identity for good
};

struct RegistrationWork {
  transport::RegistrationMaterial material;
  std::uint64_t sequence = 0;
};
struct UploadWork {
  transport::UploadMaterial material;
  std::uint64_t sequence = 0;
};
struct DeletionWork {
  DeletionRequest request;
};
using Work = std::variant<RegistrationWork, UploadWork, DeletionWork>;

// Backoff after a failure with `attempts` failures before it: 30 s doubled
// up to 900 s, plus up to a tenth as jitter (never past 900 s); a failed
// random draw counts as 0. Raises `attempts` (saturating) and answers the
// new due time.
Duration backoff(std::uint8_t& attempts, Duration now, base::RandomSource& random);

// What planning found.
struct Planned {
  std::optional<Work> work;
  bool busy = false;  // the store was held elsewhere
};

struct Schedule {
  std::optional<std::int64_t> wake_up;
  std::optional<IntervalProgress> progress;
  std::uint8_t planning_failures = 0;
  Duration planning_retry{0};
  std::uint64_t planned_sequence = 0;
  std::uint64_t planned_stamp = 0;
  std::map<std::string, Retry> retries;
  bool planned_once = false;
  // The flush pass has made its one registration attempt, due or not.
  bool flush_registration_tried = false;

  // How long nothing is due; nothing: nothing is due at all.
  std::optional<Duration> delay(const Gate& gate, DeliveryClock& clock) const;
  Planned prepare(LazyMeasurement& store, Gate& gate, DeliveryClock& clock, base::RandomSource& random,
                  bool sending_enabled, bool flush);
};

struct Dependencies {
  std::weak_ptr<LazyMeasurement> store;
  std::shared_ptr<Gate> gate;
  std::shared_ptr<const transport::HttpTransport> transport;
  std::shared_ptr<DeliveryClock> clock;
  base::RandomSource* random = &base::system_random();
  bool sending_enabled = true;
  // Runs just before each credentials check takes the store. Tests hold the
  // store there, as a recorder busy at that moment does.
  std::function<void()> before_check = nullptr;
};

// The sender's cycle, owned by its thread (or driven step by step by tests).
class Sender {
 public:
  Sender(Dependencies deps, std::shared_ptr<Control> control) : deps_(std::move(deps)), control_(std::move(control)) {}

  // What the loop does after one pass.
  struct Next {
    enum class Kind { End, Sleep, Again } kind = Kind::Again;
    Duration sleep{0};  // Sleep: wait for the signal at most this long
  };
  Next cycle();
  void run();

  const Schedule& schedule() const { return schedule_; }

 private:
  // 0 current, 1 not current, 2 store busy.
  int current(std::uint64_t sequence, const credentials::SendingCredentials& credentials);
  // The exchange's result, or nothing when the guard stopped it.
  template <class F>
  auto guarded(F&& exchange, std::int64_t deadline, std::optional<std::uint64_t> expected)
      -> std::optional<decltype(exchange(std::declval<const base::http::Watch&>()))>;
  void registration_outcome(const RegistrationWork& work, bool confirmed, transport::Disposition disposition);
  void upload_outcome(const UploadWork& work, const std::optional<transport::UploadReceipt>& receipt);
  void deletion_outcome(const DeletionWork& work, bool receipt);

  Dependencies deps_;
  std::shared_ptr<Control> control_;
  Schedule schedule_;
  bool flush_done_ = false;
};

// Starts the sender thread and waits at most 1 s for its start report.
// `make_runtime` stands for the thread's own set-up; a false answer is a
// failed start. The caller asks Control::failed.
std::shared_ptr<Control> start(
    Dependencies deps, const std::function<bool()>& make_runtime = [] { return true; });

}  // namespace measurement::runtime::sender
