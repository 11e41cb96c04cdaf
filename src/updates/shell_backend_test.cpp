/*
 * Runs the update backend against a loopback HTTPS server and a bundle in a temporary folder, and
 * checks the stage that each failure is reduced to. The fixture signs a 1.5.0 archive, serves a
 * feed that offers it and builds settings for an installed 1.4.0; a test then alters one reply,
 * limit or path and runs the check and, where an update is offered, the download and install. The
 * signing key is shared by the suite, while the folder, certificate authority and server are new
 * for each test. Tests that stall a reply release the server before they end.
 */
#include "updates/shell_backend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "support/loopback_server.hpp"
#include "support/test_ca.hpp"
#include "support/update_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::LoopbackServer;
using testing_support::MinisignKey;
using testing_support::Reply;
using testing_support::TarGz;
using testing_support::TempDir;
using updates::policy::UpdateFailureStage;
using updates::shell_backend::current_install_path_is_supported;
using Stage = UpdateFailureStage;

TEST(InstallPath, OnlyTheInstalledProgramCounts) {
  TempDir tmp;
  const fs::path program = tmp / "PELORINE/bin/pelorine-desktop";
  fs::create_directories(program.parent_path());
  testing_support::write_file(program, "x");
  fs::create_directories(tmp / "pelorine/bin");
  testing_support::write_file(tmp / "pelorine/bin/pelorine-desktop", "x");
  fs::create_directories(tmp / "copy/bin");
  testing_support::write_file(tmp / "copy/bin/pelorine-desktop", "x");
  fs::create_symlink(program, tmp / "link-to-program");
  fs::create_directories(tmp / "Other/bin");
  // Only the executable is resolved, not the install path. This link resolves to
  // copy/bin/pelorine-desktop, which differs from the Other/bin path it is compared with, so the
  // row expects false although both its arguments are the same.
  fs::create_symlink(tmp / "copy/bin/pelorine-desktop", tmp / "Other/bin/pelorine-desktop");

  struct Case {
    const char* name;
    fs::path install_path;
    std::optional<fs::path> exe;
    bool supported;
  };
  // A path keeps its text as given, so the doubled separators and dots below reach the function.
  // Those are skipped in the comparison, but ".." counts as a component: the parent step row names
  // the same file and is still refused.
  const std::string root = tmp.path().string();
  const Case cases[] = {
      {"exact", program, program, true},
      {"reached through a link", program, tmp / "link-to-program", true},
      {"repeated separators and dots", fs::path(root + "//PELORINE/./bin//pelorine-desktop"), program, true},
      {"a link at the install path pointing elsewhere", tmp / "Other/bin/pelorine-desktop",
       tmp / "Other/bin/pelorine-desktop", false},
      {"other letter case", program, tmp / "pelorine/bin/pelorine-desktop", false},
      {"a copy elsewhere", program, tmp / "copy/bin/pelorine-desktop", false},
      {"a parent step", fs::path(root + "/PELORINE/bin/../bin/pelorine-desktop"), program, false},
      {"unknown executable", program, std::nullopt, false},
      {"vanished executable", program, tmp / "gone", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(current_install_path_is_supported(c.install_path, [&] { return c.exe; }), c.supported) << c.name;
  }
  EXPECT_TRUE(updates::shell_backend::proc_self_exe().has_value());
}

TEST(Deadline, SaturatesInsteadOfOverflowing) {
  auto max = std::chrono::steady_clock::time_point::max();
  // On a clock that counts nanoseconds in 64 bits, this many milliseconds overflows when
  // converted. The result has to stop at the maximum, since a wrapped value could lie in the past
  // and end an exchange at once.
  EXPECT_EQ(updates::shell_backend::deadline_after(std::chrono::milliseconds::max()), max);
  auto soon = updates::shell_backend::deadline_after(30'000ms);
  EXPECT_LT(soon, max);
  // The clock is read again after the deadline was taken, so slightly less than 30 s is left.
  // Comparing with 29 s leaves a second for that delay.
  EXPECT_GT(soon, std::chrono::steady_clock::now() + 29s);
}

// Starts each test from a bundle at 1.4.0 and a feed that works, so that a test states only what
// it changes.
class Backend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new MinisignKey(); }
  static void TearDownTestSuite() { delete key_; }

  // Also called by hand between the rows of a table, so it has to put back everything a row may
  // change: the bundle, the archive and both served replies.
  void SetUp() override {
    testing_support::make_installed_bundle(bundle_);
    archive_ = testing_support::bundle_archive("1.5.0");
    serve_release(archive_, key_->sign(archive_));
  }
  // The feed offers 1.5.0 at /a.tar.gz with this archive and signature.
  void serve_release(const testing_support::Bytes& archive, const std::string& signature) {
    server_.on("/a.tar.gz", Reply::with_status(200, std::string(archive.begin(), archive.end())));
    // The signature goes into the JSON without escaping, which works because it is base64 text.
    // The version is fixed at 1.5.0 whatever the archive holds, and the downgrade row relies on
    // that.
    server_.on("/pilot/latest.json",
               Reply::with_status(200, R"({"version":"1.5.0","platforms":{"linux-x86_64-app":{"url":")" +
                                           server_.url("/a.tar.gz") + R"(","signature":")" + signature + "\"}}}"));
  }
  updates::shell_backend::Settings settings() {
    updates::shell_backend::Settings s;
    base::Json updater = base::Json::object();
    updater["endpoints"] = base::Json::array({server_.url("/pilot/latest.json")});
    updater["pubkey"] = key_->pubkey_setting();
    s.plugins = base::Json{{"updater", updater}};
    s.environment.current_version = base::parse_semver("1.4.0");
    s.environment.install_path = bundle_ / "bin/pelorine-desktop";
    s.environment.trust = base::http::Trust::pem(ca_.cert_pem());
    // The path is captured by value, because the function outlives this local object. Returning
    // the install path itself makes the location check pass unless a test replaces it.
    s.executable = [p = s.environment.install_path] { return std::optional<fs::path>(p); };
    return s;
  }
  // check() then download_and_install(); the stage of the first failure.
  std::optional<Stage> run(updates::shell_backend::Settings s) {
    updates::shell_backend::ShellUpdateBackend backend(std::move(s));
    auto checked = backend.check({});
    if (auto* stage = std::get_if<Stage>(&checked)) return *stage;
    auto* update = std::get_if<updates::updater::PendingUpdate>(&checked);
    // No offered update gives the same nullopt as a finished install, so a test of success must
    // also look at the installed version.
    if (update == nullptr) return std::nullopt;
    return backend.download_and_install(*update, {});
  }
  std::string installed_version() { return testing_support::read_file(bundle_ / "version"); }

  static MinisignKey* key_;
  TempDir tmp_;
  // Members are initialized in the order they are declared: tmp_ has to come before bundle_, and
  // ca_ before the server that takes a certificate from it.
  fs::path bundle_ = tmp_ / "PELORINE";
  testing_support::TestCa ca_;
  LoopbackServer server_{ca_.issue()};
  testing_support::Bytes archive_;
};
MinisignKey* Backend::key_ = nullptr;

TEST_F(Backend, InstallsAnOfferedRelease) {
  EXPECT_EQ(run(settings()), std::nullopt);
  EXPECT_EQ(installed_version(), "1.5.0\n");
}

TEST_F(Backend, ACopyElsewhereFailsBeforeAnyRequest) {
  auto s = settings();
  s.executable = [&] { return std::optional<fs::path>(tmp_ / "elsewhere"); };
  EXPECT_EQ(run(std::move(s)), Stage::InstallLocation);
  // No hits at all shows that the location is judged before the feed is asked, not just before the
  // install.
  EXPECT_EQ(server_.hits(), 0u);
}

TEST_F(Backend, EachFeedFaultEndsAtItsStage) {
  Reply hang = Reply::with_status(204);
  hang.stall = Reply::Stall::BeforeResponse;
  Reply reset;
  reset.reset = true;
  TarGz traversal;
  // The entry name steps out of the bundle's folder. The archive is signed with the right key, so
  // the download accepts it and the refusal has to come from the install.
  traversal.dir("PELORINE").file("PELORINE/../evil", "x");
  const auto traversal_archive = traversal.finish();
  // A genuine signature on an old release: the feed announces 1.5.0 but the archive holds 1.3.0.
  // The signature verifies, so only the comparison with the announced version can stop it.
  const auto older = testing_support::bundle_archive("1.3.0");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Stage stage;
  };
  // Exchanges that break off and bodies that are not JSON end at Check, while a refused status or
  // JSON of the wrong form ends at Metadata. The oversized body is 2 MiB against a feed cap of 1
  // MiB, so it fails as a request before it is parsed.
  const Case cases[] = {
      {"hang", [&] { server_.on("/pilot/latest.json", hang); }, Stage::Check},
      {"reset", [&] { server_.on("/pilot/latest.json", reset); }, Stage::Check},
      {"404", [&] { server_.on("/pilot/latest.json", Reply::with_status(404)); }, Stage::Metadata},
      {"503", [&] { server_.on("/pilot/latest.json", Reply::with_status(503)); }, Stage::Metadata},
      {"oversized", [&] { server_.on("/pilot/latest.json", Reply::with_status(200, std::string(2 << 20, ' '))); },
       Stage::Check},
      {"not JSON", [&] { server_.on("/pilot/latest.json", Reply::with_status(200, "<html>")); }, Stage::Check},
      {"malformed", [&] { server_.on("/pilot/latest.json", Reply::with_status(200, R"({"version":1})")); },
       Stage::Metadata},
      {"download 404", [&] { server_.on("/a.tar.gz", Reply::with_status(404)); }, Stage::Download},
      {"wrong signature", [&] { serve_release(archive_, MinisignKey().sign(archive_)); }, Stage::Signature},
      {"downgrade by replay", [&] { serve_release(older, key_->sign(older)); }, Stage::Install},
      {"traversal archive", [&] { serve_release(traversal_archive, key_->sign(traversal_archive)); }, Stage::Install},
  };
  for (const auto& c : cases) {
    // Undoes the previous row, whose replies would otherwise still be served to this one.
    SetUp();
    c.arrange();
    auto s = settings();
    // Keeps the hang row short; with the default limit it would wait 30 s.
    s.check_limit = 1s;
    EXPECT_EQ(run(std::move(s)), c.stage) << c.name;
    EXPECT_EQ(installed_version(), "1.4.0\n") << c.name;
    EXPECT_FALSE(fs::exists(tmp_ / "evil")) << c.name;
  }
  server_.release();
}

TEST_F(Backend, PermissionRefusalWithADeclinedPromptFailsTheInstall) {
  fs::path pkexec = tmp_ / "pkexec";
  // Stands in for pkexec and exits with 126, the status pkexec gives when the user dismisses the
  // prompt.
  testing_support::write_file(pkexec, "#!/bin/sh\nexit 126\n");
  ::chmod(pkexec.c_str(), 0755);
  auto s = settings();
  s.environment.pkexec = pkexec.string();
  // Refusing the temporary folder makes the install ask for privileges without changing real
  // permissions, which would not hold back a test run as root.
  s.environment.fs_ops.make_temp_dir = [](std::string&) { return EPERM; };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(std::move(s)), Stage::Install);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(installed_version(), "1.4.0\n");
}

TEST_F(Backend, LimitsEndStalledExchangesEvenIfTheAnswerWouldComeLater) {
  Reply late = Reply::with_status(204);
  // The answer would come after 1500 ms, five times the limit, and as a 204 it would mean no
  // update. Getting a stage instead shows that the wait was cut short.
  late.delay = 1500ms;
  server_.on("/pilot/latest.json", late);
  auto s = settings();
  s.check_limit = 300ms;
  updates::shell_backend::ShellUpdateBackend backend(s);
  EXPECT_EQ(std::get<Stage>(backend.check({})), Stage::Check);

  Reply stalled = Reply::with_status(200, "x");
  stalled.stall = Reply::Stall::AfterHeaders;
  server_.on("/a.tar.gz", stalled);
  s.download_limit = 300ms;
  // The first backend holds its own copy of the settings, so the new download limit needs a second
  // one.
  updates::shell_backend::ShellUpdateBackend downloader(s);
  // Built by hand because the feed is still the late one. The signature fits the body, so a
  // failure at Download comes from the limit and not from verification.
  updates::updater::PendingUpdate update{base::parse_semver("1.5.0"), server_.url("/a.tar.gz"), key_->sign("x")};
  EXPECT_EQ(downloader.download_and_install(update, {}), Stage::Download);
  server_.release();
}

TEST_F(Backend, ABundleMovedAwayDuringTheDownloadIsNotInstalled) {
  // The running program as a descriptor: its /proc path follows renames.
  int fd = ::open((bundle_ / "bin/pelorine-desktop").c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Reply held = Reply::with_status(200, std::string(archive_.begin(), archive_.end()));
  held.stall = Reply::Stall::BeforeResponse;
  server_.on("/a.tar.gz", held);
  auto s = settings();
  // Resolving this link gives the file's present path, so after the rename below it leads into
  // Moved, as the link to a running executable would.
  s.executable = [fd] { return std::optional<fs::path>("/proc/self/fd/" + std::to_string(fd)); };
  updates::shell_backend::ShellUpdateBackend backend(s);
  auto checked = backend.check({});
  auto* update = std::get_if<updates::updater::PendingUpdate>(&checked);
  ASSERT_NE(update, nullptr);
  auto result = std::async(std::launch::async, [&] { return backend.download_and_install(*update, {}); });
  // The first hit is the feed and the second the archive, so the rename falls while the download
  // is held.
  ASSERT_TRUE(server_.wait_for_hits(2));
  fs::rename(bundle_, tmp_ / "Moved");
  server_.release();
  // The location passed before the feed was asked, so this stage shows that it is looked at again
  // once the archive has arrived.
  EXPECT_EQ(result.get(), Stage::InstallLocation);
  EXPECT_EQ(testing_support::read_file(tmp_ / "Moved/version"), "1.4.0\n");
  EXPECT_FALSE(fs::exists(bundle_));
  ::close(fd);
}

}  // namespace
