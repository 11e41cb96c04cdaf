#pragma once
// Where presence connects, and whether a pool socket address handed out by the
// service may be used: it must be exactly the address the client derives from
// its own origin and the pool id.
#include <optional>
#include <string>
#include <string_view>

#include "presence/session/session.hpp"

namespace presence::driver {

// PELORINE_PRESENCE_ORIGIN: "off" (any letter case, white space around it)
// turns presence off; unset, not UTF-8, empty or only white space gives the
// built-in origin; anything else is used as given, untrimmed.
std::optional<std::string> configured_origin();
// The same rule for a given value (nullptr: unset).
std::optional<std::string> configured_origin_from(const char* value, std::string_view builtin);

// Whether secrets may go to this origin at all: https, or http only to this
// machine (localhost, 127.x.x.x, ::1); a host; no user name or password.
bool origin_usable(std::string_view origin);

bool assignment_url_allowed(std::string_view origin, const session::JoinResponse& reply);

// Unicode White_Space.
bool is_unicode_white_space(char32_t c);

}  // namespace presence::driver
