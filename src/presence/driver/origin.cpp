#include "presence/driver/origin.hpp"

#include <cstdlib>
#include <vector>

#include "config/presence_settings.hpp"
#include "shell/url.hpp"

namespace presence::driver {
namespace {

// Code points of UTF-8 text; nothing when it is not valid UTF-8.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_ascii_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool loopback_host(const shell::url::Url& u) {
  using shell::url::HostKind;
  if (u.host_kind == HostKind::Domain) return u.host == "localhost";
  if (u.host_kind == HostKind::Ipv4) return u.host.starts_with("127.");
  return u.host == "[::1]";
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::optional<std::string> configured_origin_from(const char* value, std::string_view builtin) {
  if (value == nullptr) return std::string(builtin);
  const std::string_view raw(value);
  auto cps = decode_utf8(raw);
  if (!cps) return std::string(builtin);
  std::size_t first = 0;
  std::size_t last = cps->size();
  while (first < last && is_unicode_white_space((*cps)[first])) ++first;
  while (last > first && is_unicode_white_space((*cps)[last - 1])) --last;
  if (first == last) return std::string(builtin);
  if (last - first == 3) {
    auto lower = [](char32_t c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; };
    if (lower((*cps)[first]) == 'o' && lower((*cps)[first + 1]) == 'f' && lower((*cps)[first + 2]) == 'f') {
      return std::nullopt;
    }
  }
  return std::string(raw);
}

std::optional<std::string> configured_origin() {
  return configured_origin_from(std::getenv("PELORINE_PRESENCE_ORIGIN"), config::kPresenceBuiltinOrigin);
}

bool origin_usable(std::string_view origin) {
  auto o = shell::url::parse(origin);
  if (!o || o->host.empty() || o->has_credentials()) return false;
  return o->scheme == "https" || (o->scheme == "http" && loopback_host(*o));
}

bool assignment_url_allowed(std::string_view origin, const session::JoinResponse& reply) {
  const std::string_view url = reply.websocket_url;
  // 1. ws:// or wss://, and an authority after it.
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, sep);
  if (scheme != "ws" && scheme != "wss") return false;
  if (sep + 3 < url.size() && url[sep + 3] == '/') return false;
  // 2. No white space or control characters.
  auto cps = decode_utf8(url);
  if (!cps) return false;
  for (char32_t c : *cps) {
    if (is_unicode_white_space(c) || is_control(c)) return false;
  }
  // 3. and 4.
  if (url.find_first_of("%@\\") != std::string_view::npos) return false;
  if (url.find("/./") != std::string_view::npos || url.find("/../") != std::string_view::npos) return false;
  // 5. The pool id is one plain path segment.
  if (reply.pool_id.empty()) return false;
  for (char c : reply.pool_id) {
    if (!is_ascii_id_char(c)) return false;
  }
  // 6. The origin: a host, no credentials, path "/", no query or fragment.
  auto o = shell::url::parse(origin);
  if (!o || o->host.empty() || o->has_credentials() || o->path != "/" || o->query || o->fragment) return false;
  // 7. https, or http only to this machine.
  if (o->scheme != "https" && !(o->scheme == "http" && loopback_host(*o))) return false;
  // 8. and 9.
  shell::url::Url expected = *o;
  expected.scheme = o->scheme == "https" ? "wss" : "ws";
  expected.path = "/v1/pools/" + reply.pool_id + "/connect";
  auto given = shell::url::parse(url);
  return given && given->href() == expected.href();
}

}  // namespace presence::driver
