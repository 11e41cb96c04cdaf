/*
 * Converts the challenge, receipt and view stamp records from and to JSON, and keeps the Tracker
 * state that decides whether a focus was verifiably shown or hidden. issue() leaves one challenge
 * outstanding, accept() closes it with a matching receipt, and coverage() and
 * observation_incomplete() judge the result. The four share last_time, last_receipt and the two
 * fault flags, and even the judging calls change them, so they must be called in time order. A
 * time earlier than last_time is recorded as a fault and does not move the clock.
 */
#include "measurement/display.hpp"

#include <array>
#include <limits>

namespace measurement::display {
namespace {

// Reads each member of a record as a u64, in order.
template <std::size_t N>
base::Result<std::array<std::uint64_t, N>, std::string> u64_record(const base::Json& v, std::string_view name,
                                                                   std::initializer_list<std::string_view> names) {
  // The loop below reads N members, so N has to equal the number of names given.
  auto members = base::decode::record(v, name, names);
  if (!members.ok()) return base::err(members.error());
  std::array<std::uint64_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto n = base::decode::u64(members.value()[i]);
    if (!n.ok()) return base::err(n.error());
    out[i] = n.value();
  }
  return out;
}

}  // namespace

}  // namespace measurement::display

auto measurement::display::read_view_stamp(const base::Json& v) -> base::Result<ViewStamp, std::string> {
  // The order of the names fixes the order of the values, and the initializer below relies on it.
  // All of them are u64, so swapping two would still compile.
  auto r = u64_record<3>(v, "ViewStamp", {"focusGeneration", "focusSequence", "presenceRevision"});
  if (!r.ok()) return base::err(r.error());
  const auto& a = r.value();
  return ViewStamp{a[0], a[1], a[2]};
}

auto measurement::display::read_challenge(const base::Json& v) -> base::Result<Challenge, std::string> {
  auto r = u64_record<5>(v, "Challenge",
                         {"request", "focusGeneration", "focusSequence", "displayEpoch", "presenceRevision"});
  if (!r.ok()) return base::err(r.error());
  const auto& a = r.value();
  return Challenge{a[0], a[1], a[2], a[3], a[4]};
}

auto measurement::display::read_receipt(const base::Json& v) -> base::Result<Receipt, std::string> {
  auto members = base::decode::record(v, "Receipt", {"challenge", "state"});
  if (!members.ok()) return base::err(members.error());
  // The inner challenge may be positional even when the receipt is an object, and the other way
  // round, since each level is read separately.
  auto challenge = read_challenge(members.value()[0]);
  if (!challenge.ok()) return base::err(challenge.error());
  auto state = base::decode::enumeration<DomState>(members.value()[1]);
  if (!state.ok()) return base::err(state.error());
  return Receipt{challenge.value(), state.value()};
}

// The keys must stay equal to the names in read_challenge, which refuses unknown and missing
// members when the page sends the challenge back.
auto measurement::display::to_json(const Challenge& c) -> base::Json {
  base::Json j = base::Json::object();
  j["request"] = c.request;
  j["focusGeneration"] = c.focus_generation;
  j["focusSequence"] = c.focus_sequence;
  j["displayEpoch"] = c.display_epoch;
  j["presenceRevision"] = c.presence_revision;
  return j;
}

namespace measurement::display {

namespace {

constexpr timer::Duration kReceiptGap = timer::Duration::from_secs(1);
constexpr std::string_view kOverlay = "overlay";

}  // namespace

// Without a reference there is nothing to compare later sources with, so the gap is set from the
// start and coverage() stays unknown.
Tracker::Tracker(timer::Duration start, std::optional<NativeSources> ref, FocusId f)
    : last_time(start), reference(ref), focus(f), gap(!ref) {}

bool Tracker::over_a_second_since_receipt(timer::Duration t) const {
  if (!last_receipt) return false;
  auto since = t.checked_sub(*last_receipt);
  // The comparison is strict: a receipt exactly 1 s old is no gap, one nanosecond more is. An
  // empty difference counts as no gap.
  return since && kReceiptGap < *since;
}

std::optional<Challenge> Tracker::issue(std::string_view label, const std::optional<NativeSources>& native,
                                        timer::Duration t) {
  // Another label returns before the clock or any flag is touched.
  if (label != kOverlay) return std::nullopt;
  if (t < last_time) {
    gap = incomplete = true;
    return std::nullopt;
  }
  if (over_a_second_since_receipt(t)) gap = incomplete = true;
  last_time = t;
  // The previous challenge went unanswered.
  if (outstanding) gap = incomplete = true;
  if (!native) {
    gap = true;
    // Losing the sources makes the record incomplete just when a receipt had already been
    // accepted; before that it is a gap alone.
    if (last_receipt) incomplete = true;
    return std::nullopt;
  }
  if (native->presence_visit_generation != focus.generation) {
    gap = true;
    return std::nullopt;
  }
  // Refuses at the maximum instead of wrapping, so a request number is not used twice.
  if (requests == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  ++requests;
  // Replaces any unanswered challenge. A late receipt for the old one no longer matches, because
  // the request number differs.
  challenge = Challenge{requests, native->presence_visit_generation, focus.sequence, native->pair_generation,
                        native->presence_revision};
  outstanding = true;
  return challenge;
}

std::optional<AcceptedReceipt> Tracker::accept(std::string_view label, const Receipt& receipt,
                                               const std::optional<NativeSources>& native, bool paused,
                                               timer::Duration t) {
  // A receipt that does not match is ignored without a trace, so it can neither set a flag nor use
  // up the outstanding challenge.
  if (label != kOverlay || !outstanding || !(receipt.challenge == challenge)) return std::nullopt;
  if (t < last_time) {
    gap = incomplete = true;
    return std::nullopt;
  }
  if (over_a_second_since_receipt(t)) gap = incomplete = true;
  last_time = t;
  if (!native) {
    gap = true;
    if (last_receipt) incomplete = true;
    return std::nullopt;
  }
  // The sources may have moved since issue(). The challenge stays outstanding here, so the next
  // issue() also marks the record incomplete.
  if (native->presence_visit_generation != focus.generation ||
      native->presence_revision != receipt.challenge.presence_revision ||
      native->pair_generation != receipt.challenge.display_epoch) {
    gap = true;
    return std::nullopt;
  }
  const DomState st = receipt.state;
  // The page answered without a usable view: the challenge is closed, but last_receipt stays as it
  // was and the 1 s limit keeps running from the earlier receipt.
  if (st == DomState::Unready || st == DomState::Cancelled) {
    outstanding = false;
    gap = true;
    if (st == DomState::Cancelled) incomplete = true;
    return std::nullopt;
  }
  if ((st == DomState::DrawnNormal && native->display_mode != 0) ||
      (st == DomState::DrawnWeak && native->display_mode != 1)) {
    gap = true;
    return std::nullopt;  // the challenge stays outstanding
  }
  outstanding = false;
  last_receipt = t;
  // Stops at the maximum instead of wrapping to 0.
  if (accepted != std::numeric_limits<std::uint64_t>::max()) ++accepted;

  AcceptedReceipt out;
  // This half comes from the tracker and the native sources, the page half from the receipt, so a
  // later comparison can find where they disagree.
  out.application = ApplicationView{
      focus, native->pair_generation, native->display_mode, native->pair_visibility == 1, native->others_present, 1,
      paused};
  const bool drawn = st == DomState::DrawnNormal || st == DomState::DrawnWeak;
  out.page = PageView{FocusId{receipt.challenge.focus_generation, receipt.challenge.focus_sequence},
                      receipt.challenge.display_epoch,
                      static_cast<std::uint8_t>(st == DomState::DrawnWeak ? 1
                                                : st == DomState::Hidden  ? 2
                                                                          : 0),
                      st != DomState::Hidden,
                      st == DomState::Paused,
                      drawn};
  return out;
}

Coverage Tracker::coverage(const std::optional<NativeSources>& native, timer::Duration t, bool losses_changed) {
  const bool back = t < last_time;
  if (back) {
    incomplete = true;
  } else {
    if (over_a_second_since_receipt(t)) gap = incomplete = true;
    last_time = t;
  }
  // The flag is kept, so one call with changed losses or absent sources makes all later coverage
  // of this focus unknown.
  gap = gap || losses_changed || !native || back;

  Coverage unknown{2, static_cast<std::uint8_t>(native && native->presence_attempt_failed ? 1 : 0)};
  if (gap) return unknown;
  // Safe to dereference, as absent sources have set the gap and returned above.
  const NativeSources& n = *native;
  const bool shown = n.pair_visibility == 1;
  // Known coverage needs the sources to equal the reference field by field, with a receipt
  // accepted and no challenge open. Failing here does not set the gap, so an open challenge gives
  // unknown now and may give a known state once it is answered.
  if ((n.pair_visibility != 1 && n.pair_visibility != 2) || (shown && n.others_present) ||
      n.presence_visit_generation != focus.generation || !reference || reference->others_present != n.others_present ||
      reference->presence_attempt_failed != n.presence_attempt_failed ||
      reference->presence_revision != n.presence_revision ||
      reference->presence_visit_generation != n.presence_visit_generation ||
      reference->pair_generation != n.pair_generation || reference->pair_visibility != n.pair_visibility ||
      reference->display_mode != n.display_mode || outstanding || !last_receipt) {
    return unknown;
  }
  return Coverage{static_cast<std::uint8_t>(shown ? 0 : 1), static_cast<std::uint8_t>(n.presence_attempt_failed)};
}

// Returns the accumulated flag and not just this call's answer, so an earlier fault keeps it true.
// With a receipt at 0 ms and a challenge open since 500 ms, a call at 700 ms gives false, while a
// final call at 800 ms gives true.
bool Tracker::observation_incomplete(const std::optional<NativeSources>& native, timer::Duration t, bool losses_changed,
                                     bool final) {
  if (t < last_time) {
    gap = incomplete = true;
    return true;
  }
  if (over_a_second_since_receipt(t)) gap = incomplete = true;
  last_time = t;
  bool answer;
  // Each rule on its own branch, in the order they are decided, although two
  // give the same answer.
  // NOLINTBEGIN(bugprone-branch-clone)
  if (losses_changed) {
    answer = true;
  } else if (last_receipt && !native) {
    answer = true;
  } else if (!last_receipt) {
    // Before the first receipt, an open challenge counts against the record only at the end, as it
    // may still be answered.
    answer = final && outstanding;
  } else if (over_a_second_since_receipt(t)) {
    answer = true;
  } else {
    answer = final && outstanding;
  }
  // NOLINTEND(bugprone-branch-clone)
  incomplete = answer || incomplete;
  return incomplete;
}

}  // namespace measurement::display
