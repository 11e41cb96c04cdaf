#pragma once
// The records of the overlay's display-verification exchange, as the page
// sends and receives them.
#include <cstdint>
#include <string>

#include "shell/json.hpp"
#include "measurement/timer_measurement.hpp"
#include "shell/result.hpp"

namespace measurement::display {

using measurement::Challenge;
using measurement::DomState;
using measurement::Receipt;
using measurement::ViewStamp;

// Strict readers: unknown, missing or repeated members, negative or
// fractional numbers and other types are refused; the positional (array)
// form is accepted.
shell::Result<ViewStamp, std::string> read_view_stamp(const shell::Json& v);
shell::Result<Challenge, std::string> read_challenge(const shell::Json& v);
shell::Result<Receipt, std::string> read_receipt(const shell::Json& v);

shell::Json to_json(const Challenge& c);

}  // namespace measurement::display
