/*
 * Settles which origin presence connects to and which socket address may be used with it. The
 * environment value passes through configured_origin_from, where nullopt means presence is off and
 * a string is an origin that still has to be judged. Both judges parse the origin themselves and
 * share loopback_host for the plain http exception. The address check derives the expected URL and
 * compares, so an address is accepted or refused, not repaired.
 */
#include "presence/driver/origin.hpp"

#include <cstdlib>
#include <vector>

#include "base/url.hpp"
#include "base/utf8.hpp"
#include "config/presence_settings.hpp"

namespace presence::driver {
namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_ascii_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool loopback_host(const base::url::Url& u) {
  using base::url::HostKind;
  if (u.host_kind == HostKind::Domain) return u.host == "localhost";
  if (u.host_kind == HostKind::Ipv4) return u.host.starts_with("127.");
  return u.host == "[::1]";
}

}  // namespace

}  // namespace presence::driver

bool presence::driver::is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

auto presence::driver::configured_origin_from(const char* value, std::string_view builtin)
    -> std::optional<std::string> {
  if (value == nullptr) return std::string(builtin);
  const std::string_view raw(value);
  // Trimming works on code points because a white space character may take several bytes: U+3000
  // is three in UTF-8.
  auto cps = base::utf8::decode(raw);
  if (!cps) return std::string(builtin);
  std::size_t first = 0;
  std::size_t last = cps->size();
  while (first < last && is_unicode_white_space((*cps)[first])) ++first;
  while (last > first && is_unicode_white_space((*cps)[last - 1])) --last;
  if (first == last) return std::string(builtin);
  // " OFF " decodes to five code points, first becomes 1 and last 4, so three remain; "offline"
  // leaves seven and is kept as an origin.
  if (last - first == 3) {
    auto lower = [](char32_t c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; };
    if (lower((*cps)[first]) == 'o' && lower((*cps)[first + 1]) == 'f' && lower((*cps)[first + 2]) == 'f') {
      return std::nullopt;
    }
  }
  return std::string(raw);
}

auto presence::driver::configured_origin() -> std::optional<std::string> {
  return configured_origin_from(std::getenv("PELORINE_PRESENCE_ORIGIN"), config::kPresenceBuiltinOrigin);
}

bool presence::driver::origin_usable(std::string_view origin) {
  auto o = base::url::parse(origin);
  if (!o || o->host.empty() || o->has_credentials()) return false;
  return o->scheme == "https" || (o->scheme == "http" && loopback_host(*o));
}

// The raw text is checked before parsing because the parser normalises: it would lower-case "WSS",
// drop tabs and resolve dot segments, and the final comparison could no longer see them.
bool presence::driver::assignment_url_allowed(std::string_view origin, const session::JoinResponse& reply) {
  const std::string_view url = reply.websocket_url;
  // 1. ws:// or wss://, and an authority after it.
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, sep);
  if (scheme != "ws" && scheme != "wss") return false;
  if (sep + 3 < url.size() && url[sep + 3] == '/') return false;
  // 2. No white space or control characters.
  auto cps = base::utf8::decode(url);
  if (!cps) return false;
  for (char32_t c : *cps) {
    if (is_unicode_white_space(c) || is_control(c)) return false;
  }
  // 3. and 4.
  if (url.find_first_of("%@\\") != std::string_view::npos) return false;
  if (url.find("/./") != std::string_view::npos || url.find("/../") != std::string_view::npos) return false;
  // 5. The pool id is one plain path segment.
  if (reply.pool_id.empty()) return false;
  // The id is put into the path unescaped below, so a slash, dot or percent sign in it could
  // change the path's shape.
  for (char c : reply.pool_id) {
    if (!is_ascii_id_char(c)) return false;
  }
  // 6. The origin: a host, no credentials, path "/", no query or fragment.
  auto o = base::url::parse(origin);
  if (!o || o->host.empty() || o->has_credentials() || o->path != "/" || o->query || o->fragment) return false;
  // 7. https, or http only to this machine.
  if (o->scheme != "https" && !(o->scheme == "http" && loopback_host(*o))) return false;
  // 8. and 9.
  base::url::Url expected = *o;
  expected.scheme = o->scheme == "https" ? "wss" : "ws";
  expected.path = "/v1/pools/" + reply.pool_id + "/connect";
  auto given = base::url::parse(url);
  // Serialised forms are compared, so ":443" on a wss address vanishes and still matches; a failed
  // parse gives false before given is read.
  return given && given->href() == expected.href();
}
