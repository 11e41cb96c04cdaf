#include "updates/install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace updates::install {
namespace fs = std::filesystem;
namespace {

using shell::err;

bool is_permission(int e) { return e == EACCES || e == EPERM; }

Error failure(std::string message) { return Error{false, std::move(message)}; }

std::string errno_text(int e) { return std::strerror(e); }

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The unpacked bundle must be runnable and be the release that was offered:
// the version file stops a signed older archive announced as newer.
shell::Result<void, Error> check_unpacked(const fs::path& dir, const shell::SemVer& version) {
  struct stat st {};
  if (::lstat((dir / kProgram).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return err(failure(std::string("the archive holds no executable ") + kProgram));
  }
  int fd = ::open((dir / kVersionFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err(failure("the archive holds no version file"));
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return err(failure("the archive's version file is unusable"));
  std::string text(buf, static_cast<std::size_t>(n));
  if (text.back() == '\n') text.pop_back();
  shell::SemVer found;
  try {
    found = shell::parse_semver(text);
  } catch (const std::exception&) {
    return err(failure("the archive's version file is unusable"));
  }
  if (!(found == version)) {
    return err(failure("the archive holds version " + text + ", not the offered " + shell::to_string(version)));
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

fs::path bundle_of(const fs::path& install_path) { return install_path.parent_path().parent_path(); }

shell::Result<void, Error> install_bundle(std::span<const std::uint8_t> data, const shell::SemVer& version,
                                          const fs::path& bundle_path, const FsOps& ops,
                                          const archive::Limits& limits) {
  // Links above the bundle are resolved; a link at the bundle itself is
  // refused, since the exchange would replace the link, not the bundle.
  std::error_code ec;
  fs::path parent = fs::canonical(bundle_path.parent_path(), ec);
  if (ec) return err(failure("the install folder's parent cannot be resolved: " + ec.message()));
  const fs::path bundle = parent / bundle_path.filename();
  struct stat installed {};
  if (::lstat(bundle.c_str(), &installed) != 0) return err(failure("the installed app cannot be found: " + errno_text(errno)));
  if (S_ISLNK(installed.st_mode)) return err(failure("the install folder is a symbolic link"));
  if (!S_ISDIR(installed.st_mode)) return err(failure("the install folder is not a directory"));

  // Same filesystem as the bundle, so the exchange is one rename.
  std::string work_name = (parent / ".pelorine-update-XXXXXX").string();
  if (int e = ops.make_temp_dir(work_name); e != 0) {
    return err(Error{is_permission(e), "cannot create a work directory beside the app: " + errno_text(e)});
  }
  const fs::path work = work_name;

  if (auto r = archive::extract_bundle(data, work, limits); !r) {
    remove_tree(work);
    return err(failure("cannot unpack the update: " + r.error()));
  }
  if (auto r = check_unpacked(work, version); !r) {
    remove_tree(work);
    return err(r.error());
  }
  // mkdtemp made it 0700; it becomes the installed folder.
  if (::chmod(work.c_str(), installed.st_mode & 07777) != 0) {
    int e = errno;
    remove_tree(work);
    return err(failure("cannot set the new app's mode: " + errno_text(e)));
  }

  int e = ops.exchange(work, bundle);
  if (e == 0) {
    remove_tree(work);  // now the old bundle
  } else if (e == EINVAL || e == ENOSYS) {
    // No exchange on this filesystem: move the old bundle aside, the new one
    // in, and the old one back if the second move fails.
    std::string aside_name = (parent / ".pelorine-update-XXXXXX").string();
    if (int e2 = ops.make_temp_dir(aside_name); e2 != 0) {
      remove_tree(work);
      return err(Error{is_permission(e2), "cannot create a work directory beside the app: " + errno_text(e2)});
    }
    const fs::path aside = aside_name;
    if (int e2 = ops.rename(bundle, aside); e2 != 0) {
      remove_tree(work);
      remove_tree(aside);
      return err(Error{is_permission(e2), "cannot move the installed app aside: " + errno_text(e2)});
    }
    if (int e2 = ops.rename(work, bundle); e2 != 0) {
      if (int e3 = ops.rename(aside, bundle); e3 != 0) {
        // Keep both trees: the old bundle is the only runnable copy left.
        return err(failure("Failed to move the new app into place: " + errno_text(e2) + "; the previous app is at " +
                           aside.string()));
      }
      remove_tree(work);
      return err(failure("Failed to move the new app into place: " + errno_text(e2)));
    }
    remove_tree(aside);
  } else {
    remove_tree(work);
    return err(Error{is_permission(e), "cannot move the new app into place: " + errno_text(e)});
  }
  ::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0);
  return {};
}

}  // namespace updates::install
