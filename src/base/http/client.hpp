#pragma once
// The one HTTP client of every service client (libcurl underneath). Each use
// states its own policy; what is not in the policy is fixed for all: HTTP/1.1,
// TLS verified against the system's trust store (or a CA handed to the
// constructor, for tests), no Referer, no signals.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace base::http {

struct Policy {
  // Schemes the request (and any redirect) may use: "https", or "http,https".
  std::string schemes = "https";
  // Redirects followed; 0 leaves a 3xx as the answer. A custom Authorization
  // header never follows a redirect to another host, port or scheme.
  long max_redirects = 0;
  // Schemes a redirect may use; empty: the same as `schemes`.
  std::string redirect_schemes;
  // Plain http (the request or a redirect) only to this machine (localhost,
  // 127.x.x.x, [::1]); anything else is refused before the request is sent.
  bool plain_http_loopback_only = false;
  // The whole exchange, connection included.
  std::chrono::milliseconds total_timeout{10'000};
  // false: the status decides once the headers arrive; the body is never read.
  bool read_body = true;
  // Bytes of body kept; a longer body (announced or received) fails.
  std::size_t body_cap = 64 * 1024;
  // true: http_proxy/https_proxy/no_proxy from the environment apply; false: direct.
  bool proxy_from_environment = true;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct Response {
  long status = 0;
  std::string body;  // empty when the policy does not read it
  // The final reply's first Retry-After header, white space around it removed.
  std::optional<std::string> retry_after;
};

enum class Error {
  Setup,      // the client could not be built or configured
  Scheme,     // the URL's (or a redirect's) scheme is not allowed
  Connect,    // name resolution, connection, reset, malformed reply
  Tls,        // handshake or certificate verification failed
  Timeout,    // the total time-out passed
  TooLarge,   // the body went past the cap
  Redirects,  // more redirects than allowed
  Cancelled,  // the caller's stop token ended the exchange
};
std::string_view describe(Error e);

// What may end an exchange early: `stopped` is asked before the exchange
// starts and whenever it wakes, at least every `check_every`. `attach`, when
// set, is handed the exchange's wake function before the exchange starts;
// that function may be called from any thread, also after the exchange has
// ended (it then does nothing).
struct Watch {
  std::function<bool()> stopped;
  std::chrono::milliseconds check_every{20};
  std::function<void(std::function<void()>)> attach;
};

// Trust anchors for TLS: the system store, or PEM certificates (tests).
struct Trust {
  static Trust system() { return Trust{}; }
  static Trust pem(std::string certificates) { return Trust{std::move(certificates)}; }
  std::optional<std::string> ca_pem;
};

class Client {
 public:
  explicit Client(Policy policy, Trust trust = Trust::system());

  const Policy& policy() const { return policy_; }

  // One exchange, blocking the calling thread for at most the time-out.
  Result<Response, Error> perform(const Request& request) const;

  // One exchange that also ends at once when `stop` is requested (Cancelled)
  // or `deadline` passes (Timeout), whichever comes first; the policy's
  // time-out still applies when it is not zero.
  Result<Response, Error> perform(const Request& request, std::stop_token stop,
                                  std::chrono::steady_clock::time_point deadline) const;

  // One exchange that ends (Cancelled) as soon as `watch.stopped` answers
  // true; the policy's time-out still applies.
  Result<Response, Error> perform(const Request& request, const Watch& watch) const;

  // The configured easy handle of an exchange, for callers that drive it on
  // a multi handle of their own. The sink outlives the handle's transfer.
  struct Exchange;
  std::unique_ptr<Exchange> prepare(const Request& request) const;
  // The outcome of a prepared exchange from libcurl's result code.
  static Result<Response, Error> finish(Exchange& exchange, int curl_code);
  // Whether the URL's scheme is one the policy allows (checked before any
  // connection; libcurl checks again, redirects included).
  bool scheme_allowed(std::string_view url) const;

 private:
  Policy policy_;
  Trust trust_;
};

}  // namespace base::http
