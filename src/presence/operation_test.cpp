/*
 * Checks how run settles the race between an operation, the token and the deadline. Small
 * operations complete after a set number of polls, block on the waker or block behind a hook, and
 * a clock read through a pointer lets an operation move time itself. The first cases are decided
 * on one thread; the last two cancel from a second thread, so their timing varies but their result
 * must not.
 */
#include "presence/operation.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace presence::operation {
namespace {

using namespace std::chrono_literals;

// Completes after `polls_needed` polls; counts the polls it got.
struct CountingOp {
  using Value = int;
  int* polls;
  int polls_needed = 1;
  std::optional<int> poll(Waker&, std::optional<Instant>) {
    // Counting from 0 with polls_needed at 3, the first two polls answer nothing and the third
    // answers 42.
    if (++*polls >= polls_needed) return 42;
    return std::nullopt;
  }
};

// Blocks on the waker until woken; reports once it is blocked.
struct BlockingOp {
  using Value = int;
  std::promise<void>* started;
  bool told = false;
  std::optional<int> poll(Waker& waker, std::optional<Instant> until) {
    // A promise takes one value: without this guard a second poll would throw.
    if (!told) {
      told = true;
      started->set_value();
    }
    waker.wait_until(until);
    return std::nullopt;
  }
};

// A fake clock for deadlines.
struct FakeNow {
  Instant* t;
  Instant operator()() const { return *t; }
};

TEST(OperationToken, RefusesBeforeStarting) {
  const Instant t0 = Instant{} + 1000s;
  struct Case {
    const char* name;
    bool cancelled;
    std::optional<Instant> deadline;
    std::optional<OperationError> expected;
  };
  // A deadline equal to now counts as passed, since run tests now >= deadline; 1ns later is still
  // ahead.
  const Case cases[] = {
      {"cancelled", true, std::nullopt, OperationError::Cancelled},
      {"deadline at now", false, t0, OperationError::DeadlineExceeded},
      {"deadline passed", false, t0 - 1ns, OperationError::DeadlineExceeded},
      {"both: cancellation wins", true, t0 - 1s, OperationError::Cancelled},
      {"no deadline", false, std::nullopt, std::nullopt},
      {"deadline ahead", false, t0 + 1ns, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OperationToken token;
    if (c.cancelled) token.cancel();
    int polls = 0;
    Instant now = t0;
    auto r = token.run(c.deadline, CountingOp{&polls}, FakeNow{&now});
    if (c.expected) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.expected);
      EXPECT_EQ(polls, 0);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value(), 42);
    }
  }
}

TEST(OperationToken, CompletionAfterDeadlineOrCancelIsNotItsValue) {
  Instant now = Instant{} + 1000s;
  // The operation completes, but the deadline passed meanwhile.
  struct LateOp {
    using Value = int;
    Instant* now;
    // Moves the clock exactly onto the deadline, so the check after completion already fails and
    // the 1 is dropped.
    std::optional<int> poll(Waker&, std::optional<Instant> until) {
      *now = *until;
      return 1;
    }
  };
  OperationToken token;
  auto late = token.run(now + 5s, LateOp{&now}, FakeNow{&now});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), OperationError::DeadlineExceeded);

  // Cancelled while completing, with the deadline passed too: cancellation wins.
  struct CancelledWhileDone {
    using Value = int;
    OperationToken token;
    Instant* now;
    std::optional<int> poll(Waker&, std::optional<Instant> until) {
      // Cancels the very token that runs it, through a copy; no waker lock is held during this
      // poll, so wake goes through.
      token.cancel();
      *now = *until + 1s;
      return 1;
    }
  };
  OperationToken other;
  auto r = other.run(now + 5s, CancelledWhileDone{other, &now}, FakeNow{&now});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), OperationError::Cancelled);
}

TEST(OperationToken, CopiesShareTheFlagAndStaleEntriesAreDropped) {
  OperationToken token;
  OperationToken copy = token;
  EXPECT_TRUE(copy.same_as(token));
  EXPECT_FALSE(OperationToken{}.same_as(token));
  int polls = 0;
  ASSERT_TRUE(token.run(std::nullopt, CountingOp{&polls, 3}).ok());
  EXPECT_EQ(polls, 3);
  ASSERT_TRUE(token.run(std::nullopt, CountingOp{&polls}).ok());
  // The remaining entry is the second run's, itself expired: entries are dropped only when a run
  // registers.
  EXPECT_EQ(token.waker_entries(), 1u);  // the first run's entry was removed
  copy.cancel();                         // wakes nothing, sets the flag
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_FALSE(token.run(std::nullopt, CountingOp{&polls}).ok());
}

TEST(OperationToken, CancelFromAnotherThreadEndsABlockedRun) {
  OperationToken token;
  std::promise<void> started;
  auto blocked = started.get_future();
  std::thread canceller([&] {
    // The operation may not yet be waiting at this point, but the waker keeps the early wake-up
    // for it.
    blocked.wait();
    token.cancel();
  });
  auto r = token.run(std::nullopt, BlockingOp{&started});
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), OperationError::Cancelled);
}

// A hook-armed wait, as a socket poll would use; the hook may fire at any
// moment, including before the wait begins.
struct HookedOp {
  using Value = int;
  std::mutex m;
  std::condition_variable cv;
  bool interrupted = false;
  std::optional<int> poll(Waker& waker, std::optional<Instant>) {
    Waker::Armed armed(waker, [this] {
      std::lock_guard l(m);
      interrupted = true;
      cv.notify_all();
    });
    if (!armed.armed()) return std::nullopt;
    // Locked after arming, so it is released before disarm runs. Disarm waits for a hook in
    // progress and that hook needs m, so holding m there would deadlock.
    std::unique_lock l(m);
    cv.wait(l, [this] { return interrupted; });
    interrupted = false;
    return std::nullopt;
  }
};

TEST(OperationToken, CancelRacesAlwaysEndTheRun) {
  // Repeated so that the cancel can land at different points: before run's first check, between
  // arming and waiting, or during the wait.
  for (int i = 0; i < 300; ++i) {
    OperationToken token;
    std::thread canceller([token] { token.cancel(); });
    auto r = token.run(std::nullopt, HookedOp{});
    canceller.join();
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error(), OperationError::Cancelled);
  }
}

}  // namespace
}  // namespace presence::operation
