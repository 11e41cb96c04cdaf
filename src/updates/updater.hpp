#pragma once
// The application updater: asks the update feed for a release description,
// downloads and verifies the offered archive, and installs it in place of the
// bundle. Obtained from the "updater" plug-in settings of the application
// context; every failure carries the kind the update backend reduces to a
// stage.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/http/client.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/semver.hpp"
#include "updates/install.hpp"
#include "updates/minisign.hpp"
#include "updates/pending_update.hpp"

namespace updates::updater {

inline constexpr const char* kUserAgent = "pelorine-updater/1.4.0";
inline constexpr std::size_t kFeedBodyCap = std::size_t{1} << 20;
inline constexpr std::size_t kDownloadBodyCap = std::size_t{256} << 20;

enum class ErrorKind {
  Settings,              // the updater cannot be obtained from its settings
  Request,               // a failed request or connection (feed)
  NotJson,               // the feed's body is not JSON
  NoReleaseDescription,  // no endpoint gave a release description
  InvalidVersion,        // the description's version is not a semantic version
  InvalidDescription,    // JSON of the wrong form
  NoPlatformEntry,       // no entry for this platform
  Download,              // the download failed (status, transport, size)
  SignatureBase64,       // the signature text is not base64
  SignatureText,         // the decoded signature is not text
  Signature,             // the signature does not verify with the key
  Install,               // the installation failed
};

struct Error {
  ErrorKind kind;
  std::string message;
};

// Archive bytes, kept in the string the HTTP client filled (no second copy of up to 256 MiB).
using Bytes = std::string;
using Deadline = std::chrono::steady_clock::time_point;

// What the updater needs besides its settings.
struct Environment {
  base::SemVer current_version;
  // The installed program; its bundle is what an install replaces.
  std::filesystem::path install_path;
  base::http::Trust trust = base::http::Trust::system();
  std::string pkexec = "pkexec";
  install::FsOps fs_ops = install::FsOps::system();
  archive::Limits limits;
};

class Updater {
 public:
  // `plugins` is the context's plug-in map; its "updater" entry must hold
  // one or more https "endpoints" and a minisign Ed25519 "pubkey".
  static base::Result<Updater, Error> obtain(const base::Json& plugins, Environment env);

  // None when the feed offers nothing newer; the deadline and the stop token
  // end the exchange at once.
  base::Result<std::optional<PendingUpdate>, Error> check(Deadline deadline, std::stop_token stop) const;

  // The whole archive, once its status was accepted and its signature verified.
  base::Result<Bytes, Error> download(const PendingUpdate& update, Deadline deadline, std::stop_token stop) const;

  // Replaces the installed bundle; asks an administrator (pkexec) when the
  // bundle's folder refuses the user.
  // A stop request ends the unpacking (not an administrator's install).
  base::Result<void, Error> install(const PendingUpdate& update, const Bytes& archive, std::stop_token stop = {}) const;

  const std::vector<std::string>& endpoints() const { return endpoints_; }

 private:
  Updater(std::vector<std::string> endpoints, std::string pubkey_text, minisign::PublicKey key, Environment env);

  std::vector<std::string> endpoints_;
  std::string pubkey_text_;
  minisign::PublicKey key_;
  Environment env_;
};

}  // namespace updates::updater
