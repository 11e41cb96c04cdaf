/*
 * Finds a release on the update feed, fetches its signed archive and puts it in place of the
 * installed bundle. Obtaining an updater checks the settings once, so the later steps work with
 * https endpoints and a parsed key. A check yields a pending update, the download turns that into
 * an archive whose signature has verified, and the install takes both. The install does not verify
 * the archive in this process, so it must be given the bytes the download returned. The methods
 * leave the updater unchanged and make a new HTTP client for each check or download.
 */
#include "updates/updater.hpp"

#include <cstdio>

#include "base/url.hpp"
#include "updates/privileged.hpp"
#include "updates/release.hpp"

namespace updates::updater {
namespace {

using base::err;

Error fail(ErrorKind kind, std::string message) { return Error{kind, std::move(message)}; }

// A view without a copy, valid only while the string lives and is not changed.
std::span<const std::uint8_t> as_span(const Bytes& b) {
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

// The search goes on after the inserted text, so a value that itself contains the placeholder is
// not expanded again and the loop ends.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The configured address with this platform's values put in for the
// placeholders, plain or percent-encoded.
std::string feed_url(std::string url, const base::SemVer& current) {
  // With 1.4.0 running, "/{{current_version}}/%7B%7Btarget%7D%7D" becomes "/1.4.0/linux". Names
  // are matched exactly, and a placeholder not listed here stays in the address as it is.
  const std::pair<std::string_view, std::string> values[] = {
      {"current_version", base::to_string(current)},
      {"target", std::string(release::kTarget)},
      {"arch", std::string(release::kArch)},
      {"bundle_type", std::string(release::kBundleType)},
  };
  for (const auto& [name, value] : values) {
    replace_all(url, "{{" + std::string(name) + "}}", value);
    replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  return url;
}

// Shared by the feed and the archive, which differ only in the size allowed: 1 MiB and 256 MiB.
// The scheme rule holds for redirects too, so an https address cannot lead to a plain http one.
base::http::Policy policy(std::size_t body_cap) {
  base::http::Policy p;
  p.schemes = "https";
  p.max_redirects = 5;
  p.body_cap = body_cap;
  p.proxy_from_environment = true;
  // The deadline each call is given bounds the exchange instead.
  p.total_timeout = std::chrono::milliseconds(0);
  return p;
}

}  // namespace

Updater::Updater(std::vector<std::string> endpoints, std::string pubkey_text, minisign::PublicKey key, Environment env)
    : endpoints_(std::move(endpoints)), pubkey_text_(std::move(pubkey_text)), key_(key), env_(std::move(env)) {}

base::Result<Updater, Error> Updater::obtain(const base::Json& plugins, Environment env) {
#if !defined(__x86_64__)
  return err(fail(ErrorKind::Settings, "unsupported architecture: releases exist for x86_64 only"));
#endif
  // The order matters: the entry is looked up only once the map is known to be an object that
  // contains it.
  if (!plugins.is_object() || !plugins.contains("updater") || !plugins["updater"].is_object()) {
    return err(fail(ErrorKind::Settings, "the updater has no settings"));
  }
  const base::Json& settings = plugins["updater"];
  auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty()) {
    return err(fail(ErrorKind::Settings, "the updater has no endpoints"));
  }
  std::vector<std::string> urls;
  // One unusable endpoint fails the whole configuration; it is not skipped in favour of the
  // others.
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return err(fail(ErrorKind::Settings, "an updater endpoint is not a string"));
    // The address is parsed with its placeholders still in it, as they are filled in anew at each
    // check.
    auto parsed = base::url::parse(e.get<std::string>());
    if (!parsed || parsed->scheme != "https") {
      return err(fail(ErrorKind::Settings, "an updater endpoint is not an https URL: " + e.get<std::string>()));
    }
    urls.push_back(e.get<std::string>());
  }
  auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string()) {
    return err(fail(ErrorKind::Settings, "the updater has no public key"));
  }
  auto key = minisign::parse_public_key(pubkey->get<std::string>());
  if (!key) return err(fail(ErrorKind::Settings, "unusable update public key: " + key.error()));
  return Updater(std::move(urls), pubkey->get<std::string>(), *key, std::move(env));
}

// Endpoints are tried in their configured order under one common deadline. The first to answer
// with a 2xx status decides the result, even when its description turns out to be unusable; later
// ones are asked only after a failed request or another status.
base::Result<std::optional<PendingUpdate>, Error> Updater::check(Deadline deadline, std::stop_token stop) const {
  base::http::Client client(policy(kFeedBodyCap), env_.trust);
  // Holds the latest failed request. If no endpoint decides, it takes precedence over the general
  // error: a reset from the first endpoint and a 404 from the second are reported as Request, not
  // as NoReleaseDescription.
  std::optional<Error> transport;
  for (const auto& endpoint : endpoints_) {
    base::http::Request request;
    request.url = feed_url(endpoint, env_.current_version);
    request.headers = {{"Accept", "application/json"}, {"User-Agent", kUserAgent}};
    auto response = client.perform(request, stop, deadline);
    if (!response) {
      transport = fail(ErrorKind::Request,
                       "the update feed request failed: " + std::string(base::http::describe(response.error())));
      // A stop or a spent deadline holds for the remaining endpoints as well, so they are not
      // tried.
      if (response.error() == base::http::Error::Cancelled || response.error() == base::http::Error::Timeout) {
        return err(*transport);
      }
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      std::fprintf(stderr, "update feed %s answered with status %ld\n", request.url.c_str(), response->status);
      continue;
    }
    // Has to come before the parsing, because a 204 has no body and would be reported as not JSON.
    if (response->status == 204) return std::optional<PendingUpdate>{};
    auto description = release::parse(response->body);
    if (!description) {
      const auto& f = description.error();
      ErrorKind kind = f.kind == release::ParseError::NotJson          ? ErrorKind::NotJson
                       : f.kind == release::ParseError::InvalidVersion ? ErrorKind::InvalidVersion
                                                                       : ErrorKind::InvalidDescription;
      return err(fail(kind, f.message));
    }
    // Newer or not, a description without this platform's entry fails.
    bool newer = base::compare_precedence(description->version, env_.current_version) > 0;
    auto entry = release::platform_entry(*description);
    if (!entry) {
      return err(fail(ErrorKind::NoPlatformEntry, "the platform \"" + std::string(release::kTarget) + "-" +
                                                      std::string(release::kArch) +
                                                      "\" was not found in the response `platforms` object"));
    }
    // The same version and older ones end here. By semantic version precedence 1.4.0-rc.1 lies
    // below 1.4.0 and is not offered, while 1.5.0-beta.1 is.
    if (!newer) return std::optional<PendingUpdate>{};
    return std::optional<PendingUpdate>(PendingUpdate{description->version, entry->url, entry->signature});
  }
  if (transport) return err(*transport);
  return err(fail(ErrorKind::NoReleaseDescription, "could not fetch a valid release JSON from the remote"));
}

// Makes a single attempt. Transport failures, a stop, the deadline, a body over the cap and a
// refused status all become Download; the signature kinds are kept for an archive that arrived
// whole.
base::Result<Bytes, Error> Updater::download(const PendingUpdate& update, Deadline deadline,
                                             std::stop_token stop) const {
  base::http::Client client(policy(kDownloadBodyCap), env_.trust);
  base::http::Request request;
  request.url = update.download_url;
  request.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", kUserAgent}};
  auto response = client.perform(request, stop, deadline);
  if (!response) {
    return err(
        fail(ErrorKind::Download, "the download failed: " + std::string(base::http::describe(response.error()))));
  }
  if (response->status < 200 || response->status > 299) {
    return err(fail(ErrorKind::Download, "Download request failed with status: " + std::to_string(response->status)));
  }
  // Moved, not copied, as the body may be up to 256 MiB.
  Bytes body = std::move(response->body);
  // The bytes leave this method only after this check. The kinds tell apart a signature that
  // cannot be decoded, one that is not text and one that does not fit the key or the archive.
  if (auto verified = minisign::verify(key_, as_span(body), update.signature); !verified) {
    const auto& e = verified.error();
    ErrorKind kind = e.kind == minisign::SignatureErrorKind::Base64 ? ErrorKind::SignatureBase64
                     : e.kind == minisign::SignatureErrorKind::Text ? ErrorKind::SignatureText
                                                                    : ErrorKind::Signature;
    return err(fail(kind, e.message));
  }
  return body;
}

base::Result<void, Error> Updater::install(const PendingUpdate& update, const Bytes& archive,
                                           std::stop_token stop) const {
  // Tried first with the user's own rights. What gets replaced is the bundle derived from the
  // program's path, not the program file alone.
  auto installed = install::install_bundle(as_span(archive), update.version, install::bundle_of(env_.install_path),
                                           env_.fs_ops, env_.limits, stop);
  if (installed) return {};
  // Only a lack of permission leads on to the administrator's install. A damaged archive or a
  // wrong version would fail there too, so the user is not asked for a password.
  if (!installed.error().needs_privileges) return err(fail(ErrorKind::Install, installed.error().message));
  // Our own stream, never the diagnostic log.
  std::fprintf(stderr, "app installation needs admin privileges\n");
  std::fflush(stderr);
  // The signature goes along with the archive, and the path is the program's own, since the
  // elevated command starts with it.
  auto elevated = privileged::install_as_admin(as_span(archive), update.signature, update.version, env_.install_path,
                                               env_.pkexec, stop);
  if (!elevated) return err(fail(ErrorKind::Install, elevated.error()));
  return {};
}

}  // namespace updates::updater
