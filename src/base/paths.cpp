#include "base/paths.hpp"

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <vector>

namespace base::paths {
namespace {

std::filesystem::path env_absolute(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return {};
  std::filesystem::path p(v);
  // XDG base directories: relative values are invalid and ignored.
  return p.is_absolute() ? p : std::filesystem::path{};
}

}  // namespace

}  // namespace base::paths

auto base::paths::home_dir() -> Result<std::filesystem::path, std::string> {
  if (auto p = env_absolute("HOME"); !p.empty()) return p;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return err(std::string("unable to resolve the home directory"));
}

auto base::paths::data_dir() -> Result<std::filesystem::path, std::string> {
  if (auto p = env_absolute("XDG_DATA_HOME"); !p.empty()) return p;
  auto home = home_dir();
  if (!home.ok()) return err(std::string("unable to resolve the data directory: ") + home.error());
  return home.value() / ".local" / "share";
}

auto base::paths::state_dir() -> Result<std::filesystem::path, std::string> {
  if (auto p = env_absolute("XDG_STATE_HOME"); !p.empty()) return p;
  auto home = home_dir();
  if (!home.ok()) return err(home.error());
  return home.value() / ".local" / "state";
}

auto base::paths::create_private_dirs(const std::filesystem::path& dir) -> std::error_code {
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (current == current.root_path()) continue;
    if (::mkdir(current.c_str(), 0700) == 0) {
      // mkdir applies the umask; a fresh folder is the owner's alone, whatever it is.
      if (::chmod(current.c_str(), 0700) != 0) return {errno, std::generic_category()};
      continue;
    }
    if (errno != EEXIST) return {errno, std::generic_category()};
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

auto base::paths::restrict_own_dir(const std::filesystem::path& dir) -> std::error_code {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::error_code{} : std::error_code{errno, std::generic_category()};
  struct stat st {};
  const bool failed =
      ::fstat(fd, &st) != 0 || (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0);
  const std::error_code ec = failed ? std::error_code{errno, std::generic_category()} : std::error_code{};
  ::close(fd);
  return ec;
}

namespace base::paths {

namespace {

// A new file for writing with mode 0600, or -1 (errno EEXIST when it exists).
int create_exclusive(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // The umask may have taken the owner's bits too; the file is ours alone
  // and just made, so its mode is set outright.
  if (::fchmod(fd, 0600) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

}  // namespace base::paths

auto base::paths::create_private_file(const std::filesystem::path& path) -> std::error_code {
  int fd = create_exclusive(path, O_WRONLY);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return {errno, std::generic_category()};
}

bool base::paths::is_own_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

int base::paths::open_private_append(const std::filesystem::path& path) {
  // Twice: the file may go (a rotation elsewhere) between the two opens.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = create_exclusive(path, O_WRONLY | O_APPEND);
    if (fd >= 0 || errno != EEXIST) return fd;
    // Non-blocking: a FIFO at the path would otherwise hold the open until a
    // reader came (without one it now fails with ENXIO). Appends to a
    // regular file are not affected by the flag.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) return -1;
      continue;
    }
    // A FIFO with a reader opens, and so does a hard link: only the
    // program's own file is the log.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !is_own_file(st)) {
      ::close(fd);
      errno = EINVAL;
      return -1;
    }
    return fd;
  }
  return -1;
}

auto base::paths::app_log_dir(const std::string& identifier) -> Result<std::filesystem::path, std::string> {
  auto base = state_dir();
  if (!base.ok()) return err(base.error());
  return base.value() / identifier;
}

auto base::paths::user_dir(UserDir which) -> std::optional<std::filesystem::path> {
  const char* dir =
      g_get_user_special_dir(which == UserDir::Desktop ? G_USER_DIRECTORY_DESKTOP : G_USER_DIRECTORY_DOWNLOAD);
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::filesystem::path(dir);
}
