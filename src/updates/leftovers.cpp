/*
 * Removes the folders updates leave behind, at quit through a list kept by this process and at
 * start by scanning folders for names. OwnFolder::adopt locks a fresh folder and lists it in the
 * Registry; its destructor deletes and unlists it, and remove_own waits for that before deleting
 * what is still listed. The start-up scan takes the same flock, so a folder locked by a live
 * install is passed over. Both ways end in remove_contents, which works from open descriptors and
 * names, never from full paths below the top.
 */
#include "updates/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "updates/install.hpp"

namespace updates::leftovers {
namespace fs = std::filesystem;
namespace {

// Deeper trees are left for a person; a bundle is far shallower.
constexpr int kMaxDepth = 128;

bool is_mkdtemp_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The whole list is read before anything is deleted, so removals cannot disturb the directory
// stream. Any failure to open gives an empty list.
std::vector<std::string> names_in(int dirfd) {
  std::vector<std::string> out;
  // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller's
  // `dirfd` stays usable for the *at calls that follow.
  int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return out;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

void remove_entry_at(int parent, const std::string& name, int depth);

void remove_contents(int dirfd, int depth) {
  // A folder past the limit keeps its contents; removing it then fails because it is not empty,
  // and so does removing each folder above it.
  if (depth > kMaxDepth) return;
  for (const auto& name : names_in(dirfd)) remove_entry_at(dirfd, name, depth + 1);
}

void remove_entry_at(int parent, const std::string& name, int depth) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(parent, name.c_str(), 0);
    return;
  }
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Replaced by a link or file since the stat: remove that, not its target.
    if (errno == ELOOP || errno == ENOTDIR) ::unlinkat(parent, name.c_str(), 0);
    return;
  }
  remove_contents(fd, depth);
  ::close(fd);
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

bool is_named(std::string_view name, std::string_view prefix) {
  // The length test comes first, so the loop sees exactly six characters: for kWorkPrefix, 17 + 6
  // = 23.
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!is_mkdtemp_char(c)) return false;
  }
  return true;
}

Registry& Registry::process() {
  static Registry registry;
  return registry;
}

// The caller keeps mutex_ for as long as it holds the returned lock. It must let go before an
// OwnFolder is kept or destroyed on the same thread, since forget takes this mutex too.
std::optional<std::unique_lock<std::mutex>> Registry::begin_move() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (quitting_) return std::nullopt;
  return lock;
}

void Registry::remove_own(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Set before the wait, because waiting releases the mutex and add or begin_move could otherwise
  // still succeed.
  quitting_ = true;
  // Removed under a running extraction, a folder would come back with the
  // entries written after.
  forgotten_.wait_for(lock, wait, [&] { return own_.empty(); });
  // Runs with the mutex held. An OwnFolder destroyed later finds its name gone, and its forget
  // erases nothing.
  for (const auto& p : own_) remove_tree(p);
  own_.clear();
}

bool Registry::add(const fs::path& p) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (quitting_) return false;
  own_.insert(p);
  return true;
}

void Registry::forget(const fs::path& p) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    own_.erase(p);
  }
  forgotten_.notify_all();
}

base::Result<OwnFolder, int> OwnFolder::adopt(const fs::path& made, Registry& registry) {
  int fd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::err(errno);
  // Held until the folder is gone; a crash or kill releases it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    return base::err(e);
  }
  // The quit may have begun since mkdtemp, and then nobody else would remove this folder. It is
  // deleted while still locked.
  if (!registry.add(made)) {
    remove_tree(made);
    ::close(fd);
    return base::err(ECANCELED);
  }
  return OwnFolder(made, fd, &registry);
}

OwnFolder::OwnFolder(OwnFolder&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), registry_(other.registry_) {
  // A null registry_ marks the moved-from object as empty, so its destructor and keep do nothing.
  other.fd_ = -1;
  other.registry_ = nullptr;
}

OwnFolder::~OwnFolder() {
  if (registry_ == nullptr) return;
  // The order matters: forget tells remove_own the folder is gone, so removal comes first, and the
  // lock is dropped last.
  remove_tree(path_);
  registry_->forget(path_);
  ::close(fd_);
}

void OwnFolder::keep() {
  if (registry_ == nullptr) return;
  registry_->forget(path_);
  ::close(fd_);
  registry_ = nullptr;
  fd_ = -1;
}

void remove_tree(const fs::path& path) {
  fs::path parent = path.parent_path();
  int dirfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return;
  remove_entry_at(dirfd, path.filename().string(), 0);
  ::close(dirfd);
}

std::vector<std::string> remove_stale(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> removed;
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return removed;
  const uid_t me = ::geteuid();
  for (const auto& name : names_in(dirfd)) {
    if (!is_named(name, prefix)) continue;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) {
      continue;
    }
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    // The name may have been given to another folder between the stat and the open; device and
    // inode show whether both saw the same one.
    bool same =
        ::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino && opened.st_uid == me;
    // A running install holds its folder locked.
    if (same && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      remove_contents(fd, 0);
      // Fails while anything is left inside, and the name is then not reported as removed.
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0) removed.push_back(name);
    }
    ::close(fd);
  }
  ::close(dirfd);
  return removed;
}

bool holds_whole_bundle(const fs::path& install_path) {
  struct stat st {};
  return ::lstat(install_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0 &&
         install::installed_version(install::bundle_of(install_path)).ok();
}

std::vector<std::string> remove_stale_previous(const fs::path& install_path) {
  std::error_code ec;
  // With no such parent folder `ec` is set and nothing is removed.
  fs::path parent = fs::canonical(install::bundle_of(install_path).parent_path(), ec);
  if (ec || !holds_whole_bundle(install_path)) return {};
  return remove_stale(parent, kPreviousPrefix);
}

void remove_stale_at_start(const fs::path& install_path, const std::optional<fs::path>& staging_root) {
  std::error_code ec;
  fs::path parent = fs::canonical(install::bundle_of(install_path).parent_path(), ec);
  if (!ec) remove_stale(parent, kWorkPrefix);
  remove_stale_previous(install_path);
  if (staging_root) remove_stale(*staging_root, kStagingPrefix);
}

}  // namespace updates::leftovers
