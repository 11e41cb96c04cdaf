#include "updates/privileged.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>

#include "shell/process.hpp"
#include "updates/minisign.hpp"

extern char** environ;

namespace updates::privileged {
namespace fs = std::filesystem;
namespace {

using base::err;

constexpr const char* kFailed = "Failed to move the new app into place";

// An absolute directory from the environment variable, if it names one.
std::optional<fs::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

bool write_new_file(const fs::path& path, const void* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

constexpr const char* kQuitting = "the program is quitting";

struct SpawnAttributes {
  posix_spawnattr_t value{};
  bool ok = false;
  SpawnAttributes() { ok = ::posix_spawnattr_init(&value) == 0 && shell::reset_child_signals(value); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&value); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

struct Ended {
  int status = -1;  // the wait status; -1 when it cannot be had
  bool signalled = false;
  bool succeeded() const { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Waits for `pid`. A stop meanwhile sends it SIGTERM: pkexec still asking for
// the password runs with our real uid and ends; the helper it became is
// root's, refuses the signal and is waited for.
Ended wait_unless_quitting(pid_t pid, const std::stop_token& stop) {
  std::mutex mutex;
  bool exited = false;  // once set, the pid may be reaped and reused
  Ended ended;
  {
    std::stop_callback on_stop(stop, [&] {
      std::lock_guard lock(mutex);
      if (!exited && ::kill(pid, SIGTERM) == 0) ended.signalled = true;
    });
    // Waits without reaping, so the callback never signals a reused pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex);
    exited = true;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ended;
  }
  ended.status = status;
  return ended;
}

}  // namespace

std::optional<fs::path> staging_root(bool create) {
  if (auto runtime = env_dir("XDG_RUNTIME_DIR")) {
    std::error_code ec;
    if (fs::is_directory(*runtime, ec)) return runtime;
  }
  std::optional<fs::path> cache = env_dir("XDG_CACHE_HOME");
  if (!cache) {
    auto home = env_dir("HOME");
    if (!home) return std::nullopt;
    cache = *home / ".cache";
  }
  if (create) {
    std::error_code ec;
    fs::create_directories(*cache, ec);
  }
  return cache;
}

base::Result<void, std::string> install_as_admin(std::span<const std::uint8_t> archive, std::string_view signature,
                                                 const base::SemVer& version, const fs::path& install_path,
                                                 const std::string& pkexec_program, std::stop_token stop) {
  auto root = staging_root(true);
  if (!root) return err(std::string(kFailed) + ": no runtime or cache directory");
  std::string dir_name = (*root / (std::string(leftovers::kStagingPrefix) + "XXXXXX")).string();
  if (::mkdtemp(dir_name.data()) == nullptr) return err(std::string(kFailed) + ": " + std::strerror(errno));
  // Removed on every return, and by the quit while pkexec runs.
  auto own = leftovers::OwnFolder::adopt(dir_name, leftovers::Registry::process());
  if (!own) {
    leftovers::remove_tree(dir_name);
    return err(std::string(kFailed) + ": " + std::strerror(own.error()));
  }
  const leftovers::OwnFolder staged = std::move(own).value();
  const fs::path& dir = staged.path();
  const fs::path archive_path = dir / "update.tar.gz";
  const fs::path signature_path = dir / "update.tar.gz.sig";
  if (!write_new_file(archive_path, archive.data(), archive.size()) ||
      !write_new_file(signature_path, signature.data(), signature.size())) {
    return err(std::string(kFailed) + ": cannot stage the update");
  }

  // No password dialog for an update the quit has already stopped.
  if (stop.stop_requested()) return err(std::string(kFailed) + ": " + kQuitting);

  std::string version_text = base::to_string(version);
  std::vector<std::string> args = {pkexec_program,        install_path.string(),   std::string(kHelperFlag),
                                   archive_path.string(), signature_path.string(), version_text};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Not the worker thread's blocked signals: the quit's SIGTERM would stay pending.
  SpawnAttributes attributes;
  if (!attributes.ok) return err(std::string(kFailed) + ": cannot run " + pkexec_program);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, argv[0], nullptr, &attributes.value, argv.data(), environ);
  if (spawned != 0) {
    return err(std::string(kFailed) + ": cannot run " + pkexec_program + ": " + std::strerror(spawned));
  }
  const Ended ended = wait_unless_quitting(pid, stop);
  if (ended.succeeded()) return {};
  if (ended.signalled) return err(std::string(kFailed) + ": " + kQuitting);
  return err(std::string(kFailed));
}

base::Result<std::vector<std::uint8_t>, std::string> read_handed_file(const fs::path& path, uid_t owner) {
  // O_NONBLOCK: a FIFO put in the file's place must not hang the helper.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(path.string() + ": not a regular file");
  }
  if (st.st_uid != owner) {
    ::close(fd);
    return err(path.string() + ": not owned by the requesting user");
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    return err(path.string() + ": too large");
  }
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return err(path.string() + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
    if (out.size() > kMaxFileBytes) {
      ::close(fd);
      return err(path.string() + ": too large");
    }
  }
  ::close(fd);
  return out;
}

int run_install_helper(const std::vector<std::string>& args, uid_t caller_uid, const HelperConfig& config) {
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "pelorine-desktop: update not installed: %s\n", message.c_str());
    return 1;
  };
  if (args.size() != 3) return fail("expected <archive> <signature> <version>");
  const fs::path bundle = install::bundle_of(config.install_path);
  // An install that stopped between its two renames left no app at the
  // install path; whatever this run then does, the old one goes back first.
  if (auto restored = install::restore_previous(bundle); !restored) {
    return fail(restored.error());
  } else if (*restored) {
    std::fprintf(stderr, "pelorine-desktop: put the earlier app back at %s\n", bundle.c_str());
  }
  auto key = minisign::parse_public_key(config.pubkey);
  if (!key) return fail("no usable update key: " + key.error());
  auto archive = read_handed_file(args[0], caller_uid);
  if (!archive) return fail(archive.error());
  auto signature = read_handed_file(args[1], caller_uid);
  if (!signature) return fail(signature.error());
  std::string signature_text(signature->begin(), signature->end());
  if (auto v = minisign::verify(*key, *archive, signature_text); !v) return fail(v.error().message);
  base::SemVer version;
  try {
    version = base::parse_semver(args[2]);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // A signed older release (or the same one again) is never put back.
  auto current = install::installed_version(bundle);
  if (!current) return fail(current.error());
  if (base::compare_precedence(version, *current) <= 0) {
    return fail("version " + base::to_string(version) + " is not newer than the installed " +
                base::to_string(*current));
  }
  // Work folders of earlier runs that were stopped, and the bundles they
  // moved aside now that a whole one is installed; ours are root's.
  std::error_code ec;
  if (fs::path parent = fs::canonical(bundle.parent_path(), ec); !ec) {
    leftovers::remove_stale(parent, leftovers::kWorkPrefix);
  }
  leftovers::remove_stale_previous(config.install_path);
  auto installed = install::install_bundle(*archive, version, bundle, config.ops, config.limits);
  if (!installed) return fail(installed.error().message);
  return 0;
}

int helper_main(int argc, char** argv, const HelperConfig& config) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "pelorine-desktop: %s must run as root through pkexec\n", kHelperFlag.data());
    return 1;
  }
  const char* uid_text = std::getenv("PKEXEC_UID");
  char* end = nullptr;
  errno = 0;
  unsigned long uid = uid_text != nullptr ? std::strtoul(uid_text, &end, 10) : 0;
  if (uid_text == nullptr || *uid_text == '\0' || *end != '\0' || errno != 0 || uid > static_cast<uid_t>(-1) - 1) {
    std::fprintf(stderr, "pelorine-desktop: %s needs PKEXEC_UID\n", kHelperFlag.data());
    return 1;
  }
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
  return run_install_helper(args, static_cast<uid_t>(uid), config);
}

}  // namespace updates::privileged
