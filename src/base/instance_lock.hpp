#pragma once
// One running program per user data folder: an exclusive lock on a file in
// that folder, held for the life of the process. The file is opened
// close-on-exec, so neither a restart's new image nor any child the program
// starts (the browser, pkexec, the web processes) keeps it.
#include <filesystem>

namespace base {

enum class InstanceLock {
  Taken,          // this process holds it now
  HeldElsewhere,  // another process holds it
  Unavailable,    // the file could not be opened or locked for another reason
};

// Creates the lock file's folder (private, as the program's folders are) and
// the file when missing, then tries the lock without waiting. A taken lock is
// kept until the process ends.
InstanceLock take_instance_lock(const std::filesystem::path& file);

}  // namespace base
