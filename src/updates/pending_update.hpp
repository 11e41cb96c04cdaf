#pragma once
// An offered release, as the feed's check hands it to the download.
#include <string>

#include "base/semver.hpp"

namespace updates::updater {

struct PendingUpdate {
  base::SemVer version;  // the offered release's, not the running one
  std::string download_url;
  std::string signature;
};

}  // namespace updates::updater
