/*
 * Drives install_bundle and check_modes against real folders in a temporary directory, with
 * archives built in memory. The fixture makes an installed bundle there; a test then installs an
 * archive over it and compares the outcome with the disk. Refusals are judged by three things
 * together: the returned error, a snapshot of the bundle taken beforehand, and the absence of
 * stray entries beside it, where the work folders are made. System call failures are simulated by
 * replacing single FsOps members and leaving the rest real. The last tests check the escaping of
 * names and the mode check on their own, without an install.
 */
#include "updates/install.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "support/update_fixture.hpp"

namespace {

namespace install = updates::install;
namespace archive = updates::archive;

namespace fs = std::filesystem;
using testing_support::bundle_archive;
using testing_support::Bytes;
using testing_support::make_installed_bundle;
using testing_support::PaxTar;
using testing_support::read_file;
using testing_support::snapshot;
using testing_support::strays;
using testing_support::TarGz;
using testing_support::TempDir;

// Newer than the 1.4.0 the fixture installs. install_bundle compares for equality with it, so an
// archive must name exactly this version.
const base::SemVer kOffered = base::parse_semver("1.5.0");

// Uses lstat, so a link would report its own mode, not its target's. The 07777 mask keeps the
// set-id and sticky bits, so a comparison with 0755 also proves those are gone. If lstat fails,
// the zeroed struct gives mode 0, which no test expects.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Gives each test its own parent folder holding one installed bundle. tmp_ must stay declared
// before bundle_, because bundle_'s initializer uses it and members are initialized in declaration
// order.
class Install : public ::testing::Test {
 protected:
  void SetUp() override { make_installed_bundle(bundle_); }
  TempDir tmp_;
  fs::path bundle_ = tmp_ / "PELORINE";
};

// After the exchange the work folder's name holds the old bundle, so the empty strays list shows
// that the old tree was removed as well as that the new one arrived.
TEST_F(Install, ReplacesTheBundleWithTheUnpackedRelease) {
  ASSERT_TRUE(install::install_bundle(bundle_archive("1.5.0"), kOffered, bundle_).ok());
  EXPECT_EQ(read_file(bundle_ / "bin/pelorine-desktop"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(read_file(bundle_ / "version"), "1.5.0\n");
  EXPECT_EQ(mode_of(bundle_ / "bin/pelorine-desktop"), 0755u) << "exec bit kept, setuid dropped";
  EXPECT_EQ(mode_of(bundle_ / "share/readme"), 0644u);
  // mkdtemp creates the work folder 0700, and that folder becomes the bundle. Without the chmod
  // before the exchange this would read 0700.
  EXPECT_EQ(mode_of(bundle_), 0755u) << "the folder keeps the installed one's mode";
  EXPECT_TRUE(strays(tmp_.path(), {"PELORINE"}).empty());
}

// EINVAL is one of the two errno values, with ENOSYS, that select the fallback; another error ends
// the install. The old bundle passes through a second temporary name here, and neither name may
// remain.
TEST_F(Install, FallsBackToTwoRenamesWithoutExchange) {
  auto ops = install::FsOps::system();
  int exchanges = 0;
  // The comma operator counts the call and then yields EINVAL as the result.
  ops.exchange = [&](const fs::path&, const fs::path&) { return ++exchanges, EINVAL; };
  ASSERT_TRUE(install::install_bundle(bundle_archive("1.5.0"), kOffered, bundle_, ops).ok());
  EXPECT_EQ(exchanges, 1);
  EXPECT_EQ(read_file(bundle_ / "version"), "1.5.0\n");
  EXPECT_TRUE(strays(tmp_.path(), {"PELORINE"}).empty());
}

// Traces the rollback by rename count: 1 moves the bundle aside, 2 fails to move the new tree in,
// 3 moves the old one back. Only call 2 is faked, so the bundle really leaves its place and
// returns.
TEST_F(Install, AFailedSecondRenameMovesTheOldBundleBack) {
  auto before = snapshot(bundle_);
  auto ops = install::FsOps::system();
  ops.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
  int renames = 0;
  auto real = ops.rename;
  ops.rename = [&](const fs::path& a, const fs::path& b) { return ++renames == 2 ? EIO : real(a, b); };
  auto r = install::install_bundle(bundle_archive("1.5.0"), kOffered, bundle_, ops);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().needs_privileges);
  EXPECT_EQ(renames, 3);
  EXPECT_EQ(snapshot(bundle_), before);
  EXPECT_TRUE(strays(tmp_.path(), {"PELORINE"}).empty());
}

// Covers a refusal before anything is created and one after the archive is unpacked. In the second
// case the finished work folder has to be removed on the way out. EPERM must not lead into the
// two-rename fallback, which only EINVAL and ENOSYS do.
TEST_F(Install, PermissionRefusalsAskForAnAdministrator) {
  auto before = snapshot(bundle_);
  auto refuse_dir = install::FsOps::system();
  // Leaves the template unfilled, so no folder exists when the install returns.
  refuse_dir.make_temp_dir = [](std::string&) { return EACCES; };
  auto refuse_exchange = install::FsOps::system();
  refuse_exchange.exchange = [](const fs::path&, const fs::path&) { return EPERM; };
  for (const auto& ops : {refuse_dir, refuse_exchange}) {
    auto r = install::install_bundle(bundle_archive("1.5.0"), kOffered, bundle_, ops);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().needs_privileges) << r.error().message;
    EXPECT_EQ(snapshot(bundle_), before);
    EXPECT_TRUE(strays(tmp_.path(), {"PELORINE"}).empty());
  }
}

TEST_F(Install, RefusesALinkAtTheInstallPath) {
  fs::rename(bundle_, tmp_ / "real");
  // The target is relative and resolves beside the link. install_bundle canonicalizes only the
  // parent path, so its lstat still sees the link itself and refuses before making a work folder.
  fs::create_directory_symlink("real", bundle_);
  auto r = install::install_bundle(bundle_archive("1.5.0"), kOffered, bundle_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(read_file(tmp_ / "real/version"), "1.4.0\n");
  EXPECT_TRUE(strays(tmp_.path(), {"PELORINE", "real"}).empty());
}

TEST_F(Install, RefusesHostileOrWrongArchivesAndLeavesTheBundleAlone) {
  // Lies beside the bundle, inside the folder given to strays, so an entry that reached this path
  // would be noticed.
  const fs::path outside = tmp_ / "outside";
  struct Case {
    const char* name;
    Bytes archive;
    archive::Limits limits;
  };
  // With the default arguments this tree meets check_unpacked for kOffered, so a case built on it
  // is refused for what it adds or changes.
  auto base = [](TarGz& t, const std::string& version = "1.5.0", int mode = 0755) -> TarGz& {
    return t.dir("PELORINE")
        .dir("PELORINE/bin")
        .file("PELORINE/bin/pelorine-desktop", "new", mode)
        .file("PELORINE/version", version + "\n");
  };
  std::vector<Case> cases;
  // Takes the builder as a generic lambda and finishes the archive at once; a case without limits
  // of its own runs with the default ones.
  auto add = [&](const char* name, auto build, archive::Limits limits = {}) {
    TarGz t;
    build(t);
    cases.push_back({name, t.finish(), limits});
  };
  add("dot-dot", [&](TarGz& t) { base(t).file("PELORINE/../outside", "x"); });
  add("dot-dot deeper", [&](TarGz& t) { base(t).file("PELORINE/bin/../../outside", "x"); });
  add("absolute", [&](TarGz& t) { base(t).file(outside.string(), "x"); });
  add("escaping symlink", [&](TarGz& t) { base(t).symlink("PELORINE/bin/up", "../../outside"); });
  add("absolute symlink", [&](TarGz& t) { base(t).symlink("PELORINE/etc", tmp_.path().string()); });
  add("write through symlink",
      [&](TarGz& t) { base(t).symlink("PELORINE/up", "bin").file("PELORINE/up/../../outside", "x"); });
  // Each link alone stays inside; together they reach the folder above.
  add("link through an earlier link",
      [&](TarGz& t) { base(t).dir("PELORINE/x").symlink("PELORINE/x/up", "..").symlink("PELORINE/esc", "x/up/.."); });
  // The same pair in reverse order. When esc arrives, x/up does not exist yet and x/up/.. reads as
  // plain x; only the later link turns it into the folder above.
  add("link through a later link",
      [&](TarGz& t) { base(t).symlink("PELORINE/esc", "x/up/..").dir("PELORINE/x").symlink("PELORINE/x/up", ".."); });
  // Going through d, the second link would land in bin, from where ../.. is the folder above the
  // bundle.
  add("link placed inside a link",
      [&](TarGz& t) { base(t).symlink("PELORINE/d", "bin").symlink("PELORINE/d/up", "../.."); });
  // The text of a relative link counts from where the link sits: ".." in d/up is the bundle, but
  // the same link under the name PELORINE/up points above it.
  add("hard link moves a link up", [&](TarGz& t) {
    base(t).dir("PELORINE/d").symlink("PELORINE/d/up", "..").hardlink("PELORINE/up", "PELORINE/d/up");
  });
  add("escaping hard link", [&](TarGz& t) { base(t).hardlink("PELORINE/h", "OTHER/file"); });
  add("hard link by dot-dot", [&](TarGz& t) { base(t).hardlink("PELORINE/h", "PELORINE/../outside"); });
  add("device", [&](TarGz& t) { base(t).device("PELORINE/null"); });
  add("fifo", [&](TarGz& t) { base(t).fifo("PELORINE/pipe"); });
  add("two top directories", [&](TarGz& t) { base(t).dir("OTHER").file("OTHER/x", "x"); });
  add("top entry is a file", [&](TarGz& t) { t.file("PELORINE", "x"); });
  // Mode 0644 has no owner execute bit, which check_unpacked requires of the program.
  add("no executable", [&](TarGz& t) { base(t, "1.5.0", 0644); });
  // The link leads to a real executable inside the bundle, yet check_unpacked uses lstat and
  // accepts only a regular file at the program's path.
  add("program is a link", [&](TarGz& t) {
    t.dir("PELORINE").dir("PELORINE/bin").file("PELORINE/bin/real", "new", 0755);
    t.symlink("PELORINE/bin/pelorine-desktop", "real").file("PELORINE/version", "1.5.0\n");
  });
  add("no version file",
      [&](TarGz& t) { t.dir("PELORINE").dir("PELORINE/bin").file("PELORINE/bin/pelorine-desktop", "new", 0755); });
  add("older version (replayed archive)", [&](TarGz& t) { base(t, "1.3.0"); });
  // A newer release than the offered one is refused too, since the versions must be equal.
  add("different version", [&](TarGz& t) { base(t, "1.5.1"); });
  // The base tree alone has four entries, one over the limit of 3, while its few bytes stay far
  // below 1 << 20.
  add(
      "too many entries", [&](TarGz& t) { base(t); }, archive::Limits{3, 1 << 20});
  // The 5000-byte file exceeds 4096 while the five entries stay well under 100, so the size alone
  // is at fault.
  add(
      "too many bytes", [&](TarGz& t) { base(t).file("PELORINE/big", std::string(5000, 'x')); },
      archive::Limits{100, 4096});
  // Hard links that carry data of their own: libarchive would write it, and
  // the entry's mode, through the link onto the file it names.
  auto pax_base = [](PaxTar& t) -> PaxTar& {
    return t.dir("PELORINE")
        .dir("PELORINE/bin")
        .file("PELORINE/bin/pelorine-desktop", "new", 0755)
        .file("PELORINE/version", "1.5.0\n")
        .dir("PELORINE/share");
  };
  {
    PaxTar t;
    pax_base(t)
        .file("PELORINE/share/tool", "tool", 0755)
        .hardlink("PELORINE/share/tool-suid", "PELORINE/share/tool", "tool", 06755);
    cases.push_back({"hard link with data, set-id", t.finish(), {}});
  }
  {
    PaxTar t;
    pax_base(t).hardlink("PELORINE/bin/pelorine-desktop-alias", "PELORINE/bin/pelorine-desktop", "new", 0777);
    cases.push_back({"hard link with data onto the program, writable by all", t.finish(), {}});
  }
  cases.push_back({"not an archive", testing_support::to_bytes("not gzip at all"), {}});
  cases.push_back({"corrupt gzip stream", testing_support::corrupt_gzip(), {}});
  cases.push_back({"gzip stream cut in its trailer", testing_support::truncated_gzip(), {}});

  // One snapshot serves the whole loop: the cases share a bundle, and each must leave it unchanged
  // for the next.
  auto before = snapshot(bundle_);
  for (const auto& c : cases) {
    auto r = install::install_bundle(c.archive, kOffered, bundle_, install::FsOps::system(), c.limits);
    ASSERT_FALSE(r.ok()) << c.name;
    // An administrator could not install such an archive either, so no case may ask for one.
    EXPECT_FALSE(r.error().needs_privileges) << c.name;
    EXPECT_EQ(snapshot(bundle_), before) << c.name;
    EXPECT_TRUE(strays(tmp_.path(), {"PELORINE"}).empty()) << c.name;
  }
}

// The archive's modes never reach the disk: only 0755 and 0644, whatever an
// entry asks for; a hard link without data keeps its target's.
TEST_F(Install, UnpackedModesAreTheBundlesOwnNotTheArchives) {
  TarGz t;
  t.dir("PELORINE").dir("PELORINE/bin").file("PELORINE/bin/pelorine-desktop", "new", 0755);
  t.file("PELORINE/version", "1.5.0\n").dir("PELORINE/open", 01777).dir("PELORINE/shared", 02775);
  t.file("PELORINE/open/suid", "x", 06755).file("PELORINE/open/all", "x", 0777).file("PELORINE/open/note", "x", 0666);
  // Shares its target's inode, so it must show the same 0755 as open/suid.
  t.hardlink("PELORINE/open/suid-again", "PELORINE/open/suid");
  ASSERT_TRUE(install::install_bundle(t.finish(), kOffered, bundle_).ok());
  // Entries asking for an execute bit come out 0755 and the 0666 file 0644.
  const std::map<std::string, mode_t> expected = {
      {"open", 0755},     {"shared", 0755},    {"open/suid", 0755},
      {"open/all", 0755}, {"open/note", 0644}, {"open/suid-again", 0755},
  };
  for (const auto& [name, mode] : expected) EXPECT_EQ(mode_of(bundle_ / name), mode) << name;
}

// Folders the archive does not list, or lists only after what they hold,
// are made 0755 like listed ones, whatever the umask of the process.
TEST(InstallUnderUmask, FoldersTheArchiveDoesNotListAre0755) {
  TarGz listed_last;
  listed_last.file("PELORINE/bin/pelorine-desktop", "new", 0755).file("PELORINE/version", "1.5.0\n");
  listed_last.file("PELORINE/share/doc/readme", "hello").dir("PELORINE/share/doc").dir("PELORINE/share");
  listed_last.dir("PELORINE/bin").dir("PELORINE");
  const std::pair<const char*, Bytes> archives[] = {
      {"files only", testing_support::files_only_archive("1.5.0")},
      {"folders listed after their files", listed_last.finish()},
  };
  // A folder created 0777 would end up 0775 under umask 002 and stay 0777 under 000; check_modes
  // refuses both, so the modes have to be set explicitly.
  for (mode_t mask : {mode_t{002}, mode_t{000}}) {
    for (const auto& [name, data] : archives) {
      TempDir tmp;
      const fs::path bundle = tmp / "PELORINE";
      make_installed_bundle(bundle);
      // Set only after the installed bundle is made, so the mask affects the install and not the
      // folder whose mode is carried over.
      testing_support::ScopedUmask umask(mask);
      auto r = install::install_bundle(data, kOffered, bundle);
      ASSERT_TRUE(r.ok()) << name << ", umask " << mask << ": " << r.error().message;
      const std::map<std::string, mode_t> expected = {
          {"bin", 0755},       {"share", 0755},
          {"share/doc", 0755}, {"share/doc/readme", 0644},
          {"version", 0644},   {"bin/pelorine-desktop", 0755},
      };
      for (const auto& [path, mode] : expected) {
        EXPECT_EQ(mode_of(bundle / path), mode) << name << ", umask " << mask << ": " << path;
      }
      EXPECT_EQ(mode_of(bundle), 0755u) << name;
    }
  }
}

// A name from the archive is quoted with its control characters escaped in
// every refusal, so it cannot break a line or drive the terminal it is shown
// on; libarchive's own texts, which quote paths too, as well.
TEST_F(Install, RefusalsShowArchiveNamesEscaped) {
  // Combines a line break, an escape sequence that clears a terminal and text shaped like an event
  // record, so a raw copy in a message would be harmful in several ways.
  const std::string hostile = "p\n\x1b[2J{\"event\":\"update_install_ready\"}";
  const std::string escaped = "p\\x0a\\x1b[2J{\"event\":\"update_install_ready\"}";
  auto base = [](TarGz& t) -> TarGz& {
    return t.dir("PELORINE")
        .dir("PELORINE/bin")
        .file("PELORINE/bin/pelorine-desktop", "new", 0755)
        .file("PELORINE/version", "1.5.0\n")
        .dir("PELORINE/share");
  };
  std::vector<std::pair<const char*, Bytes>> cases;
  auto add = [&](const char* name, auto build) {
    TarGz t;
    build(base(t));
    cases.emplace_back(name, t.finish());
  };
  add("fifo", [&](TarGz& t) { t.fifo("PELORINE/share/" + hostile); });
  add("device", [&](TarGz& t) { t.device("PELORINE/share/" + hostile); });
  add("dot-dot", [&](TarGz& t) { t.file("PELORINE/../" + hostile, "x"); });
  add("escaping symlink", [&](TarGz& t) { t.symlink("PELORINE/share/" + hostile, "../../outside"); });
  add("escaping hard link", [&](TarGz& t) { t.hardlink("PELORINE/share/" + hostile, "OTHER/file"); });
  add("entry under a file",
      [&](TarGz& t) { t.file("PELORINE/share/f", "x").file("PELORINE/share/f/" + hostile, "x"); });
  const auto before = snapshot(bundle_);
  for (const auto& [name, data] : cases) {
    auto r = install::install_bundle(data, kOffered, bundle_);
    ASSERT_FALSE(r.ok()) << name;
    const std::string& message = r.error().message;
    EXPECT_NE(message.find(escaped), std::string::npos) << name << ": " << message;
    // Where char is signed, bytes from 0x80 up are negative; the c >= 0 test keeps them from being
    // counted as control characters.
    EXPECT_EQ(std::count_if(message.begin(), message.end(), [](char c) { return (c >= 0 && c < 0x20) || c == 0x7f; }),
              0)
        << name << ": " << message;
    EXPECT_EQ(snapshot(bundle_), before) << name;
  }

  // The check of the unpacked tree names what it refuses the same way.
  const fs::path tree = tmp_ / "tree";
  // The name holds no slash, so it makes a single folder.
  fs::create_directories(tree / hostile);
  ASSERT_EQ(::chmod(tree.c_str(), 0755), 0);
  // Set by chmod because the umask could strip the group write bit at creation. That bit alone
  // causes the refusal.
  ASSERT_EQ(::chmod((tree / hostile).c_str(), 0775), 0);
  auto r = install::check_modes(tree);
  ASSERT_FALSE(r.ok());
  // The path is given relative to the checked tree, so the message ends in the escaped name
  // without the temporary folder.
  EXPECT_EQ(r.error().message,
            "the archive holds a set-id, sticky, or group- or other-writable entry (mode 0775): " + escaped);
}

// A backslash in a name is doubled, so a literal \x41 cannot be confused with an escaped byte.
// Valid printable UTF-8 passes unchanged, while a sequence cut short, here two bytes of three, is
// escaped byte by byte.
TEST(ArchiveNames, ShownWithControlCharactersEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"share/readme", "share/readme"},
      {"tab\there\r", "tab\\x09here\\x0d"},
      {"del\x7f nul", "del\\x7f nul"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"back\\slash\\x41", "back\\\\slash\\\\x41"},
      {"\u65e5\u672c/\u00e9", "\u65e5\u672c/\u00e9"},
      {"csi \xc2\x9bJ", "csi \\xc2\\x9bJ"},  // a C1 control in UTF-8
      {"raw \x9bJ", "raw \\x9bJ"},           // the same control as a bare byte
      {"cut \xe6\x97", "cut \\xe6\\x97"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(archive::shown(name), expected) << expected;
}

// The last check before the exchange walks the whole tree, never through a
// link, and refuses any set-id, sticky, or group- or other-writable file or
// folder.
TEST(InstallModes, RefusesSetIdStickyAndSharedWritableEntriesAndSkipsLinks) {
  struct Case {
    const char* path;
    bool folder;
    mode_t mode;
    bool refused;
  };
  // Each refused mode adds one forbidden bit, or for 0664, 0646 and 0775 one write bit, to an
  // otherwise accepted mode, so a bit missing from the check fails its own row.
  const Case cases[] = {
      {"a/b/plain", false, 0644, false},     {"a/b/tool", false, 0755, false},   {"a/b/c", true, 0755, false},
      {"a/b/setuid", false, 04755, true},    {"a/b/setgid", false, 02755, true}, {"a/b/group", false, 0664, true},
      {"a/b/others", false, 0646, true},     {"a/b/sticky", true, 01755, true},  {"a/b/shared", true, 0775, true},
      {"a/b/setgid-dir", true, 02755, true},
  };
  // A new tree for each row keeps one refused entry from hiding the result of another.
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path tree = tmp / "tree";
    fs::create_directories(tree / "a/b");
    // Under a umask such as 002 these parents would be created 0775 and refused themselves,
    // spoiling the rows that must pass.
    for (const char* d : {"a", "a/b"}) ::chmod((tree / d).c_str(), 0755);
    // Links are not followed: a link to a folder open to all is fine.
    fs::create_directory(tmp / "outside");
    ::chmod((tmp / "outside").c_str(), 01777);
    // Its target is 01777, so following the link would refuse even the plain rows.
    fs::create_directory_symlink(tmp / "outside", tree / "a/out");
    fs::create_symlink("b", tree / "a/b-link");
    if (c.folder) {
      fs::create_directory(tree / c.path);
    } else {
      testing_support::write_file(tree / c.path, "x");
    }
    // Comes after creation and writing, since the umask limits the mode at creation and a write
    // can clear set-id bits.
    ASSERT_EQ(::chmod((tree / c.path).c_str(), c.mode), 0);
    auto r = install::check_modes(tree);
    EXPECT_EQ(!r.ok(), c.refused) << c.path;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().needs_privileges);
      EXPECT_NE(r.error().message.find(c.path), std::string::npos) << r.error().message;
    }
  }
}

}  // namespace
