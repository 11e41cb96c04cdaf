/*
 * Parses an absolute URL whose scheme is in kSpecialSchemes into normalised pieces, and joins such
 * pieces back into text. parse() works from left to right and cuts each part off the front of one
 * view, so scheme, authority, path, query and fragment must be taken in that order. The host goes
 * through parse_host, which accepts only names and addresses it can put in final form. Pieces are
 * lowercased or percent-encoded when they are stored, so href() and origin() simply concatenate. A
 * refusal at any step gives no Url at all.
 */
#include "base/url.hpp"

#include <array>
#include <vector>

#include "base/utf8.hpp"

namespace base::url {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller must have checked is_ascii_hex; other characters give a meaningless number. 'F'
// becomes 'f' - 'a' + 10 = 15.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return to_lower(c) - 'a' + 10;
}

// Percent-encode sets of the Standard, for ASCII; every non-ASCII byte is
// always encoded (the C0 control set covers everything above U+007E).
enum class EncodeSet { Fragment, SpecialQuery, Path, Userinfo };

// "%" is in none of the sets, so an escape already in the input passes through unchanged: "%20"
// stays "%20" and does not become "%2520".
bool in_set(unsigned char c, EncodeSet set) {
  if (c <= 0x1F || c >= 0x7F) return true;
  auto any_of = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::Fragment:
      return any_of(" \"<>`");
    case EncodeSet::SpecialQuery:
      return any_of(" \"#<>'");
    case EncodeSet::Path:
      return any_of(" \"#<>?^`{}");
    case EncodeSet::Userinfo:
      return any_of(" \"#<>?^`{}/:;=@[\\]|");
  }
  return false;
}

void append_encoded(std::string& out, std::string_view in, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    // Made unsigned so that bytes from 0x80 up count as large values and the shift below gives an
    // index from 0 to 15. A space (0x20) becomes "%20".
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
}

// Takes the text between the brackets and returns the shortened form with brackets, so that
// different spellings of one address end up equal: "0:0:0:0:0:0:0:1" gives "[::1]".
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  // Index of the first piece after "::", empty while none was seen. It also serves to refuse a
  // second "::".
  std::optional<int> compress;
  std::size_t p = 0;
  // Gives -1 past the end, so the code can look ahead without separate bounds checks.
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  // A leading colon is valid only as half of "::". The compression itself takes one piece, so it
  // stands for at least one zero.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    // The colon after a piece is consumed at the end of the previous round, so one found here is
    // the second half of "::".
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal belong to a dotted IPv4 tail, so step back and read
      // them again as decimal. The tail fills two pieces, hence none may start after index 6.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          unsigned n = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            v4 = n;
          } else if (*v4 == 0) {
            // A further digit after a leading zero is refused: "0" is fine, "01" is not.
            return std::nullopt;
          } else {
            v4 = *v4 * 10 + n;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon may not end the address. "1::" passes, as its second colon is still unread
      // at this point.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first, and leaves zeros in the gap. For
    // "1::2" the array starts as 1, 0, 2 with compress = 2 and piece = 3, so one swap exchanges
    // slots 7 and 2.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(*compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best_start = -1, best_len = 1;
  // best_len starts at 1, so a lone zero piece is never shortened, and the strict comparison keeps
  // the first of two equally long runs.
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // Past the start, the piece before has already written its own colon, so one more completes
      // the "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    unsigned v = address[static_cast<std::size_t>(i)];
    std::string hex;
    // Runs at least once so that a zero piece is written as "0"; leading zeros are never produced.
    do {
      hex.insert(hex.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += hex;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

bool forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7F) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// Whether the last label (a trailing empty one aside) would make the
// Standard read the host as an IPv4 address.
bool ends_in_number(const std::vector<std::string_view>& labels) {
  // Needs at least one label, which the splitting loop in parse_host always supplies. One trailing
  // dot is ignored, so "1.2.3.4." still counts as ending in a number.
  std::size_t n = labels.size();
  if (n > 1 && labels[n - 1].empty()) --n;
  std::string_view last = labels[n - 1];
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_ascii_digit(c);
  if (digits) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    // A bare "0x" has no digits to reject and therefore counts as a number too.
    for (char c : last.substr(2)) {
      if (!is_ascii_hex(c)) return false;
    }
    return true;
  }
  return false;
}

std::optional<std::pair<std::string, HostKind>> parse_host(std::string_view in) {
  if (in.empty()) return std::nullopt;
  if (in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
    if (!v6) return std::nullopt;
    return std::pair{*v6, HostKind::Ipv6};
  }
  std::string host;
  host.reserve(in.size());
  for (char c : in) {
    // Non-ASCII would need IDNA and "%" percent-decoding: both change the
    // host's form, so neither is accepted.
    if (static_cast<unsigned char>(c) >= 0x80 || forbidden_domain_char(c)) return std::nullopt;
    host += to_lower(c);
  }
  std::vector<std::string_view> labels;
  // The labels are views into `host`, so `host` must not change once splitting has begun.
  std::string_view rest = host;
  for (;;) {
    auto dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  for (auto label : labels) {
    if (label.starts_with("xn--")) return std::nullopt;  // punycode is not checked here
  }
  // "example.com" leaves here as a domain. Anything ending in a number must then be a complete
  // IPv4 address, so "a.1" is refused and not kept as a name.
  if (!ends_in_number(labels)) return std::pair{host, HostKind::Domain};
  // Only the dotted-decimal form serialises to itself.
  if (labels.size() != 4) return std::nullopt;
  for (auto label : labels) {
    // Leading zeros are refused since they would not survive serialising. The limit of three
    // digits also keeps `v` at 999 or below.
    if (label.empty() || label.size() > 3 || (label.size() > 1 && label[0] == '0')) return std::nullopt;
    int v = 0;
    for (char c : label) {
      if (!is_ascii_digit(c)) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return std::nullopt;
  }
  return std::pair{host, HostKind::Ipv4};
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Each dot may be written plainly or as "%2e" in either case, so the length picks the split:
// ".%2e" and "%2e." have four characters, "%2e%2e" has six.
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4 && s[0] == '.') return is_single_dot(s.substr(1));
  if (s.size() == 4 && s[3] == '.') return is_single_dot(s.substr(0, 3));
  if (s.size() == 6) return is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
  return false;
}

}  // namespace

}  // namespace base::url

// The comparison is exact, so the scheme must already be lowercase. An empty result also tells
// parse() that the scheme is not supported.
auto base::url::default_port(std::string_view scheme) -> std::optional<std::uint16_t> {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme) return s.default_port;
  }
  return std::nullopt;
}

namespace base::url {

// Credentials are left out, and a port shows only when parse() stored one, that is, when it
// differs from the scheme's default.
std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  // Appended piecewise here and below: GCC 12 at -O3 warns falsely
  // (-Wstringop-overflow) on ":" + std::string.
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme + "://";
  if (has_credentials()) {
    out += username;
    if (!password.empty()) {
      out += ':';
      out += password;
    }
    out += "@";
  }
  out += host;
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  out += path;
  // Present but empty is kept apart from absent: a URL ending in "?" keeps that character, one
  // without it gains none.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace base::url

auto base::url::parse(std::string_view raw) -> std::optional<Url> {
  if (!utf8::valid(raw)) return std::nullopt;
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // Tabs and line breaks are dropped wherever they occur, even inside the scheme or host. The copy
  // must outlive `s`, which is a view into it.
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view s = input;

  Url url;
  // Scheme.
  if (s.empty() || !is_ascii_alpha(s[0])) return std::nullopt;
  std::size_t i = 0;
  while (i < s.size() && (is_ascii_alpha(s[i]) || is_ascii_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  if (i == s.size() || s[i] != ':') return std::nullopt;
  for (char c : s.substr(0, i)) url.scheme += to_lower(c);
  // Doubles as the check for supported schemes, and it guarantees that the default_port lookup for
  // the port below has a value.
  if (!default_port(url.scheme)) return std::nullopt;
  s.remove_prefix(i + 1);

  // Special schemes ignore any slashes and backslashes before the authority.
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  while (!s.empty() && is_slash(s.front())) s.remove_prefix(1);

  // Authority: up to the first "/", "\", "?" or "#"; credentials before its last "@".
  std::size_t end = 0;
  while (end < s.size() && !is_slash(s[end]) && s[end] != '?' && s[end] != '#') ++end;
  std::string_view authority = s.substr(0, end);
  s.remove_prefix(end);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // Credentials without a host after them are refused.
    if (authority.empty()) return std::nullopt;
    auto colon = userinfo.find(':');
    // Earlier "@"s belong to the credentials and are encoded with them.
    append_encoded(url.username, userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) append_encoded(url.password, userinfo.substr(colon + 1), EncodeSet::Userinfo);
  }

  // Host and port: the first ":" outside brackets starts the port.
  std::size_t host_end = 0;
  // The colons inside "[::1]:8080" must not be taken for the start of the port.
  bool in_brackets = false;
  for (; host_end < authority.size(); ++host_end) {
    char c = authority[host_end];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) break;
  }
  auto host = parse_host(authority.substr(0, host_end));
  if (!host) return std::nullopt;
  url.host = std::move(host->first);
  url.host_kind = host->second;
  if (host_end < authority.size()) {
    std::string_view digits = authority.substr(host_end + 1);
    // A colon with nothing after it is accepted and means no port.
    if (!digits.empty()) {
      std::uint32_t port = 0;
      for (char c : digits) {
        if (!is_ascii_digit(c)) return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so `port` is at most 65535 before the next multiplication and
        // cannot overflow however many digits follow.
        if (port > 65535) return std::nullopt;
      }
      if (port != *default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
    }
  }

  // Path: segments split on "/" and "\", dot segments resolved.
  std::size_t path_end = 0;
  while (path_end < s.size() && s[path_end] != '?' && s[path_end] != '#') ++path_end;
  std::string_view path = s.substr(0, path_end);
  s.remove_prefix(path_end);
  if (!path.empty()) path.remove_prefix(1);  // the slash that ended the authority
  std::vector<std::string> segments;
  // Runs at least once, so an empty path still gives one empty segment and is stored as "/".
  // "/a/b/../c" keeps a, drops b again and ends as "/a/c".
  for (;;) {
    std::size_t seg_end = 0;
    while (seg_end < path.size() && !is_slash(path[seg_end])) ++seg_end;
    std::string_view segment = path.substr(0, seg_end);
    bool last = seg_end == path.size();
    if (is_double_dot(segment)) {
      // A ".." with nothing left to remove has no effect, so the path cannot climb above its root.
      if (!segments.empty()) segments.pop_back();
      // A final dot segment names a directory, so an empty segment is added to keep the trailing
      // slash: "/a/b/.." becomes "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      append_encoded(encoded, segment, EncodeSet::Path);
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    path.remove_prefix(seg_end + 1);
  }
  url.path.clear();
  for (const auto& segment : segments) url.path += "/" + segment;

  if (!s.empty() && s.front() == '?') {
    auto hash = s.find('#');
    url.query.emplace();
    // `hash` is counted from the "?", so the query has hash - 1 characters: in "?q#f" it is 2 and
    // one character is taken. Without a "#", npos takes everything that is left.
    append_encoded(*url.query, s.substr(1, hash == std::string_view::npos ? hash : hash - 1), EncodeSet::SpecialQuery);
    s.remove_prefix(hash == std::string_view::npos ? s.size() : hash);
  }
  if (!s.empty() && s.front() == '#') {
    // Set even when nothing follows the "#", so that href() writes the "#" again.
    url.fragment.emplace();
    append_encoded(*url.fragment, s.substr(1), EncodeSet::Fragment);
  }
  return url;
}
