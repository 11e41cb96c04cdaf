#pragma once
// The folders an update makes: work folders beside the bundle and the
// administrator hand-over in the runtime folder. This process removes its own
// at quit; those a crash or kill left behind go at the next start. Only
// folders with the exact names mkdtemp gives, owned by the effective user
// and held by no running install (flock) are ever removed, and no link is
// followed on the way.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace updates::leftovers {

// Beside the bundle while an update unpacks (and the replaced bundle while
// it is removed).
inline constexpr std::string_view kWorkPrefix = ".pelorine-update-";
// Beside the bundle: the installed bundle moved aside by the two-rename
// install. Removed by the clean-up only once a whole bundle is installed
// again: after a crash between the renames it is the only copy left.
inline constexpr std::string_view kPreviousPrefix = ".pelorine-previous-";
// In the runtime or cache folder: files handed to the administrator helper.
inline constexpr std::string_view kStagingPrefix = "pelorine-update-";

// `prefix` followed by the six characters mkdtemp fills in.
bool is_named(std::string_view name, std::string_view prefix);

// The folders this process made and still owns, and the gate the moves of
// an install pass. One per process; tests make their own.
class Registry {
 public:
  static Registry& process();

  // Held while an install moves bundles, so the quit never removes a folder
  // halfway through a move; none once the quit has begun.
  std::optional<std::unique_lock<std::mutex>> begin_move();

  // At quit: no move starts any more; the installs that still own folders
  // get up to `wait` to end (each removes its own once it has stopped), then
  // every folder still listed is removed.
  void remove_own(std::chrono::milliseconds wait = std::chrono::milliseconds::zero());

 private:
  friend class OwnFolder;
  bool add(const std::filesystem::path& p);
  void forget(const std::filesystem::path& p);

  std::mutex mutex_;
  std::condition_variable forgotten_;
  bool quitting_ = false;
  std::set<std::filesystem::path> own_;
};

// A folder this process made with mkdtemp: locked against other processes'
// clean-up while this lives, listed for the quit, removed (by its name) on
// destruction unless kept.
class OwnFolder {
 public:
  // Fails with an errno value; ECANCELED once the quit has begun (the folder
  // is then removed).
  static base::Result<OwnFolder, int> adopt(const std::filesystem::path& made, Registry& registry);

  OwnFolder(OwnFolder&& other) noexcept;
  OwnFolder& operator=(OwnFolder&&) = delete;
  ~OwnFolder();

  const std::filesystem::path& path() const { return path_; }
  // Leaves whatever the name holds now in place.
  void keep();

 private:
  OwnFolder(std::filesystem::path path, int fd, Registry* registry)
      : path_(std::move(path)), fd_(fd), registry_(registry) {}
  std::filesystem::path path_;
  int fd_ = -1;
  Registry* registry_ = nullptr;
};

// Removes the tree at `path` without following any link in it (a link at
// `path` itself is removed as a link). Errors are ignored.
void remove_tree(const std::filesystem::path& path);

// Removes from `dir` the folders named `prefix` + six characters that the
// effective user owns and no process holds; gives the names removed.
std::vector<std::string> remove_stale(const std::filesystem::path& dir, std::string_view prefix);

// True when the bundle of `install_path` is whole: the program a regular
// executable file (not a link), the version file readable.
bool holds_whole_bundle(const std::filesystem::path& install_path);

// Beside the bundle of `install_path`: the bundles earlier installs moved
// aside, removed as remove_stale does, but only while a whole bundle is
// installed. Gives the names removed.
std::vector<std::string> remove_stale_previous(const std::filesystem::path& install_path);

// At start: the work folders and (as remove_stale_previous) the moved-aside
// bundles beside the bundle of `install_path`, and the staging folders in
// `staging_root` (when known), left by an earlier run.
void remove_stale_at_start(const std::filesystem::path& install_path,
                           const std::optional<std::filesystem::path>& staging_root);

}  // namespace updates::leftovers
