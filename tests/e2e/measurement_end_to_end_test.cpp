// Usage measurement end to end in one process: the headless application with
// every managed state, measurement switched on against the fake service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/app.hpp"
#include "measurement/managed.hpp"
#include "measurement/sender.hpp"
#include "support/app_fixture.hpp"
#include "support/measurement_service.hpp"
#include "support/time_scale.hpp"
#include "timer/ipc.hpp"

namespace {

using namespace std::chrono_literals;
using base::Json;
namespace sender = measurement::runtime::sender;

// The sender's uptime moves by hand; its UTC is the system's, which the
// timer's measurement time also reads.
class HandUptime final : public sender::DeliveryClock {
 public:
  sender::Duration monotonic() override { return sender::Duration(ns_.load()); }
  std::int64_t utc() override { return measurement::runtime::system_utc_seconds(); }
  void advance(std::chrono::seconds s) { ns_ += std::chrono::nanoseconds(s).count(); }

 private:
  // Atomic because the test's thread advances it while the sender reads it from its own.
  std::atomic<std::int64_t> ns_{0};
};

class MeasurementEndToEnd : public ::testing::Test {
 protected:
  // Activation runs before any test body, so each command finds measurement managed with the
  // hand-moved clock in place. The client trusts only the fake service's own CA, and its time
  // limit is scaled for slow machines.
  void SetUp() override {
    measurement::runtime::ActivationHooks hooks;
    hooks.delivery_clock = uptime;
    auto done = fx.measurement->activate_with(
        [this] {
          return measurement::transport::HttpTransport::client(service.origin(), testing_support::scaled(5s), true,
                                                               base::http::Trust::pem(service.ca().cert_pem()));
        },
        hooks);
    ASSERT_TRUE(done.ok());
  }

  // Runs a command as the capsule window and blocks until it is answered, so the command must
  // answer. The promise is shared because the responder may outlive this frame. A rejection comes
  // back as {"rejected": ...}, which makes a check such as on["enabled"] == true fail instead of
  // passing for a result.
  Json call(const std::string& command, Json args = Json::object()) {
    auto p = std::make_shared<std::promise<Json>>();
    auto f = p->get_future();
    shell::Invocation inv{command, std::move(args), "capsule", &fx.app, shell::Responder([p](bool ok, Json v) {
                            p->set_value(ok ? v : Json{{"rejected", v}});
                          })};
    EXPECT_TRUE(app::dispatch_command(inv));
    return f.get();
  }

  // Waits (bounded) for what another thread does.
  template <class P>
  static bool eventually(P done) {
    return testing_support::eventually(done, 10s, 1ms);
  }

  // Plays a whole session without waiting: for 25 minutes the timer's clock jumps 1500 s, poll()
  // notices the end and end_visit() closes the visit. The sender's uptime is a separate clock and
  // stays where it was. A failed ASSERT here leaves only this helper, not the calling test.
  void focus_session(std::uint64_t minutes) {
    ASSERT_TRUE(timer::ipc::shell_commands::timer_start(*fx.timer, minutes, true, std::nullopt, std::nullopt,
                                                        std::nullopt, std::nullopt)
                    .ok());
    fx.clock->advance_secs(minutes * 60);
    ASSERT_TRUE(fx.timer->poll().ok());
    ASSERT_TRUE(fx.timer->end_visit(std::nullopt).ok());
  }

  // Once the sender has done all its work up to now and waits again: the
  // first notification it consumes wakes it, the second only once that
  // wake's work is done.
  bool sender_settled() {
    auto control = fx.measurement->runtime().sender_control();
    if (!control) return false;
    for (int i = 0; i < 2; ++i) {
      control->notify();
      if (!eventually([&] { return !control->signal.pending(); })) return false;
    }
    return true;
  }

  // Reads one integer under the store's lock, which is held until the statement is gone. A store
  // that is not open, a failed query and a missing row all give -1, so a result of 0 really is a
  // count of zero.
  std::int64_t scalar(const std::string& sql) {
    auto g = fx.measurement->lazy()->lock();
    if (!g->measurement) return -1;
    auto s = g->measurement->connection().prepare(sql);
    if (!s.ok()) return -1;
    auto row = s->step();
    return row.ok() && row.value() ? s->column_int64(0) : -1;
  }

  // Destroyed in reverse order: the application in fx goes first, while the service and the clock
  // it uses still exist.
  testing_support::MeasurementService service;
  std::shared_ptr<HandUptime> uptime = std::make_shared<HandUptime>();
  testing_support::AppFixture fx;
};

TEST_F(MeasurementEndToEnd, ConsentAndAFocusGiveOneUploadWithItsCounts) {
  auto on = call("measurement_set_enabled", Json{{"enabled", true}});
  ASSERT_EQ(on["enabled"], true) << on;
  ASSERT_TRUE(eventually([&] { return service.hits("/api/registrations") == 1; }));
  focus_session(25);
  ASSERT_TRUE(eventually([&] {
    // The session must be in the store before the uptime moves, or the sender could wake with
    // nothing to upload. The pattern would also match 10 or 12; the exact count is checked on the
    // uploaded row.
    return scalar("SELECT count(*) FROM measurement_daily WHERE payload LIKE '%\"completedSessions\":1%'") == 1;
  }));

  // Only the uptime jumps; the sender's UTC stays the system's, so the jump does not carry it into
  // another day.
  uptime->advance(901s);
  (void)call("measurement_status");  // wakes the sender
  ASSERT_TRUE(eventually([&] { return service.rows().size() == 1; }));
  auto rows = service.rows();
  const auto& day = rows.begin()->second.snapshot;
  EXPECT_EQ(day["counters"]["completedSessions"], 1) << day;
  EXPECT_EQ(day["counters"]["manualStarts"], 1) << day;
  EXPECT_EQ(day["counters"]["abandonedSessions"], 0) << day;
  EXPECT_EQ(service.hits("/api/usage-days"), 1u);

  // Turning off has the service delete what it holds.
  auto off = call("measurement_set_enabled", Json{{"enabled", false}});
  EXPECT_EQ(off["enabled"], false) << off;
  ASSERT_TRUE(eventually([&] { return service.hits("/api/deletions") >= 1; }));
  // A receipt that found the store busy (this very status) is retried later.
  ASSERT_TRUE(eventually([&] {
    std::this_thread::sleep_for(20ms);
    // Each round moves the retry clock a minute for 20 ms of real time, and the status call then
    // wakes the sender to look again.
    uptime->advance(60s);
    return call("measurement_status")["deletionStatus"] == "complete";
  }));
  EXPECT_TRUE(service.rows().empty());
  EXPECT_EQ(call("measurement_status")["pendingDeletionCount"], 0);
}

TEST_F(MeasurementEndToEnd, DeleteAllEmptiesTheMeasurementTables) {
  ASSERT_EQ(call("measurement_set_enabled", Json{{"enabled", true}})["enabled"], true);
  focus_session(25);
  // Makes sure there is a row to delete; otherwise the zero counts below would prove nothing.
  ASSERT_TRUE(eventually([&] { return scalar("SELECT count(*) FROM measurement_daily") == 1; }));
  auto worker = fx.run_presence_worker();  // confirms presence's identity delete
  EXPECT_TRUE(call("store_delete_all").is_null());
  for (const char* table : {"measurement_daily", "measurement_outbox", "measurement_operations"}) {
    EXPECT_EQ(scalar(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(call("measurement_status")["enabled"], false);
}

// Sessions run at hours 0, 3, up to 21, eight in all, while the uptime passes 24 hours in steps of
// one. Consent is never given, so neither the sessions nor the wakes may lead to a request or a
// stored day.
TEST_F(MeasurementEndToEnd, WithoutConsentNothingIsSentAllDay) {
  for (int hour = 0; hour < 24; ++hour) {
    if (hour % 3 == 0) focus_session(25);
    uptime->advance(3600s);
    (void)call("measurement_status");
  }
  // An empty request list means something only once the sender has finished with the last wake.
  ASSERT_TRUE(sender_settled());
  EXPECT_TRUE(service.server().requests().empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM measurement_daily"), 0);
}

}  // namespace
