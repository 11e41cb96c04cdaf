#include "updates/privileged.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/update_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace privileged = updates::privileged;
using testing_support::bundle_archive;
using testing_support::Bytes;
using testing_support::make_installed_bundle;
using testing_support::MinisignKey;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A stand-in for pkexec: records its arguments, the staged files and their
// folder's mode, then exits with `status`.
fs::path stand_in(const fs::path& dir, int status) {
  fs::path script = dir / "pkexec";
  write_file(script, "#!/bin/sh\nrec=" + dir.string() +
                         "\nprintf '%s\\n' \"$@\" > \"$rec/args\"\n"
                         "cp \"$3\" \"$rec/archive\"; cp \"$4\" \"$rec/signature\"\n"
                         "stat -c %a \"$(dirname \"$3\")\" > \"$rec/mode\"\n"
                         "exit " + std::to_string(status) + "\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

TEST(InstallAsAdmin, StagesTheVerifiedFilesAndRunsPkexecWithTheHelperArguments) {
  TempDir tmp;
  fs::create_directory(tmp / "runtime");
  ScopedEnv runtime("XDG_RUNTIME_DIR", (tmp / "runtime").string());
  const Bytes archive = bundle_archive("1.5.0");
  const fs::path install_path = "/opt/PELORINE/bin/pelorine-desktop";
  for (int status : {0, 126}) {
    auto r = privileged::install_as_admin(archive, "c2lnbmF0dXJl", shell::parse_semver("1.5.0"), install_path,
                                          stand_in(tmp.path(), status).string());
    EXPECT_EQ(r.ok(), status == 0);
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "Failed to move the new app into place");
    }
    std::string args = read_file(tmp / "args");
    auto staged = args.substr(args.find("--install-update\n") + 17);
    staged = staged.substr(0, staged.find('\n'));
    const fs::path dir = fs::path(staged).parent_path();
    EXPECT_EQ(dir.parent_path(), tmp / "runtime");
    EXPECT_EQ(args, install_path.string() + "\n--install-update\n" + (dir / "update.tar.gz").string() + "\n" +
                        (dir / "update.tar.gz.sig").string() + "\n1.5.0\n");
    EXPECT_EQ(read_file(tmp / "archive"), as_text(archive));
    EXPECT_EQ(read_file(tmp / "signature"), "c2lnbmF0dXJl");
    EXPECT_EQ(read_file(tmp / "mode"), "700\n");
    EXPECT_FALSE(fs::exists(dir)) << "the staged files are removed afterwards";
  }
  // pkexec itself missing
  auto r = privileged::install_as_admin(archive, "x", shell::parse_semver("1.5.0"), install_path,
                                        (tmp / "no-such-pkexec").string());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Failed to move the new app into place"));
}

class InstallHelper : public ::testing::Test {
 public:
  static void SetUpTestSuite() { key_ = new MinisignKey(); }
  static void TearDownTestSuite() { delete key_; }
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
  struct Case {
    const char* name;
    std::function<void(InstallHelper&)> arrange;
    fs::path archive, signature;
    std::string version = "1.5.0";
  };
  const fs::path link = tmp_ / "handed/link.tar.gz";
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
    fs::remove_all(tmp_ / "PELORINE");
    fs::remove_all(tmp_ / "handed");
  }
  SetUp();
  EXPECT_NE(privileged::run_install_helper({archive_.string(), signature_.string()}, ::getuid(), config_), 0);
  config_.pubkey = "";
  EXPECT_NE(run(archive_, signature_), 0) << "no compiled-in key";
  EXPECT_EQ(installed_version(), "1.4.0\n");
}

}  // namespace
