// Usage measurement in the real program (the testbed, headless): what its
// start-up and exit do with the measurement service reached at a fake.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/sqlite.hpp"
#include "measurement/daily.hpp"
#include "support/measurement_service.hpp"
#include "support/secret_service.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace std::chrono_literals;

// Taken out of the program's environment so that HOME alone decides where it keeps its files. An
// inherited XDG_DATA_HOME would put the store outside the temporary home, where db() would not
// find it.
const std::vector<std::string> kUnsetXdg = {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};

// A client that cannot be built fails activation: the coordinated exit ends
// the program with status 1 instead of leaving it running without measurement.
TEST(MeasurementProcess, AFailedActivationExitsWithStatusOne) {
  testing_support::TempDir home;
  testing_support::Subprocess p(PELORINE_TESTBED_BIN, {"--headless", "--measurement-origin=not an origin"},
                                {{"HOME", home.path().string()}}, kUnsetXdg);
  ASSERT_TRUE(p.started());
  auto status = p.wait();
  ASSERT_TRUE(status.has_value()) << p.output();
  EXPECT_EQ(*status, 1) << p.output();
  // Other tests wait for this line before they send commands; its absence shows the program
  // stopped before it got that far.
  EXPECT_EQ(p.output().find("activation_policy_prohibited"), std::string::npos) << p.output();
}

// The testbed with a keyring on a private bus and the fake service.
struct Program {
  // The members are built before this body runs, so the service's CA and the file's path are
  // ready. The temporary stream closes at the end of the statement, so the file is complete before
  // start() hands its name to the program.
  Program() { std::ofstream(ca_file) << service.ca().cert_pem(); }
  // May be called again after a run has ended: the home, bus and service are the same, so the next
  // run finds the store the last one left.
  std::unique_ptr<testing_support::Subprocess> start() {
    return std::make_unique<testing_support::Subprocess>(
        PELORINE_TESTBED_BIN,
        std::vector<std::string>{"--headless", "--measurement-origin=" + service.origin(),
                                 "--measurement-ca=" + ca_file.string()},
        std::map<std::string, std::string>{{"HOME", home.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
        kUnsetXdg);
  }
  // Reads the first stored day from outside the program, read-only. A store that cannot be opened,
  // a failed query, an empty table and a payload that does not decode all give nullopt. The tests
  // call it after the program has exited, when no writer can be in the way.
  std::optional<measurement::daily::UsageDaySnapshot> day() {
    auto c = base::sqlite::Connection::open(db().string(), SQLITE_OPEN_READONLY);
    if (!c.ok()) return std::nullopt;
    auto s = c->prepare("SELECT payload FROM measurement_daily");
    if (!s.ok()) return std::nullopt;
    auto row = s->step();
    if (!row.ok() || !row.value()) return std::nullopt;
    auto d = measurement::daily::decode_snapshot(*s->column_text(0));
    if (!d) return std::nullopt;
    return d.value();
  }
  // Gives -1 when the store cannot be read, for example before the program has created it, and 0
  // when the table is empty. A caller polling for at least 1 therefore keeps going in both cases.
  std::int64_t operations() {
    auto c = base::sqlite::Connection::open(db().string(), SQLITE_OPEN_READONLY);
    if (!c.ok()) return -1;
    auto s = c->prepare("SELECT count(*) FROM measurement_operations");
    if (!s.ok()) return -1;
    auto row = s->step();
    return row.ok() && row.value() ? s->column_int64(0) : -1;
  }
  std::filesystem::path db() const { return home.path() / ".local/share/PELORINE/measurement.sqlite3"; }

  // The order matters: the keyring needs the bus's address and ca_file needs the home's path, so
  // each is declared after what it uses.
  testing_support::TempDir home;
  testing_support::PrivateSessionBus bus;
  testing_support::KeyringDaemon keyring{bus.address()};
  testing_support::MeasurementService service;
  std::filesystem::path ca_file = home.path() / "ca.pem";
};

// Joins text without escaping, so id and cmd must hold no quotes or backslashes and args must
// already be JSON. With "status", "measurement_status" and "{}" it gives
// {"id":"status","cmd":"measurement_status","args":{}}.
std::string command(const std::string& id, const std::string& cmd, const std::string& args) {
  return R"({"id":")" + id + R"(","cmd":")" + cmd + R"(","args":)" + args + "}";
}

// Consent on, then a focus session running.
void focus_with_consent(testing_support::Subprocess& p) {
  // The answer is awaited before the timer starts, so that consent is already in force when the
  // session's start is recorded.
  p.write_line(command("on", "measurement_set_enabled", R"({"enabled":true})"));
  ASSERT_TRUE(p.read_until(R"("answer":"on","ok":true)")) << p.output();
  p.write_line(command("start", "timer_start", R"({"minutes":25,"recordSession":true})"));
  ASSERT_TRUE(p.read_until(R"("answer":"start","ok":true)")) << p.output();
}

// SIGTERM takes the coordinated exit, which must still write the running session before the
// process ends: one manual start and one abandoned session, with status 0.
TEST(MeasurementProcess, SigtermDuringAFocusStoresItAbandoned) {
  Program program;
  ASSERT_TRUE(program.keyring.ready());
  auto p = program.start();
  focus_with_consent(*p);
  ::kill(p->pid(), SIGTERM);
  auto status = p->wait();
  ASSERT_TRUE(status.has_value()) << p->output();
  EXPECT_EQ(*status, 0);
  auto day = program.day();
  ASSERT_TRUE(day) << p->output();
  EXPECT_EQ(day->counters.abandoned_sessions, 1u);
  EXPECT_EQ(day->counters.manual_starts, 1u);
}

// SIGKILL leaves the program no chance to close the session, so only its start is on disk. The
// next run on the same home has to find that and mark the day, with the session's copresence
// counted as unknown.
TEST(MeasurementProcess, KilledDuringAFocusTheNextStartMarksTheDayIncomplete) {
  Program program;
  ASSERT_TRUE(program.keyring.ready());
  {
    auto p = program.start();
    focus_with_consent(*p);
    // One read decides: a second one may meet the program's writer (the
    // sender, say) and fail.
    std::int64_t written = -1;
    (void)testing_support::eventually([&] { return (written = program.operations()) >= 1; }, 10s);
    ASSERT_EQ(written, 1) << "the session's start is written";
    ::kill(p->pid(), SIGKILL);
    ASSERT_TRUE(p->wait().has_value());
  }
  auto again = program.start();
  again->write_line(command("status", "measurement_status", "{}"));
  ASSERT_TRUE(again->read_until(R"("answer":"status","ok":true)")) << again->output();
  // End of input lets this run exit normally, so the store is at rest when day() reads it.
  again->close_stdin();
  ASSERT_EQ(again->wait(), 0);
  auto day = program.day();
  ASSERT_TRUE(day);
  EXPECT_TRUE(day->quality.incomplete);
  EXPECT_EQ(day->copresence.unknown, 1u);
}

TEST(MeasurementProcess, ARecorderHeldPastTheDeadlineDoesNotHoldTheExit) {
  Program program;
  ASSERT_TRUE(program.keyring.ready());
  auto p = program.start();
  focus_with_consent(*p);
  // Held far longer than the bound on the exit below, so an exit in time
  // cannot be the hold running out.
  const auto hold = testing_support::scaled(60s);
  p->write_line(
      command("hold", "pelorine_test_hold_measurement", R"({"millis":)" + std::to_string(hold.count()) + "}"));
  // The answer is sent once the lock is taken, so the signal cannot arrive before the recorder is
  // blocked.
  ASSERT_TRUE(p->read_until(R"("answer":"hold","ok":true)")) << p->output();
  const auto signalled = std::chrono::steady_clock::now();
  ::kill(p->pid(), SIGTERM);
  auto status = p->wait();
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status.has_value()) << p->output();
  EXPECT_EQ(*status, 0);
  // The lower bound shows the exit really met the held lock. It is not scaled, since a slow
  // machine can only make the exit later; the upper bound is scaled for that reason.
  EXPECT_GE(took, 2s) << "the recorder is given its two seconds";
  EXPECT_LT(took, testing_support::scaled(10s));
}

}  // namespace
