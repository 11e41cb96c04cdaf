// A recorder killed with SIGKILL between and inside commits loses no
// committed event, leaves a sound file, and the recovery runs once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "measurement/measurement.hpp"
#include "support/memory_keychain.hpp"
#include "support/temp_dir.hpp"

namespace measurement {
namespace {

// Forks a child that records sessions without end and writes one line to a pipe after each event
// that was applied, kills it once enough lines have come in, then reopens the database in the
// parent. A line is written after its commit, so the lines are a lower bound of what the file must
// hold. The parent therefore checks that the reported ids are among the stored rows, and then that
// the day counters agree with those rows. The same loop runs for several kill points, each with
// its own folder and keychain.
constexpr std::int64_t kNow = 1'704'067'200;
using Ev = OperationEvent;

// Child: counts sessions until killed, telling the parent of every commit.
[[noreturn]] void record_forever(const std::filesystem::path& path, std::shared_ptr<ProtectedStore> store, int out) {
  auto m = Measurement::open(path, true, store, base::system_random());
  // `_exit` skips the exit handlers and stream buffers inherited from the parent; the codes 2 to 5
  // tell which step failed.
  if (!m.ok()) _exit(2);
  const std::string id = *m->current_interval(kNow).value();
  // The last pass has i = 9,000, which makes 9,001 sessions with one operation row each, still
  // under kMaxOperationRows.
  for (int i = 0;; ++i) {
    auto op =
        m->prepare_captured_operation(id, daily::OperationKind::session(daily::StartTrigger::Automatic), kNow, kNow);
    if (!op.ok() || !op.value()) _exit(3);
    for (auto event : {Ev::start(), Ev::session_end(Ev::SessionOutcome::CompletedAlone)}) {
      auto r = m->apply(*op.value(), event, kNow);
      if (!r.ok() || !r.value()) _exit(4);
      // With an id of 36 characters the line has 39 bytes, below the size a pipe takes in one
      // piece, so lines do not arrive torn.
      const std::string line = (event.type == Ev::Type::Start ? "S " : "E ") + op.value()->id + "\n";
      if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(5);
    }
    // Sessions of one day are bounded by the operation rows (10,000).
    if (i == 9'000) _exit(0);
  }
}

TEST(MeasurementCrash, KilledRecorderLosesNoCommittedEvent) {
  // A session reports twice, so odd counts are reached on a start and even ones on an end. The
  // child runs on until the signal lands, so it may be further along.
  for (int reports_before_kill : {1, 2, 7, 40, 151}) {
    SCOPED_TRACE(reports_before_kill);
    testing_support::TempDir dir;
    const auto path = dir / "measurement.sqlite3";
    auto keychain = std::make_shared<testing_support::MemoryKeychain>();
    auto store = std::make_shared<MacProtectedStore>(keychain);
    {
      // Closed again before the fork, because a SQLite connection must not be carried into a child
      // process.
      auto m = Measurement::open(path, true, store);
      ASSERT_TRUE(m.ok());
      ASSERT_TRUE(m->set_enabled(true, kNow).ok());
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      record_forever(path, store, fds[1]);  // the child's keychain is a copy
    }
    ::close(fds[1]);
    std::string received;
    int lines = 0;
    char buf[4096];
    while (lines < reports_before_kill) {
      // The parent has closed its own writing end, so a child that exits early gives 0 here
      // instead of a read that blocks forever.
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      ASSERT_GT(n, 0) << "the recorder stopped early";
      received.append(buf, static_cast<std::size_t>(n));
      lines = static_cast<int>(std::count(received.begin(), received.end(), '\n'));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Lines still in the pipe at the kill also stand for commits and must be checked.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);

    std::set<std::string> started, ended;
    std::istringstream in(received);
    for (std::string kind, op; in >> kind >> op;) (kind == "S" ? started : ended).insert(op);

    auto m = Measurement::open(path, true, store);
    ASSERT_TRUE(m.ok());
    {
      auto check = m->connection().prepare("PRAGMA integrity_check");
      ASSERT_TRUE(check->step().value());
      EXPECT_EQ(check->column_text(0), "ok");
    }
    // The first status after opening runs the recovery, which marks the session left open as
    // interrupted.
    ASSERT_TRUE(m->status(kNow).ok());
    std::set<std::string> rows, finished, interrupted;
    {
      auto s = m->connection().prepare("SELECT operation_id,state FROM measurement_operations");
      while (s->step().value()) {
        auto state = daily::decode_state(*s->column_text(1)).value();
        rows.insert(*s->column_text(0));
        if (state.finished) finished.insert(*s->column_text(0));
        if (state.interrupted) interrupted.insert(*s->column_text(0));
      }
    }
    for (const auto& op : started) EXPECT_TRUE(rows.contains(op)) << "committed start lost: " << op;
    for (const auto& op : ended) EXPECT_TRUE(finished.contains(op)) << "committed end lost: " << op;
    // The child ends each session before it starts the next, so just the last one can be open.
    EXPECT_LE(interrupted.size(), 1u) << "at most the session in flight";
    std::uint64_t starts = 0, completed = 0;
    {
      auto s = m->connection().prepare("SELECT payload FROM measurement_daily");
      while (s->step().value()) {
        auto d = daily::decode_snapshot(*s->column_text(0)).value();
        starts += d.counters.automatic_starts;
        completed += d.counters.completed_sessions;
      }
    }
    // Row and counter change in one transaction; a difference would mean that half of a commit
    // survived.
    EXPECT_EQ(starts, rows.size());
    EXPECT_EQ(completed, finished.size());
    // Greater is allowed: the kill may fall between the commit of an end and its line.
    EXPECT_GE(completed, ended.size());

    // The recovery ran once: a second upkeep changes nothing.
    auto revision = [&] {
      // The payloads contain the revision, so even a snapshot stored again with equal counts would
      // show.
      auto s = m->connection().prepare("SELECT group_concat(payload) FROM measurement_daily");
      EXPECT_TRUE(s->step().value());
      return s->column_text(0).value_or("");
    };
    const std::string once = revision();
    ASSERT_TRUE(m->status(kNow).ok());
    EXPECT_EQ(revision(), once);
  }
}

}  // namespace
}  // namespace measurement
