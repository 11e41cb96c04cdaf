/*
 * Answers page requests from a table of Brotli-compressed files. serve() finds the entry by exact
 * path, unpacks it, and derives the content type from the unpacked bytes before falling back on
 * the extension. For HTML it also builds a Content-Security-Policy header by adding script and
 * style hashes to the base policy. A failed lookup or unpacking returns early with an error
 * status, an empty body and no headers.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace shell::assets {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  // The length test must come first: with a shorter s the subtraction would wrap around and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> split_directives(std::string_view policy) {
  std::vector<std::string> out;
  while (!policy.empty()) {
    auto semi = policy.find(';');
    auto part = trim(policy.substr(0, semi));
    // Empty parts are dropped, so "a; ;b;" gives "a" and "b", and a trailing semicolon adds
    // nothing.
    if (!part.empty()) out.emplace_back(part);
    if (semi == std::string_view::npos) break;
    policy.remove_prefix(semi + 1);
  }
  return out;
}

std::string_view directive_name(std::string_view d) { return d.substr(0, d.find(' ')); }

void add_sources(std::vector<std::string>& directives, std::string_view name,
                 std::span<const std::string_view> sources) {
  // An empty list must not create a directive, so a policy without hashes to add keeps its
  // directives as they are.
  if (sources.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(),
                         [&](const std::string& d) { return directive_name(d) == name; });
  if (it == directives.end()) {
    auto def = std::find_if(directives.begin(), directives.end(),
                            [](const std::string& d) { return directive_name(d) == "default-src"; });
    std::string created(name);
    // A script-src or style-src replaces default-src for its kind, so the new one starts with a
    // copy of those sources. "default-src 'self'" plus hash H gives "script-src 'self' H"; without
    // the copy, files from 'self' would be blocked.
    if (def != directives.end()) created += def->substr(std::string_view("default-src").size());
    directives.push_back(std::move(created));
    // push_back may move the elements and invalidate the old iterators, so the position is taken
    // anew.
    it = directives.end() - 1;
  }
  for (auto s : sources) {
    *it += ' ';
    *it += s;
  }
}

}  // namespace

}  // namespace shell::assets

auto shell::assets::find(const AssetTable& table, std::string_view path) -> const Asset* {
  for (const auto& a : table.assets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

bool shell::assets::decompress(const Asset& asset, std::string& out) {
  out.assign(asset.size, '\0');
  size_t decoded = asset.size;
  auto rc = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                                    reinterpret_cast<uint8_t*>(out.data()));
  // On input decoded holds the buffer's capacity, on output the bytes written. A valid stream that
  // yields 8 bytes for a recorded size of 10 therefore fails too, and is not served with zero
  // padding.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    out.clear();
    return false;
  }
  return true;
}

std::string shell::assets::content_type(std::string_view path, std::string_view b) {
  if (starts_with(b, "wOF2") || starts_with(b, "wOFF")) return "application/font-woff";
  // The first four bytes hold a length that varies, so the match starts at offset 4. The size test
  // also keeps substr from throwing on short bodies.
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp" && b.substr(8, 3) == "M4A") return "audio/m4a";
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with(b, "\xff\xd8\xff")) return "image/jpeg";
  if (starts_with(b, "GIF8")) return "image/gif";
  if (b.size() >= 12 && starts_with(b, "RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".json")) return "application/json";
  if (ends_with(path, ".ico")) return "image/x-icon";
  if (ends_with(path, ".txt")) return "text/plain";
  return "application/octet-stream";
}

std::string shell::assets::policy_with_hashes(std::string_view policy, std::span<const std::string_view> scripts,
                                              std::span<const std::string_view> styles) {
  auto directives = split_directives(policy);
  add_sources(directives, "script-src", scripts);
  add_sources(directives, "style-src", styles);
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

auto shell::assets::serve(const AssetTable& table, std::string_view policy, std::string_view path) -> Response {
  Response r;
  const Asset* asset = find(table, path);
  if (asset == nullptr) {
    r.status = 404;
    return r;
  }
  if (!decompress(*asset, r.body)) {
    r.status = 500;
    return r;
  }
  r.mime = content_type(path, r.body);
  r.headers.emplace_back("Content-Type", r.mime);
  if (r.mime == "text/html") {
    // Hashes of script files apply to every page, while inline script and style hashes are taken
    // only from the entry with this path. The list is copied because the table's own is a
    // read-only view.
    std::vector<std::string_view> scripts(table.script_hashes.begin(), table.script_hashes.end());
    std::span<const std::string_view> styles;
    for (const auto& page : table.pages) {
      if (page.path == path) {
        scripts.insert(scripts.end(), page.scripts.begin(), page.scripts.end());
        styles = page.styles;
      }
    }
    r.headers.emplace_back("Content-Security-Policy", policy_with_hashes(policy, scripts, styles));
  }
  return r;
}
