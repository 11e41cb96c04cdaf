/*
 * Creates the lock file if needed and tries a non-blocking flock on it, turning each outcome into
 * one of three results.
 */
#include "base/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.hpp"

auto base::take_instance_lock(const std::filesystem::path& file) -> InstanceLock {
  if (file.has_parent_path() && paths::create_private_dirs(file.parent_path())) return InstanceLock::Unavailable;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return InstanceLock::Unavailable;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return InstanceLock::Taken;  // the descriptor stays open: it is the lock
  // Saved before close, which may overwrite errno. A second call in this same process also lands
  // here, since flock belongs to each open.
  const bool held = errno == EWOULDBLOCK;
  ::close(fd);
  return held ? InstanceLock::HeldElsewhere : InstanceLock::Unavailable;
}
