// The release archive (gzip-compressed tar) as the updater unpacks it. Each
// input is unpacked into a fresh directory, which is then checked: nothing
// beside it was written, and no symbolic link inside it resolves outside.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "updates/archive.hpp"

namespace fs = std::filesystem;

namespace {

// <tmp>/pelorine-fuzz-archive-<pid>, made once per process and removed when
// it exits; /dev/shm keeps the many small writes off the disk.
struct Scratch {
  fs::path root;
  Scratch() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    root = base / ("pelorine-fuzz-archive-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const fs::path& scratch() {
  static const Scratch s;
  return s.root;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "update_archive: %s\n", why.c_str());
  std::abort();
}

bool inside(const fs::path& p, const fs::path& dir) {
  auto rel = p.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

void check_contained(const fs::path& work, const fs::path& bundle) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(work, ec)) {
    if (e.path() != bundle) fail("written beside the bundle: " + e.path().string());
  }
  if (!fs::exists(bundle, ec)) return;
  const fs::path real_bundle = fs::canonical(bundle, ec);
  if (ec) fail("the bundle directory cannot be resolved");
  for (auto it = fs::recursive_directory_iterator(bundle, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    // A link to a name that does not exist yet still must not lead out.
    fs::path resolved = fs::weakly_canonical(it->path(), ec);
    if (ec) continue;  // a loop of links resolves to nothing at all
    if (!inside(resolved, real_bundle) && resolved != real_bundle) {
      fail("symbolic link leaves the bundle: " + it->path().string() + " -> " + resolved.string());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path work = scratch() / "work";
  const fs::path bundle = work / "bundle";
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(bundle);

  updates::archive::Limits limits;
  limits.max_entries = 64;
  limits.max_bytes = 1 << 20;
  (void)updates::archive::extract_bundle(std::span<const std::uint8_t>(data, size), bundle, limits);

  check_contained(work, bundle);
  fs::remove_all(work, ec);
  return 0;
}
