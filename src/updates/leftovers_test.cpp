/*
 * Runs the clean-up on real folders in a temporary directory and judges it by what remains,
 * comparing snapshots taken before and after. Locks are held either by a second descriptor in the
 * test itself or by a forked child that is installing. The children also let the tests end a
 * process in the middle of an install, once through a quit and once through SIGKILL. Some cases
 * give a folder to another user, so the tests need the right to change owners.
 */
#include "updates/leftovers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stop_token>
#include <thread>

#include "support/time_scale.hpp"
#include "support/update_fixture.hpp"
#include "updates/install.hpp"

namespace {

namespace fs = std::filesystem;
namespace install = updates::install;
namespace leftovers = updates::leftovers;
using testing_support::bundle_archive;
using testing_support::make_installed_bundle;
using testing_support::read_file;
using testing_support::snapshot;
using testing_support::strays;
using testing_support::TempDir;
using testing_support::write_file;

TEST(Leftovers, NamesAreTheExactMkdtempForm) {
  EXPECT_TRUE(leftovers::is_named(".pelorine-update-aB3xZ9", leftovers::kWorkPrefix));
  EXPECT_TRUE(leftovers::is_named("pelorine-update-aB3xZ9", leftovers::kStagingPrefix));
  // Each name breaks the form in one way: five characters, seven, a slash, a dot, something before
  // the prefix, another prefix, and the staging prefix without its leading dot.
  for (const char* name :
       {".pelorine-update-aB3xZ", ".pelorine-update-aB3xZ90", ".pelorine-update-aB3x/9", ".pelorine-update-aB3x.9",
        "x.pelorine-update-aB3xZ9", ".pelorine-previous-aB3xZ9", "pelorine-update-aB3xZ9"}) {
    EXPECT_FALSE(leftovers::is_named(name, leftovers::kWorkPrefix)) << name;
  }
}

// Only folders of the exact name, owned by us, not held by a running install,
// and never anything a link points at.
TEST(Leftovers, StaleRemovalTakesOnlyUnheldWorkFoldersOfOurs) {
  TempDir tmp;
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside / "deep");
  write_file(outside / "deep/keep", "x");
  const fs::path dir = tmp / "parent";
  fs::create_directory(dir);

  // The one folder that should go. It holds a link to a folder and a link to a file, both leading
  // to `outside`, so following either during removal would change the snapshot taken below.
  const fs::path stale = dir / ".pelorine-update-abc123";
  fs::create_directories(stale / "bin/sub");
  write_file(stale / "bin/sub/file", "x");
  fs::create_directory_symlink(outside, stale / "bin/link");
  fs::create_symlink(outside / "deep/keep", stale / "file-link");

  fs::create_directories(dir / ".pelorine-previous-abc123/bin");
  write_file(dir / ".pelorine-previous-abc123/bin/pelorine-desktop", "old");
  // From here on each entry fails one condition of remove_stale: "toolong" has seven characters,
  // the next lacks the leading dot, then come a link, a plain file, a folder of another user and a
  // locked one.
  fs::create_directory(dir / ".pelorine-update-toolong");
  fs::create_directory(dir / "pelorine-update-abc123");
  fs::create_directory_symlink(outside, dir / ".pelorine-update-lnk123");
  write_file(dir / ".pelorine-update-file12", "x");
  fs::create_directory(dir / ".pelorine-update-other1");
  ASSERT_EQ(::chown((dir / ".pelorine-update-other1").c_str(), 4242, 4242), 0);
  fs::create_directory(dir / ".pelorine-update-held12");
  // flock belongs to the open file description, not to the process. remove_stale opens the folder
  // again, so its own attempt to lock conflicts with this one although both run in the same
  // process.
  int held = ::open((dir / ".pelorine-update-held12").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  auto before_outside = snapshot(outside);
  EXPECT_EQ(leftovers::remove_stale(dir, leftovers::kWorkPrefix), std::vector<std::string>{".pelorine-update-abc123"});
  ::close(held);
  // symlink_status does not follow links, so a link left under this name would count as still
  // there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
  EXPECT_EQ(snapshot(outside), before_outside);
  EXPECT_TRUE(fs::is_symlink(dir / ".pelorine-update-lnk123"));
  auto left = strays(dir, {});
  // Directory order is not fixed, so the names are sorted before they are compared with the seven
  // expected survivors.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{".pelorine-previous-abc123", ".pelorine-update-file12", ".pelorine-update-held12",
                                      ".pelorine-update-lnk123", ".pelorine-update-other1", ".pelorine-update-toolong",
                                      "pelorine-update-abc123"}));
}

// The quit removes what this process made and stops any install that has not
// begun moving bundles.
TEST(Leftovers, TheQuitRemovesOwnFoldersAndStopsInstalls) {
  TempDir tmp;
  leftovers::Registry registry;
  // mkdtemp writes the chosen characters over the X's in place, so it needs a writable string, and
  // `a` holds the real name afterwards.
  std::string a = (tmp / ".pelorine-update-XXXXXX").string();
  std::string b = (tmp / "pelorine-update-XXXXXX").string();
  ASSERT_NE(::mkdtemp(a.data()), nullptr);
  ASSERT_NE(::mkdtemp(b.data()), nullptr);
  auto own_a = leftovers::OwnFolder::adopt(a, registry);
  auto own_b = leftovers::OwnFolder::adopt(b, registry);
  ASSERT_TRUE(own_a.ok() && own_b.ok());
  fs::create_directories(fs::path(a) / "bin");
  write_file(fs::path(a) / "bin/pelorine-desktop", "new");

  // With the default wait of zero the registry does not wait for own_a and own_b, which are still
  // alive and listed; it deletes both folders itself. Their destructors later find nothing to
  // remove.
  registry.remove_own();
  EXPECT_TRUE(strays(tmp.path(), {}).empty());
  EXPECT_FALSE(registry.begin_move().has_value());

  std::string c = (tmp / ".pelorine-update-XXXXXX").string();
  ASSERT_NE(::mkdtemp(c.data()), nullptr);
  // adopt itself deletes the folder when the registry refuses it, which is why no stray is left
  // below.
  auto late = leftovers::OwnFolder::adopt(c, registry);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), ECANCELED);
  EXPECT_TRUE(strays(tmp.path(), {}).empty());

  make_installed_bundle(tmp / "PELORINE");
  auto before = snapshot(tmp / "PELORINE");
  auto ops = install::FsOps::system();
  // The install is given the registry that has already quit, so it must fail and leave both the
  // bundle and the folder around it as they were.
  ops.registry = &registry;
  EXPECT_FALSE(
      install::install_bundle(bundle_archive("1.5.0"), base::parse_semver("1.5.0"), tmp / "PELORINE", ops).ok());
  EXPECT_EQ(snapshot(tmp / "PELORINE"), before);
  EXPECT_TRUE(strays(tmp.path(), {"PELORINE"}).empty());
}

// A quit while an update unpacks: the unpacking stops at its next entry and
// its folder is gone before the process ends, without waiting for any other
// thread (the program ends at once after the quit).
TEST(Leftovers, AQuitWhileAnUpdateUnpacksLeavesNothing) {
  TempDir tmp;
  const fs::path bundle = tmp / "PELORINE";
  make_installed_bundle(bundle);
  const auto before = snapshot(bundle);
  // Thousands of entries: the unpacking is still under way when the quit comes.
  testing_support::TarGz t;
  t.dir("PELORINE").dir("PELORINE/bin").file("PELORINE/bin/pelorine-desktop", "new", 0755);
  t.file("PELORINE/version", "1.5.0\n").dir("PELORINE/share");
  // 100 folders of 60 files make 6000 small entries, enough to catch the unpacking halfway.
  for (int d = 0; d < 100; ++d) {
    const std::string dir = "PELORINE/share/d" + std::to_string(d);
    t.dir(dir);
    for (int f = 0; f < 60; ++f) t.file(dir + "/f" + std::to_string(f), "x");
  }
  const auto archive = t.finish();

  // The quit runs in a child so that the process can really end with the installing thread still
  // alive; the parent then looks at what is left on disk.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    leftovers::Registry registry;
    auto ops = install::FsOps::system();
    ops.registry = &registry;
    std::stop_source stop;
    // The detached thread uses locals of this block by reference. They stay valid because the
    // block ends in _exit, which runs no destructors.
    std::thread([&] {
      (void)install::install_bundle(archive, base::parse_semver("1.5.0"), bundle, ops, {}, stop.get_token());
    }).detach();
    const bool unpacking = testing_support::eventually(
        [&] {
          for (const auto& e : fs::directory_iterator(tmp.path())) {
            // Once share/d0 exists the unpacking has begun, with 99 more folders of files to come.
            if (leftovers::is_named(e.path().filename().string(), leftovers::kWorkPrefix) &&
                fs::exists(e.path() / "share/d0")) {
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(1));
    // The stop request comes first so that the install can end during the wait. remove_own returns
    // as soon as the install has dropped its folder, and deletes the folder itself only if the
    // time runs out. Exit code 3 reports that unpacking was never seen, so a run that missed the
    // overlap does not pass.
    stop.request_stop();
    registry.remove_own(testing_support::scaled(std::chrono::seconds(30)));
    ::_exit(unpacking ? 0 : 3);
  }
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child runs, so a quit that hangs is killed after the
  // time limit instead of blocking the test.
  if (!testing_support::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                   std::chrono::seconds(120))) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the quit never ended";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(strays(tmp.path(), {"PELORINE"}).empty());
  EXPECT_EQ(snapshot(bundle), before);
}

// A bundle an install moved aside goes, at start and in the administrator's
// helper, only once a whole bundle is installed again, and only when it is
// ours and no running install holds it.
TEST(Leftovers, AMovedAsideBundleGoesOnlyBesideAWholeOne) {
  // Every case starts from a whole 1.5.0 bundle with an older one beside it; `arrange` spoils one
  // thing, and `removed` says whether the older one should then go.
  struct Case {
    const char* what;
    std::function<void(const fs::path& bundle, const fs::path& aside)> arrange;
    bool removed;
  };
  // Set only by the last case, through its capture by reference. The loop closes it after the
  // clean-up, which releases the lock, and resets it to -1.
  int held = -1;
  const Case cases[] = {
      {"whole bundle", [](const fs::path&, const fs::path&) {}, true},
      {"empty aside folder", [](const fs::path&, const fs::path& aside) { fs::remove_all(aside / "bin"); }, true},
      {"no bundle", [](const fs::path& bundle, const fs::path&) { fs::remove_all(bundle); }, false},
      {"program missing", [](const fs::path& bundle, const fs::path&) { fs::remove(bundle / "bin/pelorine-desktop"); },
       false},
      {"program not executable",
       [](const fs::path& bundle, const fs::path&) { ::chmod((bundle / "bin/pelorine-desktop").c_str(), 0644); },
       false},
      {"program a link",
       [](const fs::path& bundle, const fs::path& aside) {
         fs::remove(bundle / "bin/pelorine-desktop");
         // The link leads to a regular executable, so a check that followed it would call the
         // bundle whole, and removing the aside folder would then delete the only real program.
         fs::create_symlink(aside / "bin/pelorine-desktop", bundle / "bin/pelorine-desktop");
       },
       false},
      {"version file missing", [](const fs::path& bundle, const fs::path&) { fs::remove(bundle / "version"); }, false},
      {"version file unreadable",
       [](const fs::path& bundle, const fs::path&) { write_file(bundle / "version", "not a version\n"); }, false},
      {"another user's",
       [](const fs::path&, const fs::path& aside) { ASSERT_EQ(::chown(aside.c_str(), 4242, 4242), 0); }, false},
      {"held by a running install",
       [&](const fs::path&, const fs::path& aside) {
         held = ::open(aside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         ASSERT_EQ(::flock(held, LOCK_EX), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path bundle = tmp / "PELORINE";
    const fs::path aside = tmp / ".pelorine-previous-Prev01";
    make_installed_bundle(bundle, "1.5.0");
    make_installed_bundle(aside);
    c.arrange(bundle, aside);
    // Taken after `arrange`, which may have changed the aside folder itself.
    const auto kept = snapshot(aside);
    // Without a staging root only the folder that holds the bundle is scanned.
    leftovers::remove_stale_at_start(bundle / "bin/pelorine-desktop", std::nullopt);
    if (held >= 0) ::close(held);
    held = -1;
    if (c.removed) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(aside)));
    } else {
      ASSERT_TRUE(fs::exists(aside));
      EXPECT_EQ(snapshot(aside), kept);
    }
  }
}

// A process killed while it installs leaves its work folder; the next start
// removes it, but not while that install still runs.
TEST(Leftovers, AKilledInstallsWorkFolderGoesAtTheNextStart) {
  TempDir tmp;
  const fs::path bundle = tmp / "PELORINE";
  const fs::path install_path = bundle / "bin/pelorine-desktop";
  make_installed_bundle(bundle);
  const fs::path staging = tmp / "runtime";
  // Nobody locks this staging folder, so the first clean-up below may already take it while the
  // child still runs.
  fs::create_directories(staging / "pelorine-update-Stg001");
  write_file(staging / "pelorine-update-Stg001/update.tar.gz", "x");
  const auto before = snapshot(bundle);

  // The child writes one byte when it reaches the exchange, so the parent acts at that point
  // instead of guessing with a sleep.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Unpacked and checked, stopped where the bundles would be exchanged.
    auto ops = install::FsOps::system();
    // Never returns: the child sleeps in pause with its work folder unpacked and locked until it
    // is killed. The return after the loop only gives the lambda its int result.
    ops.exchange = [&](const fs::path&, const fs::path&) {
      char c = 1;
      (void)!::write(ready[1], &c, 1);
      while (true) ::pause();
      return 0;
    };
    (void)install::install_bundle(bundle_archive("1.5.0"), base::parse_semver("1.5.0"), bundle, ops);
    ::_exit(1);
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 120'000), 1) << "the install never reached the exchange";
  ::close(ready[0]);

  // Leaving out the two names the test made itself, the child's work folder must be the only
  // entry.
  auto work = strays(tmp.path(), {"PELORINE", "runtime"});
  ASSERT_EQ(work.size(), 1u);
  EXPECT_TRUE(leftovers::is_named(work[0], leftovers::kWorkPrefix)) << work[0];
  EXPECT_EQ(read_file(tmp / work[0] / "version"), "1.5.0\n");

  // The child is alive and holds the flock, so the name and the owner match but the lock attempt
  // fails and the folder stays.
  leftovers::remove_stale_at_start(install_path, staging);
  EXPECT_TRUE(fs::exists(tmp / work[0])) << "removed while its install still ran";

  ::kill(child, SIGKILL);
  int status = 0;
  // Waiting for the child ensures it has ended, and its lock with it, before the second clean-up
  // tries the same folder.
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  leftovers::remove_stale_at_start(install_path, staging);
  EXPECT_TRUE(strays(tmp.path(), {"PELORINE", "runtime"}).empty());
  EXPECT_TRUE(fs::is_empty(staging));
  // The kill came before the exchange, so the installed bundle must be unchanged.
  EXPECT_EQ(snapshot(bundle), before);
}

}  // namespace
