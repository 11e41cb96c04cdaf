#pragma once
// Installing through an administrator: when the bundle's folder refuses the
// user, the verified archive and its signature are handed to this program,
// run again as root by pkexec in its helper mode. The helper trusts neither
// file: it reads each once, verifies it with its own compiled-in key and
// installs from that copy, so the user cannot change the tree it installs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/semver.hpp"
#include "updates/install.hpp"

namespace updates::privileged {

inline constexpr std::string_view kHelperFlag = "--install-update";
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{256} << 20;

// Where the user side stages the files: $XDG_RUNTIME_DIR, else the XDG
// cache directory (made when `create`); none without either.
std::optional<std::filesystem::path> staging_root(bool create);

// User side: writes the archive and the signature text into a fresh 0700
// directory under $XDG_RUNTIME_DIR (else the XDG cache directory) and runs
// `pkexec <install_path> --install-update <archive> <signature> <version>`,
// waiting for it. Any failure (pkexec missing, declined, non-zero status)
// gives "Failed to move the new app into place". A stop while pkexec asks
// for the password ends it (the failure then says the program is quitting);
// once it runs the helper as root, the install is waited for.
base::Result<void, std::string> install_as_admin(std::span<const std::uint8_t> archive, std::string_view signature,
                                                 const base::SemVer& version, const std::filesystem::path& install_path,
                                                 const std::string& pkexec_program = "pkexec",
                                                 std::stop_token stop = {});

struct HelperConfig {
  std::filesystem::path install_path;
  std::string pubkey;  // base64 of the minisign public key text
  install::FsOps ops = install::FsOps::system();
  archive::Limits limits;
};

// Helper side, after the caller was checked: `args` are the three operands
// (archive, signature, version); `caller_uid` must own both files. First
// puts back an app an interrupted install left moved aside; installs only a
// version newer than the installed version file, after removing work
// folders of earlier stopped runs. Prints what fails on standard error;
// gives the process exit status.
int run_install_helper(const std::vector<std::string>& args, uid_t caller_uid, const HelperConfig& config);

// The helper mode of main(): runs before anything else of start-up when
// argv[1] is the helper flag. Requires root and PKEXEC_UID.
int helper_main(int argc, char** argv, const HelperConfig& config);

// Reads a file the helper was handed: not through a link, a regular file
// owned by `owner`, at most kMaxFileBytes.
base::Result<std::vector<std::uint8_t>, std::string> read_handed_file(const std::filesystem::path& path, uid_t owner);

}  // namespace updates::privileged
