// The overlay's display verification and the co-presence diagnosis: pure
// state machines over continuous-clock times set by hand.
#include <gtest/gtest.h>

#include "measurement/copresence.hpp"
#include "measurement/display.hpp"

namespace measurement::display {
namespace {

using copresence::Copresence;
using copresence::Diagnosis;
using timer::Duration;

// Generation 1 equals the visit generation in native(); a different value would make issue()
// refuse.
constexpr FocusId kFocus{1, 2};
// Well above zero, so a test can pass a time before the start, such as 1 s, to turn the clock
// back.
const Duration kStart = Duration::from_secs(1000);

// Times are offsets from kStart: at(500) is 1000.5 s on the clock.
Duration at(std::uint64_t millis) { return Duration::from_millis(kStart.secs * 1000 + millis); }
// Needed for the case one nanosecond past a second, which milliseconds cannot express.
Duration at_nanos(std::uint64_t nanos) { return Duration::from_nanos(kStart.secs * 1'000'000'000 + nanos); }

// The pair shown in normal mode, nobody else present, for visit 1.
NativeSources native() {
  // Nobody present and no failed attempt are left to the defaults. The values 5 and 40 differ from
  // the focus numbers, so a challenge with mixed-up fields compares unequal.
  NativeSources n;
  n.pair_generation = 5;
  n.pair_visibility = 1;
  n.presence_revision = 40;
  n.presence_visit_generation = 1;
  n.display_mode = 0;
  return n;
}

// Issues a challenge at `t` and answers it with `state` at the same time.
std::optional<AcceptedReceipt> exchange(Tracker& tr, DomState state, Duration t,
                                        const std::optional<NativeSources>& n = native()) {
  // An empty result can mean that issue() or accept() refused; callers that need both steps assert
  // on it.
  auto c = tr.issue("overlay", n, t);
  if (!c) return std::nullopt;
  return tr.accept("overlay", Receipt{*c, state}, n, false, t);
}

TEST(DisplayTracker, ChallengesGoOnlyToTheOverlayForThisVisit) {
  Tracker tr(kStart, native(), kFocus);
  // The refused label must leave the tracker as it was built, so the request count and the clock
  // are checked as well.
  EXPECT_FALSE(tr.issue("capsule", native(), at(10)));
  EXPECT_EQ(tr.requests, 0u);
  EXPECT_EQ(tr.last_time, kStart);

  auto c = tr.issue("overlay", native(), at(10));
  ASSERT_TRUE(c);
  // In order: request 1, generation 1, sequence 2, then 5 from the pair generation and 40 from the
  // presence revision.
  EXPECT_EQ(*c, (Challenge{1, 1, 2, 5, 40}));
  EXPECT_FALSE(tr.gap);

  // Sources from another visit cost a gap but do not make the record incomplete, as no answer was
  // lost.
  auto other_visit = native();
  other_visit.presence_visit_generation = 2;
  Tracker tr2(kStart, native(), kFocus);
  EXPECT_FALSE(tr2.issue("overlay", other_visit, at(10)));
  EXPECT_TRUE(tr2.gap);
  EXPECT_FALSE(tr2.incomplete);

  Tracker absent(kStart, std::nullopt, kFocus);
  EXPECT_TRUE(absent.gap);  // no reference from the start
  EXPECT_FALSE(absent.issue("overlay", std::nullopt, at(10)));
}

TEST(DisplayTracker, ReceiptsMustMatchAndComeWithinOneSecond) {
  struct Case {
    const char* name;
    Duration second;  // time of the second exchange; the first is at +0
    bool gap;
  };
  const Case cases[] = {
      {"exactly 1 s later", at(1000), false},
      {"1 s and 1 ns later", at_nanos(1'000'000'001), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker tr(kStart, native(), kFocus);
    ASSERT_TRUE(exchange(tr, DomState::Empty, at(0)));
    // The late challenge is still issued and its receipt still accepted, so the count reaches 2 in
    // both rows; lateness shows in the flags alone.
    auto again = tr.issue("overlay", native(), c.second);
    ASSERT_TRUE(again);
    EXPECT_TRUE(tr.accept("overlay", Receipt{*again, DomState::Empty}, native(), false, c.second));
    EXPECT_EQ(tr.gap, c.gap);
    EXPECT_EQ(tr.incomplete, c.gap);
    EXPECT_EQ(tr.accepted, 2u);
  }

  Tracker tr(kStart, native(), kFocus);
  auto c = tr.issue("overlay", native(), at(0));
  ASSERT_TRUE(c);
  Challenge wrong = *c;
  wrong.request += 1;
  // A wrong request number and a wrong label are both ignored: the challenge stays open and no
  // flag is set.
  EXPECT_FALSE(tr.accept("overlay", Receipt{wrong, DomState::Empty}, native(), false, at(10)));
  EXPECT_FALSE(tr.accept("capsule", Receipt{*c, DomState::Empty}, native(), false, at(10)));
  EXPECT_TRUE(tr.outstanding);
  EXPECT_FALSE(tr.gap);
  // This receipt matches, so it gets past the first check and fails on the time, 1 s being earlier
  // than the start at 1000 s.
  EXPECT_FALSE(tr.accept("overlay", Receipt{*c, DomState::Empty}, native(), false, Duration::from_secs(1)));
  EXPECT_TRUE(tr.gap);  // time went back
  EXPECT_TRUE(tr.incomplete);
}

TEST(DisplayTracker, DrawnStatesMustMatchTheDisplayMode) {
  Tracker tr(kStart, native(), kFocus);
  auto c = tr.issue("overlay", native(), at(0));
  ASSERT_TRUE(c);
  // The sources say normal mode, so a page that reports a weak drawing contradicts them.
  EXPECT_FALSE(tr.accept("overlay", Receipt{*c, DomState::DrawnWeak}, native(), false, at(100)));
  EXPECT_TRUE(tr.gap);
  EXPECT_FALSE(tr.incomplete);
  EXPECT_TRUE(tr.outstanding);
  // The unanswered challenge makes the next one incomplete.
  EXPECT_TRUE(tr.issue("overlay", native(), at(200)));
  EXPECT_TRUE(tr.incomplete);

  struct Case {
    const char* name;
    DomState state;
    std::uint8_t mode;
    bool accepted;
    bool still_outstanding;
    bool incomplete;
    PageView page;
  };
  // Mode 0 goes with a normal drawing and mode 1 with a weak one. Unready and cancelled both close
  // the challenge without a receipt, but only cancelled makes the record incomplete.
  const Case cases[] = {
      {"drawn normal", DomState::DrawnNormal, 0, true, false, false, {kFocus, 5, 0, true, false, true}},
      {"drawn weak", DomState::DrawnWeak, 1, true, false, false, {kFocus, 5, 1, true, false, true}},
      {"drawn normal in weak mode", DomState::DrawnNormal, 1, false, true, false, {}},
      {"hidden", DomState::Hidden, 2, true, false, false, {kFocus, 5, 2, false, false, false}},
      {"paused", DomState::Paused, 0, true, false, false, {kFocus, 5, 0, true, true, false}},
      {"unready", DomState::Unready, 0, false, false, false, {}},
      {"cancelled", DomState::Cancelled, 0, false, false, true, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto n = native();
    n.display_mode = k.mode;
    Tracker t(kStart, n, kFocus);
    auto ch = t.issue("overlay", n, at(0));
    ASSERT_TRUE(ch);
    auto r = t.accept("overlay", Receipt{*ch, k.state}, n, false, at(10));
    EXPECT_EQ(r.has_value(), k.accepted);
    EXPECT_EQ(t.outstanding, k.still_outstanding);
    EXPECT_EQ(t.incomplete, k.incomplete);
    if (r) {
      EXPECT_EQ(r->page, k.page);
      // The application half follows the sources and the arguments, not the page. The pair counts
      // as shown even in the hidden row, and the paused row still has timer_paused false because
      // accept() was passed false.
      EXPECT_EQ(r->application, (ApplicationView{kFocus, 5, k.mode, true, false, 1, false}));
    }
  }
}

TEST(DisplayTracker, CoverageIsKnownOnlyForAnUnchangedVerifiedView) {
  struct Case {
    const char* name;
    // Left null for the row whose failed attempt was already in the reference, so that nothing
    // changes between the two steps.
    std::function<void(NativeSources&)> now;  // the sources at the coverage step
    bool receipt;
    bool losses_changed;
    Coverage expected;
  };
  const Case cases[] = {
      {"shown, nobody there", [](NativeSources&) {}, true, false, {0, 0}},
      {"attempt failed throughout", nullptr, true, false, {0, 1}},
      {"no receipt yet", [](NativeSources&) {}, false, false, {2, 0}},
      {"losses changed", [](NativeSources&) {}, true, true, {2, 0}},
      {"others appeared", [](NativeSources& n) { n.others_present = true; }, true, false, {2, 0}},
      {"presence revision moved", [](NativeSources& n) { n.presence_revision = 41; }, true, false, {2, 0}},
      {"pair hidden since", [](NativeSources& n) { n.pair_visibility = 2; }, true, false, {2, 0}},
      {"display mode changed", [](NativeSources& n) { n.display_mode = 1; }, true, false, {2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ref = native();
    // The failure has to be in the reference too; if it appeared later, the comparison would fail
    // and the state would be unknown.
    if (!c.now) ref.presence_attempt_failed = true;
    Tracker tr(kStart, ref, kFocus);
    if (c.receipt) {
      ASSERT_TRUE(exchange(tr, DomState::Empty, at(0), ref));
    }
    auto n = ref;
    if (c.now) c.now(n);
    // Half a second after the receipt, so the 1 s limit plays no part and each unknown comes from
    // the row's own change.
    EXPECT_EQ(tr.coverage(n, at(500), c.losses_changed), c.expected);
  }

  Tracker outstanding(kStart, native(), kFocus);
  ASSERT_TRUE(exchange(outstanding, DomState::Empty, at(0)));
  // Opens a second challenge and leaves it unanswered. Coverage is then unknown at once, while the
  // observation becomes incomplete at the final call.
  ASSERT_TRUE(outstanding.issue("overlay", native(), at(500)));
  EXPECT_EQ(outstanding.coverage(native(), at(600), false).state, 2);
  EXPECT_FALSE(outstanding.observation_incomplete(native(), at(700), false, false));
  EXPECT_TRUE(outstanding.observation_incomplete(native(), at(800), false, true));  // final
  EXPECT_TRUE(outstanding.incomplete);

  Tracker stale(kStart, native(), kFocus);
  ASSERT_TRUE(exchange(stale, DomState::Empty, at(0)));
  // The limit is inclusive: 1000 ms after the receipt is still in time and 1001 ms is not.
  EXPECT_FALSE(stale.observation_incomplete(native(), at(1000), false, false));
  EXPECT_TRUE(stale.observation_incomplete(native(), at(1001), false, false));
  EXPECT_TRUE(stale.gap);
}

// Runs tracker and diagnosis together, one exchange per second. The receipts lie exactly 1 s
// apart, so no gap arises and coverage stays at state 1 until the poll at 30 s decides.
TEST(Copresence, HiddenEverySecondIsDiagnosedHiddenAtThirtySeconds) {
  auto hidden = native();
  hidden.pair_visibility = 2;
  hidden.display_mode = 2;
  Tracker tr(kStart, hidden, kFocus);
  // The last argument disables the diagnosis when true, so false leaves it running.
  Copresence co(kStart, kFocus, false);
  std::optional<Diagnosis> d;
  // The loop ends at the first diagnosis. The check inside it refuses one before 30 s, and the
  // comparison after it fails if none came.
  for (std::uint64_t s = 0; s <= 30 && !d; ++s) {
    auto r = exchange(tr, DomState::Hidden, at(s * 1000), hidden);
    ASSERT_TRUE(r) << s;
    EXPECT_FALSE(co.observe(at(s * 1000), r->application, r->page));
    const Coverage cov = tr.coverage(hidden, at(s * 1000), false);
    EXPECT_EQ(cov, (Coverage{1, 0})) << s;
    d = co.poll(at(s * 1000), cov);
    if (s < 30) {
      EXPECT_FALSE(d) << s;
    }
  }
  EXPECT_EQ(d, Diagnosis::Hidden);
  EXPECT_FALSE(co.poll(at(31'000), Coverage{1, 0}));  // decided once
}

TEST(Copresence, OthersDrawnDecideWithinThirtySecondsOrUnknownAfter) {
  // Both halves agree on focus and display epoch and say that others were present and drawn, so
  // each row below can vary a single condition.
  ApplicationView a{kFocus, 5, 0, true, true, 1, false};
  PageView b{kFocus, 5, 0, true, false, true};
  struct Case {
    const char* name;
    std::uint64_t millis;
    bool manual;
    std::optional<Diagnosis> expected;
  };
  // The 30 s limit is inclusive. A first sighting at 31 s gives Unknown, and with the diagnosis
  // disabled the same sighting gives no answer.
  const Case cases[] = {
      {"at 29.5 s", 29'500, true, Diagnosis::Within30s},
      {"at exactly 30 s", 30'000, true, Diagnosis::Within30s},
      {"first at 31 s", 31'000, true, Diagnosis::Unknown},
      {"not started manually", 10'000, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Copresence co(kStart, kFocus, !c.manual);
    EXPECT_EQ(co.observe(at(c.millis), a, b), c.expected);
    // The sighting is recorded even when disabled; decided is what tells the two cases apart.
    EXPECT_TRUE(co.seen);
    EXPECT_EQ(co.decided, c.manual);
  }

  struct Refusal {
    const char* name;
    std::function<void(ApplicationView&, PageView&)> change;
  };
  // Each change breaks one condition for a sighting at 1 s, well inside the limit, so neither a
  // diagnosis nor the seen flag may result.
  const Refusal refusals[] = {
      {"another focus", [](ApplicationView& x, PageView&) { x.focus.sequence = 3; }},
      {"another display epoch", [](ApplicationView&, PageView& y) { y.display_epoch = 6; }},
      {"nobody present", [](ApplicationView& x, PageView&) { x.others_present = false; }},
      {"timer paused", [](ApplicationView& x, PageView&) { x.timer_paused = true; }},
      {"display hidden", [](ApplicationView& x, PageView&) { x.display_mode = 2; }},
      {"page drew nothing", [](ApplicationView&, PageView& y) { y.drawn = false; }},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto x = a;
    auto y = b;
    r.change(x, y);
    Copresence co(kStart, kFocus, false);
    EXPECT_FALSE(co.observe(at(1000), x, y));
    EXPECT_FALSE(co.seen);
  }

  Copresence disabled(kStart, kFocus, true);
  // A disabled diagnosis gives nothing even at 60 s, twice the limit.
  EXPECT_FALSE(disabled.poll(at(60'000), Coverage{0, 0}));
  Copresence backwards(kStart, kFocus, false);
  EXPECT_FALSE(backwards.poll(at(10'000), Coverage{0, 0}));
  EXPECT_FALSE(backwards.poll(at(5'000), Coverage{0, 0}));
  // The same poll gives ConnectionFailed on a clock that did not go back, as the next tracker
  // shows. The step from 10 s to 5 s turns it into Unknown.
  EXPECT_EQ(backwards.poll(at(30'000), Coverage{0, 1}), Diagnosis::Unknown);  // the clock went back once
  Copresence failed(kStart, kFocus, false);
  EXPECT_EQ(failed.poll(at(30'000), Coverage{0, 1}), Diagnosis::ConnectionFailed);
}

TEST(DisplayRecords, AreReadStrictly) {
  struct Case {
    const char* json;
    bool ok;
  };
  // Covers the object and the positional form, then an extra and a missing member, a negative, a
  // fractional and a quoted number, and an array that is too short.
  const Case stamps[] = {
      {R"({"focusGeneration":1,"focusSequence":2,"presenceRevision":3})", true},
      {R"([1,2,3])", true},
      {R"({"focusGeneration":1,"focusSequence":2,"presenceRevision":3,"extra":0})", false},
      {R"({"focusGeneration":1,"focusSequence":2})", false},
      {R"({"focusGeneration":-1,"focusSequence":2,"presenceRevision":3})", false},
      {R"({"focusGeneration":1.5,"focusSequence":2,"presenceRevision":3})", false},
      {R"({"focusGeneration":"1","focusSequence":2,"presenceRevision":3})", false},
      {R"([1,2])", false},
  };
  for (const auto& c : stamps) {
    SCOPED_TRACE(c.json);
    auto j = base::parse_json(c.json);
    // Each text must parse as JSON, so that a refusal comes from the record reader and not from
    // the parser.
    ASSERT_TRUE(j);
    EXPECT_EQ(read_view_stamp(*j).ok(), c.ok);
  }
  // The two accepted rows mix the forms: a positional challenge inside an object, and a challenge
  // object inside an array. The text "drawn" is refused because the state has to be named exactly,
  // as in "drawn_weak".
  const Case receipts[] = {
      {R"({"challenge":[1,1,2,5,40],"state":"drawn_weak"})", true},
      {R"([{"request":1,"focusGeneration":1,"focusSequence":2,"displayEpoch":5,"presenceRevision":40},"hidden"])",
       true},
      {R"({"challenge":[1,1,2,5,40],"state":"drawn"})", false},
      {R"({"challenge":null,"state":"hidden"})", false},
      {R"({"challenge":[1,1,2,5],"state":"hidden"})", false},
  };
  for (const auto& c : receipts) {
    SCOPED_TRACE(c.json);
    auto j = base::parse_json(c.json);
    ASSERT_TRUE(j);
    auto r = read_receipt(*j);
    EXPECT_EQ(r.ok(), c.ok);
    if (r.ok()) {
      // Both forms must give the same challenge, which shows that positions and names map to the
      // same members.
      EXPECT_EQ(r->challenge, (Challenge{1, 1, 2, 5, 40}));
    }
  }
}

}  // namespace
}  // namespace measurement::display
