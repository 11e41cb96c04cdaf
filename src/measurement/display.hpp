#pragma once
// The records of the overlay's display-verification exchange, as the page
// sends and receives them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/timer/clock.hpp"
#include "timer/timer_measurement.hpp"

namespace measurement::display {

using measurement::Challenge;
using measurement::DomState;
using measurement::Receipt;
using measurement::ViewStamp;

// Strict readers: unknown, missing or repeated members, negative or
// fractional numbers and other types are refused; the positional (array)
// form is accepted.
base::Result<ViewStamp, std::string> read_view_stamp(const base::Json& v);
base::Result<Challenge, std::string> read_challenge(const base::Json& v);
base::Result<Receipt, std::string> read_receipt(const base::Json& v);

base::Json to_json(const Challenge& c);

// A focus part: the timer's visit generation and focus sequence, ordered
// generation first.
struct FocusId {
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  auto operator<=>(const FocusId&) const = default;
};

// How a focus was seen. state: 0 the overlay was shown throughout, verified,
// with nobody else present; 1 hidden throughout, verified; 2 unknown.
// attempt_failed (presence's last connection attempt failed) means something
// only with state 0 or 1.
struct Coverage {
  std::uint8_t state = 2;
  std::uint8_t attempt_failed = 0;
  bool operator==(const Coverage&) const = default;
};

// The application's half of an accepted receipt.
struct ApplicationView {
  FocusId focus;
  std::uint64_t display_epoch = 0;
  std::uint8_t display_mode = 0;
  bool pair_shown = false;
  bool others_present = false;
  std::uint8_t always_set = 1;
  bool timer_paused = false;
  bool operator==(const ApplicationView&) const = default;
};

// The page's half: what it said it drew.
struct PageView {
  FocusId focus;
  std::uint64_t display_epoch = 0;
  std::uint8_t drawn_class = 0;  // 1 "drawn_weak", 2 "hidden", 0 otherwise
  bool not_hidden = false;
  bool paused = false;
  bool drawn = false;
  bool operator==(const PageView&) const = default;
};

struct AcceptedReceipt {
  ApplicationView application;
  PageView page;
  bool operator==(const AcceptedReceipt&) const = default;
};

// The display-verification state of one focus: challenges issued to the
// overlay, receipts accepted only when fresh and exactly matching, and gaps of
// more than 1 s between receipts. Gap and incomplete never clear.
struct Tracker {
  Tracker(timer::Duration start, std::optional<NativeSources> reference, FocusId focus);

  std::optional<Challenge> issue(std::string_view label, const std::optional<NativeSources>& native, timer::Duration t);
  std::optional<AcceptedReceipt> accept(std::string_view label, const Receipt& receipt,
                                        const std::optional<NativeSources>& native, bool paused, timer::Duration t);
  Coverage coverage(const std::optional<NativeSources>& native, timer::Duration t, bool losses_changed);
  bool observation_incomplete(const std::optional<NativeSources>& native, timer::Duration t, bool losses_changed,
                              bool final);

  bool outstanding = false;
  Challenge challenge;
  timer::Duration last_time;
  std::optional<timer::Duration> last_receipt;
  std::optional<NativeSources> reference;
  FocusId focus;
  std::uint64_t requests = 0;
  std::uint64_t accepted = 0;
  bool gap = false;
  bool incomplete = false;

 private:
  bool over_a_second_since_receipt(timer::Duration t) const;
};

}  // namespace measurement::display
