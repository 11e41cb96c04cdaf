#include "updates/install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace updates::install {
namespace fs = std::filesystem;
namespace {

using base::err;

bool is_permission(int e) { return e == EACCES || e == EPERM; }

Error failure(std::string message) { return Error{false, std::move(message)}; }

std::string errno_text(int e) { return std::strerror(e); }

// A descriptor closed at the end of its scope.
struct ClosedAtEnd {
  explicit ClosedAtEnd(int descriptor) : fd(descriptor) {}
  ClosedAtEnd(const ClosedAtEnd&) = delete;
  ClosedAtEnd& operator=(const ClosedAtEnd&) = delete;
  ~ClosedAtEnd() {
    if (fd >= 0) ::close(fd);
  }
  const int fd;
};

// A version file: one semantic version and a newline, read without
// following a link.
base::Result<base::SemVer, std::string> read_version(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err(std::string("holds no version file"));
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return err(std::string("has an unusable version file"));
  std::string text(buf, static_cast<std::size_t>(n));
  if (text.back() == '\n') text.pop_back();
  try {
    return base::parse_semver(text);
  } catch (const std::exception&) {
    return err(std::string("has an unusable version file"));
  }
}

// The unpacked bundle must be runnable and be the release that was offered:
// the version file stops a signed older archive announced as newer.
base::Result<void, Error> check_unpacked(const fs::path& dir, const base::SemVer& version) {
  struct stat st {};
  if (::lstat((dir / kProgram).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return err(failure(std::string("the archive holds no executable ") + kProgram));
  }
  auto found = read_version(dir / kVersionFile);
  if (!found) return err(failure("the archive " + found.error()));
  if (!(*found == version)) {
    return err(failure("the archive holds version " + base::to_string(*found) + ", not the offered " +
                       base::to_string(version)));
  }
  return {};
}

}  // namespace

FsOps FsOps::system() {
  FsOps ops;
  ops.make_temp_dir = [](std::string& tmpl) { return ::mkdtemp(tmpl.data()) != nullptr ? 0 : errno; };
  ops.exchange = [](const fs::path& a, const fs::path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
  };
  ops.rename = [](const fs::path& a, const fs::path& b) { return ::rename(a.c_str(), b.c_str()) == 0 ? 0 : errno; };
  return ops;
}

// Symbolic links are skipped: lstat shows every one 0777.
base::Result<void, Error> check_modes(const fs::path& dir) {
  constexpr mode_t kRefused = S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      return err(failure("cannot check the unpacked app: " + errno_text(errno)));
    }
    if (S_ISLNK(st.st_mode) || (st.st_mode & kRefused) == 0) continue;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return err(failure("the archive holds a set-id, sticky, or group- or other-writable entry (mode " +
                       std::string(mode) + "): " + archive::shown(it->path().lexically_relative(dir).string())));
  }
  if (ec) return err(failure("cannot check the unpacked app: " + ec.message()));
  return {};
}

fs::path bundle_of(const fs::path& install_path) { return install_path.parent_path().parent_path(); }

base::Result<void, Error> install_bundle(std::span<const std::uint8_t> data, const base::SemVer& version,
                                         const fs::path& bundle_path, const FsOps& ops, const archive::Limits& limits,
                                         std::stop_token stop) {
  // Links above the bundle are resolved; a link at the bundle itself is
  // refused, since the exchange would replace the link, not the bundle.
  std::error_code ec;
  fs::path parent = fs::canonical(bundle_path.parent_path(), ec);
  if (ec) return err(failure("the install folder's parent cannot be resolved: " + ec.message()));
  const fs::path bundle = parent / bundle_path.filename();
  struct stat installed {};
  if (::lstat(bundle.c_str(), &installed) != 0)
    return err(failure("the installed app cannot be found: " + errno_text(errno)));
  if (S_ISLNK(installed.st_mode)) return err(failure("the install folder is a symbolic link"));
  if (!S_ISDIR(installed.st_mode)) return err(failure("the install folder is not a directory"));

  leftovers::Registry& registry = ops.registry != nullptr ? *ops.registry : leftovers::Registry::process();
  // Same filesystem as the bundle, so the exchange is one rename. Held
  // locked and listed for the quit while it exists; removed on every return.
  std::string work_name = (parent / (std::string(leftovers::kWorkPrefix) + "XXXXXX")).string();
  if (int e = ops.make_temp_dir(work_name); e != 0) {
    return err(Error{is_permission(e), "cannot create a work directory beside the app: " + errno_text(e)});
  }
  auto own = leftovers::OwnFolder::adopt(work_name, registry);
  if (!own) {
    leftovers::remove_tree(work_name);
    return err(failure("cannot hold the work directory: " + errno_text(own.error())));
  }
  leftovers::OwnFolder work_folder = std::move(own).value();
  const fs::path work = work_folder.path();

  if (auto r = archive::extract_bundle(data, work, limits, stop); !r) {
    return err(failure("cannot unpack the update: " + r.error()));
  }
  if (auto r = check_modes(work); !r) return err(r.error());
  if (auto r = check_unpacked(work, version); !r) return err(r.error());
  // mkdtemp made it 0700; it becomes the installed folder.
  if (::chmod(work.c_str(), installed.st_mode & 07777) != 0) {
    return err(failure("cannot set the new app's mode: " + errno_text(errno)));
  }

  // From here to the end of the moves the quit waits; once it has begun,
  // nothing moves.
  auto moving = registry.begin_move();
  if (!moving || stop.stop_requested()) return err(failure("the program is quitting"));
  int e = ops.exchange(work, bundle);
  if (e == EINVAL || e == ENOSYS) {
    // No exchange on this filesystem: move the old bundle aside, the new one
    // in, and the old one back if the second move fails.
    std::string aside_name = (parent / (std::string(leftovers::kPreviousPrefix) + "XXXXXX")).string();
    if (int e2 = ops.make_temp_dir(aside_name); e2 != 0) {
      return err(Error{is_permission(e2), "cannot create a work directory beside the app: " + errno_text(e2)});
    }
    const fs::path aside = aside_name;
    // Held while it is aside, as a work folder is: no clean-up takes it
    // for a leftover while this install may still put it back.
    const ClosedAtEnd held{::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (held.fd >= 0) (void)::flock(held.fd, LOCK_EX | LOCK_NB);
    if (int e2 = ops.rename(bundle, aside); e2 != 0) {
      leftovers::remove_tree(aside);
      return err(Error{is_permission(e2), "cannot move the installed app aside: " + errno_text(e2)});
    }
    if (int e2 = ops.rename(work, bundle); e2 != 0) {
      if (int e3 = ops.rename(aside, bundle); e3 != 0) {
        // Keep both trees: the old bundle is the only runnable copy left.
        moving.reset();
        work_folder.keep();
        return err(failure("Failed to move the new app into place: " + errno_text(e2) + "; the previous app is at " +
                           aside.string()));
      }
      return err(failure("Failed to move the new app into place: " + errno_text(e2)));
    }
    // The old bundle takes the work folder's name, so a crash while it is
    // removed leaves an ordinary work folder for the clean-up.
    if (ops.rename(aside, work) != 0) leftovers::remove_tree(aside);
  } else if (e != 0) {
    return err(Error{is_permission(e), "cannot move the new app into place: " + errno_text(e)});
  }
  // The work folder's name now holds the old bundle; it goes with the
  // folder, after the quit's gate is open again.
  moving.reset();
  ::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0);
  return {};
}

base::Result<base::SemVer, std::string> installed_version(const fs::path& bundle) {
  auto found = read_version(bundle / kVersionFile);
  if (!found) return err("the installed app " + found.error());
  return found;
}

base::Result<bool, std::string> restore_previous(const fs::path& bundle_path) {
  std::error_code ec;
  fs::path parent = fs::canonical(bundle_path.parent_path(), ec);
  if (ec) return err("the install folder's parent cannot be resolved: " + ec.message());
  const std::string name = bundle_path.filename().string();
  int dirfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return err(parent.string() + ": " + errno_text(errno));
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    ::close(dirfd);
    return false;
  }
  std::vector<std::string> found;
  int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (d == nullptr && copy >= 0) ::close(copy);
  if (d != nullptr) {
    while (dirent* e = ::readdir(d)) {
      std::string candidate = e->d_name;
      if (!leftovers::is_named(candidate, leftovers::kPreviousPrefix)) continue;
      struct stat dir {};
      struct stat program {};
      if (::fstatat(dirfd, candidate.c_str(), &dir, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(dir.st_mode) ||
          dir.st_uid != ::geteuid()) {
        continue;
      }
      // An empty one is what a crash before the first rename leaves.
      if (::fstatat(dirfd, (candidate + "/" + kProgram).c_str(), &program, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(program.st_mode)) {
        continue;
      }
      found.push_back(std::move(candidate));
    }
    ::closedir(d);
  }
  if (found.size() > 1) {
    ::close(dirfd);
    std::string names;
    for (const auto& f : found) {
      names += ' ';  // piecewise: GCC 12 at -O3 warns falsely on " " + std::string
      names += (parent / f).string();
    }
    return err("several earlier apps were moved aside, none is put back:" + names);
  }
  if (found.empty()) {
    ::close(dirfd);
    return false;
  }
  int r = ::renameat2(dirfd, found[0].c_str(), dirfd, name.c_str(), RENAME_NOREPLACE);
  int e = errno;
  ::close(dirfd);
  if (r != 0) return err("cannot put back " + (parent / found[0]).string() + ": " + errno_text(e));
  return true;
}

}  // namespace updates::install
