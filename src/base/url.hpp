#pragma once
// Absolute URLs of the special schemes, parsed the way browsers parse them
// (the WHATWG URL Standard), for the hosts this program talks to.
//
// Only what we can reproduce exactly is accepted: a host must already be in
// its standard form apart from letter case (ASCII only, no percent-encoding,
// IPv4 only as four plain decimal parts, IPv6 in brackets). Anything else
// fails to parse, which only makes callers' checks stricter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::url {

// The special schemes we parse, with their default ports. Other schemes fail.
struct SpecialScheme {
  std::string_view name;
  std::uint16_t default_port;
};
inline constexpr SpecialScheme kSpecialSchemes[] = {
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
};

// The default port of a special scheme, nullopt for any other.
std::optional<std::uint16_t> default_port(std::string_view scheme);

enum class HostKind { Domain, Ipv4, Ipv6 };

struct Url {
  std::string scheme;    // lower case, one of kSpecialSchemes
  std::string username;  // percent-encoded as the Standard does
  std::string password;
  std::string host;  // lower-case domain, dotted IPv4 or bracketed IPv6
  HostKind host_kind = HostKind::Domain;
  std::optional<std::uint16_t> port;    // absent when it is the scheme's default
  std::string path = "/";               // always begins with "/"
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // scheme "://" host [":" port]
  std::string origin() const;
  // The whole URL in its standard serialisation.
  std::string href() const;
  bool operator==(const Url&) const = default;
};

// Parses an absolute URL. Leading and trailing C0 controls and spaces are
// stripped and tab, LF and CR removed, as the Standard does. Invalid UTF-8
// fails.
std::optional<Url> parse(std::string_view input);

}  // namespace base::url
