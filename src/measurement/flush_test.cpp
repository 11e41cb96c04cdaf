// The exit flush with the real recorder and sender threads, the store in a
// temporary folder and the service fake.
#include "measurement/flush.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "base/thread.hpp"
#include "support/measurement_rig.hpp"
#include "support/measurement_service.hpp"
#include "support/time_scale.hpp"

namespace measurement::shutdown {
namespace {

using namespace std::chrono_literals;
using runtime::ThreadOwner;
using runtime::WorkerStatus;
using testing_support::HeldElsewhere;
using testing_support::MeasurementRig;
using testing_support::MeasurementService;
namespace input = runtime::input;

// Real uptime; UTC from the rig's hand-set clock, which the store also uses.
class RigClock final : public runtime::sender::DeliveryClock {
 public:
  explicit RigClock(const std::atomic<std::int64_t>& utc) : utc_(utc) {}
  runtime::sender::Duration monotonic() override { return std::chrono::steady_clock::now() - start_; }
  std::int64_t utc() override { return utc_.load(); }

 private:
  const std::atomic<std::int64_t>& utc_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

struct Flush : ::testing::Test {
  void SetUp() override {
    auto t =
        transport::HttpTransport::client(service.origin(), 30s, true, base::http::Trust::pem(service.ca().cert_pem()));
    ASSERT_TRUE(t);
    transport = std::make_shared<const transport::HttpTransport>(std::move(*t));
  }
  void TearDown() override {
    // Nothing of the rig may be in use once the test ends.
    if (sender) {
      EXPECT_TRUE(sender->owner->wait(std::chrono::steady_clock::now() + testing_support::scaled(10s)).has_value());
    }
  }

  // The recorder thread as activation starts it.
  void start_recorder() {
    auto body = recorder->wrap([rx = std::make_shared<runtime::InputReceiver>(std::move(rig.channel.second)),
                                gate = rig.gate, store = rig.store, utc = rig.utc]() mutable {
      runtime::start_recording(std::move(*rx), gate, store, false, utc);
    });
    recorder->retain(base::spawn_named(runtime::kThreadName, body, std::string(runtime::kThreadOsName)));
  }
  void start_sender() {
    sender = runtime::sender::start({rig.store, rig.gate, transport, std::make_shared<RigClock>(rig.now)});
    ASSERT_FALSE(sender->failed());
  }
  void focus_session(const runtime::PermitRef& permit) {
    rig.producer.send(rig.focus_input(input::FocusStarted{daily::StartTrigger::Manual}, {1, 1}, permit, 100));
    rig.producer.send(rig.focus_input(input::FocusEnded{false, {2, 0}, 0}, {1, 1}, permit, 1600));
  }

  MeasurementService service;
  MeasurementRig rig;
  std::shared_ptr<const transport::HttpTransport> transport;
  std::shared_ptr<ThreadOwner> recorder = std::make_shared<ThreadOwner>();
  std::shared_ptr<runtime::sender::Control> sender;
  std::atomic<std::uint8_t> readiness{2};
};

TEST_F(Flush, TheRecorderDrainsThenOneUploadGoesOutAndBothEnd) {
  auto permit = rig.turn_on();
  start_recorder();
  focus_session(permit);
  // Written before the sender starts, so the recorder has let go of the
  // store by the registration (a busy store would only put it off by 50 ms).
  const auto began = std::chrono::steady_clock::now();
  while (!rig.day()) {
    ASSERT_LT(std::chrono::steady_clock::now() - began, testing_support::scaled(10s));
    std::this_thread::sleep_for(1ms);
  }
  start_sender();
  ASSERT_TRUE(service.server().wait_for_hits(1));  // registered

  EXPECT_TRUE(flush_measurement({&readiness, rig.gate, sender, recorder}, 2s));
  EXPECT_EQ(readiness.load(), 6);
  EXPECT_TRUE(rig.gate->closed.load());
  EXPECT_FALSE(rig.gate->accepting());
  EXPECT_EQ(recorder->status(), WorkerStatus::Finished);
  EXPECT_TRUE(sender->expired());
  // The day written while draining went out without the 15-minute wait.
  ASSERT_EQ(service.hits("/api/usage-days"), 1u);
  ASSERT_EQ(service.rows().size(), 1u);
  EXPECT_EQ(service.rows().begin()->second.snapshot["counters"]["manualStarts"], 1);
}

TEST_F(Flush, ARecorderHeldPastTheDeadlineIsAbandonedAndTheExitGoesOn) {
  auto permit = rig.turn_on();
  std::optional<HeldElsewhere<LazyMeasurement>> held(std::in_place, *rig.store);
  start_recorder();
  start_sender();
  focus_session(permit);  // the recorder waits for the store with the first input

  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(flush_measurement({&readiness, rig.gate, sender, recorder}, 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - began, testing_support::scaled(2s));
  EXPECT_EQ(readiness.load(), 6);
  EXPECT_TRUE(sender->expired()) << "the sender never waits for the store";
  EXPECT_EQ(recorder->status(), WorkerStatus::Running);

  // Its owner goes while the thread still runs: detached, never destroyed
  // joinable; the thread keeps the gate and the store alive itself.
  recorder.reset();
  held.reset();
  const auto released = std::chrono::steady_clock::now();
  while (rig.gate->recording.load()) {
    ASSERT_LT(std::chrono::steady_clock::now() - released, testing_support::scaled(10s));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(service.hits("/api/usage-days"), 0u);
}

TEST_F(Flush, DroppingStopsTheSenderAtOnce) {
  rig.turn_on();
  start_sender();
  ASSERT_TRUE(service.server().wait_for_hits(1));
  stop_measurement_now({&readiness, rig.gate, sender, nullptr});
  EXPECT_EQ(readiness.load(), 6);
  EXPECT_TRUE(rig.gate->closed.load());
  EXPECT_TRUE(sender->expired());
  EXPECT_EQ(sender->owner->wait(std::chrono::steady_clock::now() + testing_support::scaled(10s)),
            WorkerStatus::Finished);
}

TEST_F(Flush, WithNothingStartedItOnlyMarksAndCloses) {
  // Activation never ran (or failed before the threads): nothing to wait for.
  readiness = 7;
  EXPECT_TRUE(flush_measurement({&readiness, rig.gate, nullptr, recorder}, 2s));
  EXPECT_EQ(readiness.load(), 7);
  EXPECT_TRUE(rig.gate->closed.load());
  EXPECT_EQ(recorder->status(), WorkerStatus::New);
}

}  // namespace
}  // namespace measurement::shutdown
