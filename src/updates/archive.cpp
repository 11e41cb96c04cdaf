#include "updates/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <vector>

namespace updates::archive {
namespace {

using shell::err;

struct ReaderDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

// Splits a relative archive name into components, dropping empty and "."
// ones; nullopt for an absolute name or a ".." component.
std::optional<std::vector<std::string>> components(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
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

// Whether a symbolic link at `link` (components inside the bundle, top one
// removed) with this target resolves inside the bundle.
bool link_stays_inside(const std::vector<std::string>& link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> at(link.begin(), link.end() - 1);
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    std::string_view part =
        target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

shell::Result<void, std::string> extract_bundle(std::span<const std::uint8_t> data, const std::filesystem::path& dest,
                                                const Limits& limits) {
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
    return err(std::string("the archive cannot be read: ") + archive_error_string(in.get()));
  }

  std::optional<std::string> top;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  const std::string root = dest.string();
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      const char* why = archive_error_string(in.get());
      return err(std::string("the archive cannot be read: ") + (why ? why : "unknown error"));
    }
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
      if (type != AE_IFDIR || hardlink != nullptr) return err(std::string("the archive's top-level entry is not a directory"));
      continue;
    }
    if (hardlink != nullptr) {
      auto target = components(hardlink);
      if (!target || target->size() < 2 || (*target)[0] != *top) {
        return err("hard link leaves the bundle: " + name);
      }
      archive_entry_set_hardlink(entry, (root + "/" + join(*target, 1)).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(std::vector<std::string>(parts->begin() + 1, parts->end()), target)) {
        return err("symbolic link leaves the bundle: " + name);
      }
    } else if (type == AE_IFDIR) {
      archive_entry_set_perm(entry, 0755);
    } else if (type == AE_IFREG) {
      archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644);
    } else {
      return err("unsupported entry type in the archive: " + name);
    }
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
      if (size > limits.max_bytes || bytes + size > limits.max_bytes) return err(std::string("the archive is too large"));
    }
    archive_entry_set_pathname(entry, (root + "/" + join(*parts, 1)).c_str());
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);
    archive_entry_set_uname(entry, nullptr);
    archive_entry_set_gname(entry, nullptr);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return err("cannot unpack " + name + ": " + archive_error_string(out.get()));
    }
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      bytes += size;
      if (bytes > limits.max_bytes) return err(std::string("the archive is too large"));
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
        return err("cannot unpack " + name + ": " + archive_error_string(out.get()));
      }
    }
    if (r != ARCHIVE_EOF) {
      const char* why = archive_error_string(in.get());
      return err("cannot unpack " + name + ": " + (why ? why : "unknown error"));
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return err("cannot unpack " + name + ": " + archive_error_string(out.get()));
    }
  }
  if (!top) return err(std::string("the archive is empty"));
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return err(std::string("cannot finish unpacking: ") + archive_error_string(out.get()));
  }
  return {};
}

}  // namespace updates::archive
