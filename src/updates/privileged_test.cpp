/*
 * Exercises both halves of the administrator install without a real pkexec or root's own copy of
 * the program. The user side runs shell scripts in pkexec's place, which record what they were
 * handed, because the staged folder is gone once the call returns. The quit tests run that side on
 * a second thread and stop it at chosen moments. The helper side is called in process on a
 * temporary bundle at version 1.4.0, with archives signed by a test key, so each refusal can be
 * checked against an unchanged bundle.
 */
#include "updates/privileged.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <stop_token>

#include "support/time_scale.hpp"
#include "support/update_fixture.hpp"
#include "updates/install.hpp"

namespace {

namespace fs = std::filesystem;
namespace privileged = updates::privileged;
using testing_support::bundle_archive;
using testing_support::Bytes;
using testing_support::make_installed_bundle;
using testing_support::MinisignKey;
using testing_support::read_file;
using testing_support::snapshot;
using testing_support::strays;
using testing_support::TarGz;
using testing_support::TempDir;
using testing_support::write_file;
using namespace std::chrono_literals;

// Built from the iterator range, so NUL bytes in an archive survive the trip through the
// string-based file helpers.
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was unset before is unset again rather than left empty.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Borrowed, not copied: the name must outlive this object, as the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

// A stand-in for pkexec: records its arguments, the staged files and their
// folder's mode, then exits with `status`.
fs::path stand_in(const fs::path& dir, int status) {
  fs::path script = dir / "pkexec";
  // The script sees the install path as $1, the helper flag as $2, the archive as $3, the
  // signature as $4 and the version as $5. It has to copy the files and note the folder's mode
  // while it runs, since install_as_admin removes the folder on return.
  write_file(script, "#!/bin/sh\nrec=" + dir.string() +
                         "\nprintf '%s\\n' \"$@\" > \"$rec/args\"\n"
                         "cp \"$3\" \"$rec/archive\"; cp \"$4\" \"$rec/signature\"\n"
                         "stat -c %a \"$(dirname \"$3\")\" > \"$rec/mode\"\n"
                         "exit " +
                         std::to_string(status) + "\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

TEST(InstallAsAdmin, StagesTheVerifiedFilesAndRunsPkexecWithTheHelperArguments) {
  TempDir tmp;
  fs::create_directory(tmp / "runtime");
  ScopedEnv runtime("XDG_RUNTIME_DIR", (tmp / "runtime").string());
  const Bytes archive = bundle_archive("1.5.0");
  const fs::path install_path = "/opt/PELORINE/bin/pelorine-desktop";
  // Status 0 is the success path. With 126 the child exits normally but non-zero and no signal was
  // sent, so the error is the bare message without a reason after it.
  for (int status : {0, 126}) {
    auto r = privileged::install_as_admin(archive, "c2lnbmF0dXJl", base::parse_semver("1.5.0"), install_path,
                                          stand_in(tmp.path(), status).string());
    EXPECT_EQ(r.ok(), status == 0);
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "Failed to move the new app into place");
    }
    std::string args = read_file(tmp / "args");
    // 17 is the length of the flag's 16 characters plus its newline, so the text starts at the
    // next argument, the archive path.
    auto staged = args.substr(args.find("--install-update\n") + 17);
    staged = staged.substr(0, staged.find('\n'));
    const fs::path dir = fs::path(staged).parent_path();
    // The folder's random suffix is not known beforehand, so its parent is checked here and the
    // full argument list is then rebuilt from the folder found.
    EXPECT_EQ(dir.parent_path(), tmp / "runtime");
    EXPECT_EQ(args, install_path.string() + "\n--install-update\n" + (dir / "update.tar.gz").string() + "\n" +
                        (dir / "update.tar.gz.sig").string() + "\n1.5.0\n");
    EXPECT_EQ(read_file(tmp / "archive"), as_text(archive));
    EXPECT_EQ(read_file(tmp / "signature"), "c2lnbmF0dXJl");
    EXPECT_EQ(read_file(tmp / "mode"), "700\n");
    EXPECT_FALSE(fs::exists(dir)) << "the staged files are removed afterwards";
  }
  // pkexec itself missing
  auto r = privileged::install_as_admin(archive, "x", base::parse_semver("1.5.0"), install_path,
                                        (tmp / "no-such-pkexec").string());
  ASSERT_FALSE(r.ok());
  // Only the start is compared, because the rest holds the program's path and the system's error
  // text.
  EXPECT_TRUE(r.error().starts_with("Failed to move the new app into place"));
}

// The administrator's install as the update worker runs it: on its own
// thread, with the termination signals blocked as the program's threads have
// them, stopped through `stop`.
class AdminInstallUnderQuit : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must exist before the call: staging_root passes over an XDG_RUNTIME_DIR that is
    // not a directory and would stage in the user's cache directory instead.
    fs::create_directory(tmp_ / "runtime");
    runtime_.emplace("XDG_RUNTIME_DIR", (tmp_ / "runtime").string());
  }
  void TearDown() override {
    write_file(tmp_ / "go", "");  // a stand-in the code failed to end exits now
    // The worker uses this fixture's members, so it has to finish before they go. After a test
    // took the result with get(), the future is no longer valid and there is nothing to wait for.
    if (result_.valid()) result_.wait();
  }
  void start(const fs::path& pkexec) {
    result_ = std::async(std::launch::async, [this, pkexec] {
      sigset_t set;
      sigemptyset(&set);
      for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      return privileged::install_as_admin(archive_, "c2ln", base::parse_semver("1.5.0"), "/opt/P/bin/p",
                                          pkexec.string(), stop_.get_token());
    });
  }
  // The staged folder, once the stand-in runs.
  std::optional<fs::path> staged() {
    if (!testing_support::eventually([&] { return fs::exists(tmp_ / "staged"); })) return std::nullopt;
    std::string line = read_file(tmp_ / "staged");
    return fs::path(line.substr(0, line.find('\n'))).parent_path();
  }
  bool ended() { return result_.wait_for(testing_support::scaled(10s)) == std::future_status::ready; }

  TempDir tmp_;
  std::optional<ScopedEnv> runtime_;
  const Bytes archive_ = bundle_archive("1.5.0");
  std::stop_source stop_;
  // Declared last and so destroyed first: a future from std::async waits for its thread in its
  // destructor, while the members above still exist.
  std::future<base::Result<void, std::string>> result_;
};

TEST_F(AdminInstallUnderQuit, AQuitEndsPkexecStillAskingForThePassword) {
  start(testing_support::waiting_pkexec(tmp_.path(), false));
  auto dir = staged();
  ASSERT_TRUE(dir);
  stop_.request_stop();
  ASSERT_TRUE(ended()) << "the quit waited for the password dialog";
  auto r = result_.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to move the new app into place: the program is quitting");
  EXPECT_FALSE(fs::exists(*dir)) << "the staged files are removed";
  EXPECT_TRUE(strays(tmp_ / "runtime", {}).empty());
}

TEST_F(AdminInstallUnderQuit, AQuitBeforePkexecStartsAsksNoPassword) {
  // Requested before the worker exists, so install_as_admin still stages both files, then meets
  // its stop check and returns without spawning; the folder must be removed on that path too.
  stop_.request_stop();
  start(testing_support::waiting_pkexec(tmp_.path(), false));
  ASSERT_TRUE(ended());
  auto r = result_.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to move the new app into place: the program is quitting");
  EXPECT_FALSE(fs::exists(tmp_ / "staged")) << "pkexec was run";
  EXPECT_TRUE(strays(tmp_ / "runtime", {}).empty());
}

TEST_F(AdminInstallUnderQuit, AQuitWaitsForTheHelperThatRunsAsRoot) {
  start(testing_support::waiting_pkexec(tmp_.path(), true));
  auto dir = staged();
  ASSERT_TRUE(dir);
  stop_.request_stop();
  EXPECT_NE(result_.wait_for(0s), std::future_status::ready) << "the install was given up while it ran";
  write_file(tmp_ / "go", "");
  ASSERT_TRUE(ended());
  // The exit status is examined before the signal flag, so a helper that finished with 0 counts as
  // installed even if the SIGTERM was delivered to it.
  EXPECT_TRUE(result_.get().ok()) << "its outcome is reported";
  EXPECT_EQ(read_file(tmp_ / "archive"), as_text(archive_)) << "the staged files stayed while it ran";
  EXPECT_FALSE(fs::exists(*dir));
}

// Calls run_install_helper directly, past helper_main's checks for root and PKEXEC_UID, with the
// test's own uid as the requesting user. The members are public because the lambdas in the case
// table reach them through an InstallHelper reference, which protected access would not allow from
// a derived test.
class InstallHelper : public ::testing::Test {
 public:
  // One key pair serves the whole suite; each test signs with it and configures its public half.
  static void SetUpTestSuite() { key_ = new MinisignKey(); }
  static void TearDownTestSuite() { delete key_; }
  // Also called by hand inside tests to bring the bundle back to 1.4.0 and the handed files back
  // to a valid pair, at the same paths in the same temporary directory.
  void SetUp() override {
    make_installed_bundle(tmp_ / "PELORINE");
    config_.install_path = tmp_ / "PELORINE/bin/pelorine-desktop";
    config_.pubkey = key_->pubkey_setting();
    fs::create_directory(tmp_ / "handed");
    archive_ = tmp_ / "handed/update.tar.gz";
    signature_ = tmp_ / "handed/update.tar.gz.sig";
    Bytes a = bundle_archive("1.5.0");
    write_file(archive_, as_text(a));
    write_file(signature_, key_->sign(a));
  }
  int run(const fs::path& archive, const fs::path& signature, const std::string& version = "1.5.0") {
    return privileged::run_install_helper({archive.string(), signature.string(), version}, ::getuid(), config_);
  }
  // The text keeps the file's final newline, so expected values are written as "1.5.0\n".
  std::string installed_version() { return read_file(tmp_ / "PELORINE/version"); }

  static MinisignKey* key_;
  TempDir tmp_;
  privileged::HelperConfig config_;
  fs::path archive_, signature_;
};
MinisignKey* InstallHelper::key_ = nullptr;

TEST_F(InstallHelper, InstallsAVerifiedArchive) {
  EXPECT_EQ(run(archive_, signature_), 0);
  EXPECT_EQ(installed_version(), "1.5.0\n");
}

TEST_F(InstallHelper, RefusesFilesItCannotTrust) {
  // The paths are fixed when the table is built, while arrange runs later, after SetUp has written
  // fresh files at those same paths.
  struct Case {
    const char* name;
    std::function<void(InstallHelper&)> arrange;
    fs::path archive, signature;
    std::string version = "1.5.0";
  };
  // Points at the valid, correctly signed archive, so only the refusal to open a link can stop
  // that case. It lies in the handed folder and is cleared away with it.
  const fs::path link = tmp_ / "handed/link.tar.gz";
  // Each case spoils one thing and leaves the rest valid. The two chown cases need a process that
  // may give files away. In the last, 1.6.0 is newer than 1.4.0 and the signature holds, so the
  // refusal must come from install_bundle, whose archive carries 1.5.0.
  const Case cases[] = {
      {"archive changed after the user-side check",
       [](InstallHelper& t) { write_file(t.archive_, as_text(bundle_archive("1.5.0", "#!/bin/sh\necho evil\n"))); },
       archive_, signature_},
      {"archive of another user", [](InstallHelper& t) { ASSERT_EQ(::chown(t.archive_.c_str(), 4242, 4242), 0); },
       archive_, signature_},
      {"signature of another user", [](InstallHelper& t) { ASSERT_EQ(::chown(t.signature_.c_str(), 4242, 4242), 0); },
       archive_, signature_},
      {"archive reached through a link", [&](InstallHelper& t) { fs::create_symlink(t.archive_, link); }, link,
       signature_},
      {"a directory", [](InstallHelper&) {}, tmp_ / "handed", signature_},
      {"missing file", [](InstallHelper&) {}, tmp_ / "handed/none", signature_},
      {"version not offered", [](InstallHelper&) {}, archive_, signature_, "1.6.0"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange(*this);
    EXPECT_NE(run(c.archive, c.signature, c.version), 0) << c.name;
    EXPECT_EQ(installed_version(), "1.4.0\n") << c.name;
    // Both trees go, so that no case inherits a changed owner, a link or altered bytes from the
    // one before.
    fs::remove_all(tmp_ / "PELORINE");
    fs::remove_all(tmp_ / "handed");
  }
  SetUp();
  // Two operands instead of three: refused on the count, before either file is opened.
  EXPECT_NE(privileged::run_install_helper({archive_.string(), signature_.string()}, ::getuid(), config_), 0);
  config_.pubkey = "";
  EXPECT_NE(run(archive_, signature_), 0) << "no compiled-in key";
  EXPECT_EQ(installed_version(), "1.4.0\n");
}

// Signed, so only the unpacker stands between them and the installed app.
TEST_F(InstallHelper, RefusesSignedHostileArchivesWithTheBundleIntact) {
  TarGz chained;
  chained.dir("PELORINE").dir("PELORINE/bin").file("PELORINE/bin/pelorine-desktop", "new", 0755);
  chained.file("PELORINE/version", "1.5.0\n").dir("PELORINE/x").symlink("PELORINE/x/up", "..");
  // Read as plain text, x/up/.. is PELORINE/x, inside the bundle. Followed on disk, x/up leads to
  // PELORINE and the .. after it to the folder above, so a check of the text alone would miss the
  // escape.
  chained.symlink("PELORINE/esc", "x/up/..");
  const std::pair<const char*, Bytes> cases[] = {
      {"link through another link", chained.finish()},
      {"corrupt gzip stream", testing_support::corrupt_gzip()},
      {"gzip stream cut in its trailer", testing_support::truncated_gzip()},
  };
  const auto before = snapshot(tmp_ / "PELORINE");
  for (const auto& [name, archive] : cases) {
    write_file(archive_, as_text(archive));
    // Each archive is signed as it stands, so the signature check passes and the refusal comes
    // from unpacking.
    write_file(signature_, key_->sign(archive));
    EXPECT_NE(run(archive_, signature_), 0) << name;
    EXPECT_EQ(snapshot(tmp_ / "PELORINE"), before) << name;
    // The work folder of the failed install must be gone as well, not just the bundle left
    // unchanged.
    EXPECT_TRUE(strays(tmp_.path(), {"PELORINE", "handed"}).empty()) << name;
  }
}

// The administrator may run the helper under a umask that lets the group
// write (002) or anyone (000): folders the archive does not list are 0755
// all the same, and the unpacked tree passes the mode check.
TEST_F(InstallHelper, InstallsAFilesOnlyArchiveWhateverTheUmask) {
  // A folder created with mode 0777 would come out as 0775 under 002 and as 0777 under 000, both
  // different from the 0755 expected below.
  for (mode_t mask : {mode_t{002}, mode_t{000}}) {
    const Bytes a = testing_support::files_only_archive("1.5.0");
    write_file(archive_, as_text(a));
    write_file(signature_, key_->sign(a));
    ::testing::internal::CaptureStderr();
    int status = 0;
    {
      testing_support::ScopedUmask umask(mask);
      status = run(archive_, signature_);
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, 0) << "umask " << mask << ": " << said;
    EXPECT_EQ(installed_version(), "1.5.0\n");
    // The empty name stands for the bundle's own folder.
    for (const char* folder : {"", "bin", "share", "share/doc"}) {
      struct stat st {};
      ASSERT_EQ(::lstat((tmp_ / "PELORINE" / folder).c_str(), &st), 0) << folder;
      // The mask 07777 keeps the set-id and sticky bits in the comparison, so a stray one fails it
      // too.
      EXPECT_EQ(st.st_mode & 07777, 0755u) << "umask " << mask << ": " << folder;
    }
    fs::remove_all(tmp_ / "PELORINE");
    fs::remove_all(tmp_ / "handed");
    // Back to 1.4.0 for the second umask; against the 1.5.0 just installed, the same version would
    // be refused as not newer.
    SetUp();
  }
}

// A signed archive can still carry any name: the helper's refusal shows it
// on the administrator's terminal as one line, its controls escaped.
TEST_F(InstallHelper, ShowsARefusedNameWithItsControlCharactersEscaped) {
  TarGz t;
  t.dir("PELORINE").dir("PELORINE/bin").file("PELORINE/bin/pelorine-desktop", "new", 0755);
  t.file("PELORINE/version", "1.5.0\n").dir("PELORINE/share");
  // A FIFO is an entry type the unpacker refuses, and the refusal quotes its name. Printed raw,
  // the newline would let the rest pass for a separate log line, and the escape sequence would act
  // on the terminal.
  t.fifo("PELORINE/share/p\n\x1b[2J{\"event\":\"update_install_ready\"}");
  const Bytes a = t.finish();
  write_file(archive_, as_text(a));
  write_file(signature_, key_->sign(a));
  const auto before = snapshot(tmp_ / "PELORINE");
  ::testing::internal::CaptureStderr();
  const int status = run(archive_, signature_);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(status, 0);
  // The newline becomes the four characters \x0a and the escape byte \x1b, while the quotes and
  // braces stay as they are.
  EXPECT_EQ(said,
            "pelorine-desktop: update not installed: cannot unpack the update: unsupported entry type in the "
            "archive: PELORINE/share/p\\x0a\\x1b[2J{\"event\":\"update_install_ready\"}\n");
  EXPECT_EQ(snapshot(tmp_ / "PELORINE"), before);
}

TEST_F(InstallHelper, RefusesAVersionThatIsNotNewerThanTheInstalledOne) {
  const auto before = snapshot(tmp_ / "PELORINE");
  // Equal, lower, and a pre-release, which semantic versioning orders before its release:
  // 1.4.0-rc.1 comes before 1.4.0. Each archive is signed and carries the version passed, so the
  // comparison alone refuses it.
  for (const std::string version : {"1.4.0", "1.3.0", "1.4.0-rc.1"}) {
    Bytes a = bundle_archive(version);
    write_file(archive_, as_text(a));
    write_file(signature_, key_->sign(a));
    EXPECT_NE(run(archive_, signature_, version), 0) << version;
    EXPECT_EQ(snapshot(tmp_ / "PELORINE"), before) << version;
  }
  SetUp();
  // Without the version file there is nothing to compare with, and the helper refuses rather than
  // treating any version as newer.
  fs::remove(tmp_ / "PELORINE/version");
  EXPECT_NE(run(archive_, signature_), 0) << "no installed version to compare with";
  EXPECT_EQ(read_file(tmp_ / "PELORINE/bin/pelorine-desktop"), "#!/bin/sh\necho old\n");
}

// Bundles moved aside by installs that stopped after their second rename
// (or before their first) go once the app at the install path is whole.
TEST_F(InstallHelper, RemovesBundlesMovedAsideBesideAWholeOne) {
  // One folder holds a complete older bundle and the other is empty. The app is in place, so
  // neither is put back and both are removed.
  make_installed_bundle(tmp_ / ".pelorine-previous-Full01", "1.3.0");
  fs::create_directory(tmp_ / ".pelorine-previous-Empty1");
  EXPECT_EQ(run(archive_, signature_), 0);
  EXPECT_EQ(installed_version(), "1.5.0\n");
  EXPECT_TRUE(strays(tmp_.path(), {"PELORINE", "handed"}).empty());
}

TEST_F(InstallHelper, PutsBackTheAppAnInstallStoppedBetweenItsRenamesMovedAside) {
  const fs::path bundle = tmp_ / "PELORINE";
  const auto before = snapshot(bundle);
  // The state a crash between the renames leaves: the installed app moved
  // aside, the unpacked one in its work folder, nothing at the install path.
  auto ops = updates::install::FsOps::system();
  // A failing exchange makes install_bundle fall back to two separate renames, the only way to
  // reach the gap between them.
  ops.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
  int renames = 0;
  // Copied before the member is replaced; the lambda would otherwise call itself.
  auto real = ops.rename;
  // The first rename really moves the app aside. Every later one fails, including any attempt to
  // move it back, which leaves the state a crash would.
  ops.rename = [&](const fs::path& a, const fs::path& b) { return ++renames >= 2 ? EIO : real(a, b); };
  ASSERT_FALSE(
      updates::install::install_bundle(bundle_archive("1.5.0"), base::parse_semver("1.5.0"), bundle, ops).ok());
  ASSERT_FALSE(fs::exists(bundle));
  auto left = strays(tmp_.path(), {"handed"});
  // Directory order is unspecified; sorted, the "previous" name comes before the "update" one.
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].starts_with(".pelorine-previous-")) << left[0];
  EXPECT_TRUE(left[1].starts_with(".pelorine-update-")) << left[1];

  // Two to choose from: neither is taken.
  make_installed_bundle(tmp_ / ".pelorine-previous-Other1", "1.3.0");
  // With two candidates the helper stops at the restore step, before it reads the handed files,
  // and the install path stays empty.
  EXPECT_NE(run(archive_, signature_), 0);
  EXPECT_FALSE(fs::exists(bundle));
  fs::remove_all(tmp_ / ".pelorine-previous-Other1");

  // A run that installs nothing still puts the app back.
  const std::string good_signature = read_file(signature_);
  // Signed with the right key but over other bytes, so verification fails. The restore comes
  // before it, which is why the app is back although the run ends in failure.
  write_file(signature_, key_->sign(testing_support::to_bytes("something else")));
  EXPECT_NE(run(archive_, signature_), 0);
  EXPECT_EQ(snapshot(bundle), before);

  // The next run removes the stopped work folder and installs.
  write_file(signature_, good_signature);
  // The restored app is 1.4.0, so 1.5.0 counts as newer. This run uses config_'s own file
  // operations, not the failing ones above.
  EXPECT_EQ(run(archive_, signature_), 0);
  EXPECT_EQ(installed_version(), "1.5.0\n");
  EXPECT_TRUE(strays(tmp_.path(), {"PELORINE", "handed"}).empty());
}

}  // namespace
