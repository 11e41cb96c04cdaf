/*
 * Drives PairState through its tickets alone, with no real windows, and checks the published word,
 * the two queries and the snapshot. The cases cover overlapping, contradicted, failed and
 * abandoned operations. The order of the begin and finish calls is what each case tests.
 */
#include "windows/visibility.hpp"

#include <gtest/gtest.h>

namespace {

using namespace windows::visibility;

std::uint64_t state(const PairState& s) { return PairState::state_of(s.word()); }

TEST(PairStateBook, ShowThenHideConfirmAndPublishOnlyWhenNothingIsInFlight) {
  PairState s;
  auto show = s.begin(OpKind::Pair, Shown::Shown);
  EXPECT_EQ(state(s), kStatePending);
  EXPECT_EQ(PairState::epoch_of(s.word()), 1u);
  auto geometry = s.begin(OpKind::Geometry, Shown::None);
  show.finish(true);
  EXPECT_EQ(state(s), kStatePending) << "a geometry change is still in flight";
  EXPECT_FALSE(s.is_shown());
  geometry.finish(true);
  EXPECT_EQ(state(s), kStateShown);
  // Both begins raised the epoch, the geometry one included; finishing only fills in the state
  // bits.
  EXPECT_EQ(PairState::epoch_of(s.word()), 2u);
  EXPECT_TRUE(s.is_shown());
  EXPECT_TRUE(s.toggle_would_hide());

  s.begin(OpKind::Pair, Shown::Hidden).finish(true);
  EXPECT_EQ(state(s), kStateHidden);
  EXPECT_FALSE(s.is_shown());
  EXPECT_FALSE(s.toggle_would_hide());
}

TEST(PairStateBook, ToggleDuringAnInFlightShowShowsAgain) {
  PairState s;
  auto show = s.begin(OpKind::Pair, Shown::Shown);
  EXPECT_FALSE(s.toggle_would_hide()) << "not yet confirmed";
  show.finish(true);
  EXPECT_TRUE(s.toggle_would_hide());
}

TEST(PairStateBook, AHideFinishingAfterALaterShowConfirmsNeither) {
  PairState s;
  s.begin(OpKind::Pair, Shown::Shown).finish(true);
  auto hide = s.begin(OpKind::Pair, Shown::Hidden);
  auto show = s.begin(OpKind::Pair, Shown::Shown);
  // The show is confirmed here, but the hide in flight keeps the word pending; its late end then
  // clears that confirmation.
  show.finish(true);
  hide.finish(true);  // contradicts the later wish
  auto snap = s.snapshot();
  EXPECT_FALSE(snap.observed_valid);
  EXPECT_FALSE(snap.pair_confirmed);
  EXPECT_EQ(state(s), kStatePending);
  EXPECT_FALSE(s.is_shown());
  EXPECT_FALSE(s.toggle_would_hide()) << "the next toggle shows";
}

TEST(PairStateBook, AFailedGeometryTicketClearsTheObservation) {
  PairState s;
  s.begin(OpKind::Pair, Shown::Shown).finish(true);
  ASSERT_TRUE(s.is_shown());
  // A successful geometry change would leave the observation alone; a failed one makes it unknown.
  s.begin(OpKind::Geometry, Shown::None).finish(false);
  EXPECT_EQ(state(s), kStatePending);
  EXPECT_FALSE(s.is_shown());
  EXPECT_FALSE(s.toggle_would_hide());
}

TEST(PairStateBook, AnAbandonedTicketFinishesAsAFailure) {
  PairState s;
  s.begin(OpKind::Pair, Shown::Shown).finish(true);
  try {
    auto ticket = s.begin(OpKind::Overlay, Shown::Hidden);
    // Unwinding destroys the ticket before the handler runs, and its destructor reports the
    // failure, so the count is already back to zero below.
    throw std::runtime_error("window request failed");
  } catch (const std::runtime_error&) {
  }
  auto snap = s.snapshot();
  EXPECT_EQ(snap.in_flight, 0u);
  EXPECT_FALSE(snap.observed_valid);
  EXPECT_EQ(state(s), kStatePending);
}

TEST(PairStateBook, RestoreWishesShownOnlyForAConfirmedShownPair) {
  PairState s;
  {
    auto r = s.begin_restore();
    // A new book has no confirmed pair, so the restore wishes hidden.
    EXPECT_EQ(r.desired(), Shown::Hidden);
    r.finish(true);
  }
  s.begin(OpKind::Pair, Shown::Shown).finish(true);
  auto r = s.begin_restore();
  EXPECT_EQ(r.desired(), Shown::Shown);
  r.finish(true);
  // An overlay success renews the observation and leaves the pair's confirmation in place.
  EXPECT_TRUE(s.is_shown());
}

}  // namespace
