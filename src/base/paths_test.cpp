#include "base/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace {

using testing_support::TempDir;

mode_t mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Only an own folder that others can enter is narrowed; its files, a folder
// of another user and whatever a link points to keep their modes.
TEST(RestrictOwnDir, NarrowsOnlyAnOwnWideFolder) {
  TempDir d;
  struct Case {
    mode_t before;
    mode_t after;
  };
  for (const Case c : {Case{0755, 0700}, Case{0750, 0700}, Case{0701, 0700}, Case{0700, 0700}, Case{0500, 0500}}) {
    const auto dir = d / ("own" + std::to_string(c.before));
    std::filesystem::create_directory(dir);
    std::ofstream(dir / "pelorine.sqlite3") << "x";
    ::chmod((dir / "pelorine.sqlite3").c_str(), 0644);
    ::chmod(dir.c_str(), c.before);
    EXPECT_FALSE(base::paths::restrict_own_dir(dir));
    EXPECT_EQ(mode(dir), c.after) << std::oct << c.before;
    EXPECT_EQ(mode(dir / "pelorine.sqlite3"), 0644u);
  }

  // A link to a wide folder: neither is changed.
  std::filesystem::create_directory(d / "target");
  ::chmod((d / "target").c_str(), 0755);
  std::filesystem::create_directory_symlink(d / "target", d / "link");
  EXPECT_TRUE(base::paths::restrict_own_dir(d / "link"));
  EXPECT_EQ(mode(d / "target"), 0755u);

  // Nothing there yet: nothing to do.
  EXPECT_FALSE(base::paths::restrict_own_dir(d / "missing"));

  // Another user's folder (only a privileged test run can make one).
  std::filesystem::create_directory(d / "theirs");
  ::chmod((d / "theirs").c_str(), 0755);
  if (::chown((d / "theirs").c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0) {
    (void)base::paths::restrict_own_dir(d / "theirs");
    EXPECT_EQ(mode(d / "theirs"), 0755u);
  }
}

}  // namespace
