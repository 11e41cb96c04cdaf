#pragma once
// The user's standard directories (XDG base directories on Linux).
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/result.hpp"

namespace base::paths {

// Each fails with a text when the home directory cannot be resolved.
Result<std::filesystem::path, std::string> home_dir();
// $XDG_DATA_HOME, or ~/.local/share.
Result<std::filesystem::path, std::string> data_dir();
// $XDG_STATE_HOME, or ~/.local/state.
Result<std::filesystem::path, std::string> state_dir();
// The application's log directory: the state directory joined with the identifier.
Result<std::filesystem::path, std::string> app_log_dir(const std::string& identifier);

// Creates `dir` and every missing ancestor with mode 0700, as the XDG base
// directory rule asks: the program's folders hold the user's sessions and
// diagnostics, which no other user needs to list. Folders that exist keep
// their mode. An existing directory is success.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Sets the folder `dir` to 0700 when the effective user owns it and group or
// others have any access: the program's own folders, which earlier builds
// left readable to everyone. A link is not followed, and the modes of the
// files inside stay as they are. A folder that does not exist is success.
std::error_code restrict_own_dir(const std::filesystem::path& dir);

// Creates `path` as an empty file with mode 0600 whatever the umask, for the
// store, measurement's database and the log, which may sit in a folder that
// earlier builds made readable to everyone. A file that exists already is
// left as it is (its mode included) and is success.
std::error_code create_private_file(const std::filesystem::path& path);

// True for a file the program can take as its own log: a regular file with
// a single link, owned by the effective user. A hard link to some other
// file of the user's (whose text would then be appended to and passed on
// with a report), or a file another user left there, is not.
bool is_own_file(const struct stat& st);

// Opens `path` for appending, creating it as create_private_file does; a
// symbolic link at `path` is not followed (ELOOP), and anything there that
// is not the program's own file (is_own_file: a FIFO, a directory, a hard
// link) is refused without waiting. -1 with errno set when it cannot be
// opened.
int open_private_append(const std::filesystem::path& path);

enum class UserDir { Desktop, Download };
// The XDG user directory (user-dirs.dirs, as GLib reads it). The Desktop
// falls back to ~/Desktop; Downloads has no fallback: nullopt when unset.
std::optional<std::filesystem::path> user_dir(UserDir which);

}  // namespace base::paths
