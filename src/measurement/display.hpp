#pragma once
// The records of the overlay's display-verification exchange, as the page
// sends and receives them.
#include <cstdint>
#include <string>

#include "shell/json.hpp"
#include "shell/result.hpp"

namespace measurement::display {

struct ViewStamp {
  std::uint64_t focus_generation = 0;
  std::uint64_t focus_sequence = 0;
  std::uint64_t presence_revision = 0;
  bool operator==(const ViewStamp&) const = default;
};

struct Challenge {
  std::uint64_t request = 0;
  std::uint64_t focus_generation = 0;
  std::uint64_t focus_sequence = 0;
  std::uint64_t display_epoch = 0;
  std::uint64_t presence_revision = 0;
  bool operator==(const Challenge&) const = default;
};

enum class DomState : std::uint8_t { DrawnNormal, DrawnWeak, Empty, Hidden, Paused, Unready, Cancelled };

struct Receipt {
  Challenge challenge;
  DomState state = DomState::DrawnNormal;
  bool operator==(const Receipt&) const = default;
};

// Strict readers: unknown, missing or repeated members, negative or
// fractional numbers and other types are refused; the positional (array)
// form is accepted.
shell::Result<ViewStamp, std::string> read_view_stamp(const shell::Json& v);
shell::Result<Challenge, std::string> read_challenge(const shell::Json& v);
shell::Result<Receipt, std::string> read_receipt(const shell::Json& v);

shell::Json to_json(const Challenge& c);

}  // namespace measurement::display
