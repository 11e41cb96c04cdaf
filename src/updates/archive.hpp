#pragma once
// Unpacking a release archive (gzip-compressed tar of the bundle directory)
// from memory into a directory, refusing anything that could leave it.
#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace updates::archive {

struct Limits {
  std::uint64_t max_entries = 65'536;
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
};

// Every entry must lie under one first path component, which is removed; the
// rest lands under `dest` (an existing, empty directory). Refused: absolute
// names, "..", devices, FIFOs, sockets, links whose target leaves the
// bundle, links reached through other links (as a target's folder, an
// entry's folder or a hard link's target), hard links that carry data, more
// entries or bytes than the limits. Directories get 0755, those the
// archive does not list as well, files 0755 when the archive marks any
// execute bit and 0644 otherwise; owners and set-id bits are never
// restored. A stop request ends it before the next entry. On failure `dest`
// may hold a part of the bundle; the caller removes it. The error's text
// quotes entry names as `shown` writes them.
base::Result<void, std::string> extract_bundle(std::span<const std::uint8_t> data, const std::filesystem::path& dest,
                                               const Limits& limits = {}, std::stop_token stop = {});

// A name from an archive, or a text quoting one, as it may be shown on a
// terminal: control characters (C0, DEL, C1) and bytes outside valid UTF-8
// as \xNN, a backslash as \\, everything else as it is.
std::string shown(std::string_view text);

}  // namespace updates::archive
