#include "updates/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace updates::archive {
namespace {

using base::err;

struct ReaderDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Splits a relative archive name into components, dropping empty and "."
// ones; nullopt for an absolute name or a ".." component.
std::optional<std::vector<std::string>> components(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    std::string_view part =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// libarchive may leave the error text unset (a gzip stream whose first block
// cannot be decoded does).
std::string error_of(struct archive* a) {
  const char* why = archive_error_string(a);
  return why != nullptr && *why != '\0' ? why : "unknown error";
}

// Paths inside the bundle as component lists (top component removed), keyed
// by their "/"-joined text.
using Path = std::vector<std::string>;

std::string key(const Path& p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += '/';
    out += p[i];
  }
  return out;
}

// Keeps every path inside the bundle resolving inside it. A link's target is
// read as the system will read it: from the link's folder, component by
// component. That agrees with the text alone only while no folder the walk
// passes through is itself a link, so neither may ever happen: a target may
// not pass through a link, and no link may later be placed where an earlier
// entry's path or target passes. A target ending at a link is fine: that
// link was held to the same rule from its own folder.
class LinkGuard {
 public:
  // Any entry: none of its folders may be a link. A hard link may not name
  // a link either, since that makes a copy of the link in another folder.
  bool place(const Path& entry, const Path* hardlink_target) {
    if (!folders_are_real(entry)) return false;
    if (hardlink_target != nullptr &&
        (!folders_are_real(*hardlink_target) || links_.count(key(*hardlink_target, hardlink_target->size())) != 0)) {
      return false;
    }
    return true;
  }

  bool place_link(const Path& link, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    if (!folders_are_real(link) || passed_.count(key(link, link.size())) != 0) return false;
    Path at(link.begin(), link.end() - 1);
    std::vector<std::string_view> steps;
    std::size_t start = 0;
    while (start <= target.size()) {
      std::size_t slash = target.find('/', start);
      std::string_view part =
          target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (!part.empty() && part != ".") steps.push_back(part);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    std::vector<std::string> passed;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i] == "..") {
        if (at.empty()) return false;
        at.pop_back();
        continue;
      }
      at.emplace_back(steps[i]);
      if (i + 1 < steps.size()) {
        std::string k = key(at, at.size());
        if (links_.count(k) != 0) return false;
        passed.push_back(std::move(k));
      }
    }
    for (auto& p : passed) passed_.insert(std::move(p));
    links_.insert(key(link, link.size()));
    return true;
  }

 private:
  // The entry's folders are no link now, and none may become one.
  bool folders_are_real(const Path& entry) {
    for (std::size_t n = 1; n < entry.size(); ++n) {
      std::string folder = key(entry, n);
      if (links_.count(folder) != 0) return false;
      passed_.insert(std::move(folder));
    }
    return true;
  }

  std::unordered_set<std::string> links_;
  std::unordered_set<std::string> passed_;
};

// A folder the archive does not list before what it holds, written as a
// listed one is: libarchive would make it itself with the mode the process
// umask gives (up to 0775), and keeps that mode when the archive lists the
// folder later.
bool write_folder(struct archive* out, const std::string& path) {
  std::unique_ptr<archive_entry, EntryDeleter> folder(archive_entry_new());
  if (!folder) return false;
  archive_entry_set_pathname(folder.get(), path.c_str());
  archive_entry_set_filetype(folder.get(), AE_IFDIR);
  archive_entry_set_perm(folder.get(), 0755);
  return archive_write_header(out, folder.get()) == ARCHIVE_OK && archive_write_finish_entry(out) == ARCHIVE_OK;
}

base::Result<void, std::string> unpack(std::span<const std::uint8_t> data, const std::filesystem::path& dest,
                                       const Limits& limits, const std::stop_token& stop) {
  std::unique_ptr<struct archive, ReaderDeleter> in(archive_read_new());
  std::unique_ptr<struct archive, WriterDeleter> out(archive_write_disk_new());
  if (!in || !out) return err(std::string("out of memory"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // A second fence behind the checks below. Entry names are rewritten to
  // absolute paths under `dest` (the process's working directory is shared
  // by every thread), so the absolute-path refusal is done here instead.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_memory(in.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return err("the archive cannot be read: " + error_of(in.get()));
  }

  LinkGuard links;
  // Every path written so far, listed or not, keyed as LinkGuard keys them.
  std::unordered_set<std::string> written;
  std::optional<std::string> top;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  const std::string root = dest.string();
  archive_entry* entry = nullptr;
  while (true) {
    if (stop.stop_requested()) return err(std::string("stopped"));
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return err("the archive cannot be read: " + error_of(in.get()));
    if (++entries > limits.max_entries) return err(std::string("the archive has too many entries"));
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto parts = components(name);
    if (!parts || parts->empty()) return err("unsafe entry name in the archive: " + name);
    if (!top) top = (*parts)[0];
    if ((*parts)[0] != *top) return err(std::string("the archive holds more than one top-level directory"));

    mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (parts->size() == 1) {
      // The bundle directory itself; its mode comes from the installed one.
      if (type != AE_IFDIR || hardlink != nullptr)
        return err(std::string("the archive's top-level entry is not a directory"));
      continue;
    }
    const Path inside(parts->begin() + 1, parts->end());
    if (hardlink != nullptr) {
      // libarchive writes such data, and the entry's mode with it, through
      // the link onto the target's inode. A bundle never needs one.
      if (archive_entry_size(entry) > 0) return err("hard link carries data: " + name);
      auto target = components(hardlink);
      if (!target || target->size() < 2 || (*target)[0] != *top) {
        return err("hard link leaves the bundle: " + name);
      }
      const Path target_inside(target->begin() + 1, target->end());
      if (!links.place(inside, &target_inside)) return err("hard link passes through a link: " + name);
      archive_entry_set_hardlink(entry, (root + "/" + join(*target, 1)).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !links.place_link(inside, target)) {
        return err("symbolic link leaves the bundle: " + name);
      }
    } else if (!links.place(inside, nullptr)) {
      return err("entry passes through a link: " + name);
    } else if (type != AE_IFDIR && type != AE_IFREG) {
      return err("unsupported entry type in the archive: " + name);
    }
    // ARCHIVE_EXTRACT_PERM applies the entry's mode as it stands, so no
    // entry keeps the archive's own (a link's mode counts on some systems).
    archive_entry_set_perm(entry, type == AE_IFDIR || (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644);
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
      if (size > limits.max_bytes || bytes + size > limits.max_bytes)
        return err(std::string("the archive is too large"));
    }
    for (std::size_t n = 1; n < inside.size(); ++n) {
      std::string folder = key(inside, n);
      if (written.count(folder) != 0) continue;
      if (!write_folder(out.get(), root + "/" + folder)) {
        return err("cannot unpack " + folder + ": " + error_of(out.get()));
      }
      written.insert(std::move(folder));
    }
    written.insert(key(inside, inside.size()));
    archive_entry_set_pathname(entry, (root + "/" + join(*parts, 1)).c_str());
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);
    archive_entry_set_uname(entry, nullptr);
    archive_entry_set_gname(entry, nullptr);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return err("cannot unpack " + name + ": " + error_of(out.get()));
    }
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      bytes += size;
      if (bytes > limits.max_bytes) return err(std::string("the archive is too large"));
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
        return err("cannot unpack " + name + ": " + error_of(out.get()));
      }
    }
    if (r != ARCHIVE_EOF) return err("cannot unpack " + name + ": " + error_of(in.get()));
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return err("cannot unpack " + name + ": " + error_of(out.get()));
    }
  }
  if (!top) return err(std::string("the archive is empty"));
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return err("cannot finish unpacking: " + error_of(out.get()));
  }
  return {};
}

}  // namespace

// Every text is passed through `shown` once here: entry names are quoted in
// many of them, and libarchive's own messages quote paths too.
base::Result<void, std::string> extract_bundle(std::span<const std::uint8_t> data, const std::filesystem::path& dest,
                                               const Limits& limits, std::stop_token stop) {
  auto unpacked = unpack(data, dest, limits, stop);
  if (!unpacked) return err(shown(unpacked.error()));
  return {};
}

std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](unsigned char byte) {
    out += "\\x";
    out.push_back(base::kHexDigits[byte >> 4]);
    out.push_back(base::kHexDigits[byte & 0x0f]);
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\\') {
      out += "\\\\";
      ++i;
    } else if (byte < 0x20 || byte == 0x7f) {
      escape(byte);
      ++i;
    } else if (byte < 0x80) {
      out.push_back(text[i]);
      ++i;
    } else {
      const std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
      const std::string_view sequence = text.substr(i, length);
      // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
      const bool c1 = byte == 0xc2 && sequence.size() == 2 && static_cast<unsigned char>(sequence[1]) < 0xa0;
      if (length == 1 || sequence.size() != length || c1 || !base::utf8::valid(sequence)) {
        escape(byte);
        ++i;
      } else {
        out.append(sequence);
        i += length;
      }
    }
  }
  return out;
}

}  // namespace updates::archive
