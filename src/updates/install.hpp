#pragma once
// Replacing the installed bundle with a verified release archive in one step:
// the archive is unpacked and checked in a work directory beside the bundle,
// which is then exchanged with it. Any failure leaves the bundle as it was.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>

#include "base/result.hpp"
#include "base/semver.hpp"
#include "updates/archive.hpp"
#include "updates/leftovers.hpp"

namespace updates::install {

// The program inside a bundle and the file naming the bundle's version.
inline constexpr const char* kProgram = "bin/pelorine-desktop";
inline constexpr const char* kVersionFile = "version";

// The system calls the installation makes, each giving 0 or an errno value.
// Tests replace them to reach paths a root-run CI cannot (a refused
// directory, a filesystem without exchange, a failing rename).
struct FsOps {
  // mkdtemp(3) on the template; fills it in on success.
  std::function<int(std::string& tmpl)> make_temp_dir;
  // renameat2(2) with RENAME_EXCHANGE.
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> exchange;
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;
  // Where the install lists its work folders for the quit.
  leftovers::Registry* registry = nullptr;

  static FsOps system();
};

struct Error {
  // The parent or the bundle refused us (EACCES/EPERM): an administrator
  // may still install it.
  bool needs_privileges = false;
  std::string message;
};

// Refuses a tree holding a file or folder that is set-id, sticky, or
// writable by group or others, walked without following links; the error
// names it as archive::shown writes it. The unpacking already fixes every
// mode; install_bundle asks this before the exchange all the same, for the
// user's install and the administrator's.
base::Result<void, Error> check_modes(const std::filesystem::path& dir);

// The installed bundle for an install path `<bundle>/bin/pelorine-desktop`.
std::filesystem::path bundle_of(const std::filesystem::path& install_path);

// Unpacks `archive` (already verified) and puts it in place of `bundle`. The
// unpacked tree must hold a regular executable bin/pelorine-desktop and a
// version file naming `version`, and no file or folder that is set-id,
// sticky, or writable by group or others. The work folder is named
// `.pelorine-update-*`; the two-rename path moves the installed bundle aside
// to `.pelorine-previous-*` for the moment between its renames (held locked
// meanwhile). A stop request ends the unpacking before its next entry, and
// nothing is moved after it.
base::Result<void, Error> install_bundle(std::span<const std::uint8_t> archive, const base::SemVer& version,
                                         const std::filesystem::path& bundle, const FsOps& ops = FsOps::system(),
                                         const archive::Limits& limits = {}, std::stop_token stop = {});

// The version named by the installed bundle's version file.
base::Result<base::SemVer, std::string> installed_version(const std::filesystem::path& bundle);

// After an install stopped between its two renames nothing is at `bundle`:
// puts back the one bundle moved aside beside it (owned by the effective
// user, holding the program). True when it did; an error when more than one
// is there to choose from or the move fails.
base::Result<bool, std::string> restore_previous(const std::filesystem::path& bundle);

}  // namespace updates::install
