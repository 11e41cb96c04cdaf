#include "base/http/client.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/http/exchange.hpp"
#include "base/url.hpp"

namespace base::http {
namespace {

bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Client::Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new header block (after an interim reply or a redirect).
    ex->retry_after.reset();
    return n;
  }
  if (line != "\r\n" && line != "\n") {
    constexpr std::string_view kRetryAfter = "retry-after:";
    if (!ex->retry_after && line.size() >= kRetryAfter.size() &&
        std::equal(kRetryAfter.begin(), kRetryAfter.end(), line.begin(),
                   [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); })) {
      std::string_view value = line.substr(kRetryAfter.size());
      auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
      while (!value.empty() && blank(value.front())) value.remove_prefix(1);
      while (!value.empty() && blank(value.back())) value.remove_suffix(1);
      ex->retry_after = std::string(value);
    }
    return n;
  }
  // The end of one header block: interim (1xx) and followed redirects go on.
  long code = 0;
  curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return n;
  if (code >= 300 && code < 400 && ex->policy.max_redirects > 0) return n;
  ex->status = code;
  ex->headers_done = true;
  // Without a body to read, the exchange ends here (an endless body cannot hold it).
  return ex->policy.read_body ? n : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Client::Exchange*>(user);
  size_t n = size * count;
  if (!ex->policy.read_body) return 0;
  if (n > ex->policy.body_cap - ex->body.size()) {
    ex->too_large = true;
    return 0;
  }
  ex->body.append(data, n);
  return n;
}

// Whether the URL the exchange is at now may be fetched: plain http only to
// this machine.
bool plain_allowed(Client::Exchange* ex) {
  char* url = nullptr;
  curl_easy_getinfo(ex->easy, CURLINFO_EFFECTIVE_URL, &url);
  auto parsed = url::parse(url == nullptr ? "" : url);
  bool ok = parsed &&
            (parsed->scheme != "http" || (parsed->host_kind == url::HostKind::Domain ? parsed->host == "localhost"
                                          : parsed->host_kind == url::HostKind::Ipv4 ? parsed->host.starts_with("127.")
                                                                                     : parsed->host == "[::1]"));
  if (!ok) ex->plain_refused = true;
  return ok;
}

// Before a name is resolved (so a refused redirect is not even connected to)...
int on_resolver_start(void*, void*, void* user) { return plain_allowed(static_cast<Client::Exchange*>(user)) ? 0 : 1; }

// ...and before each request goes out, the first and every redirect.
int on_prereq(void* user, char*, char*, int, int) {
  return plain_allowed(static_cast<Client::Exchange*>(user)) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

bool is_tls_error(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Client::Exchange::~Exchange() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  // Header lines can carry credentials (an Authorization value): overwritten
  // before the memory goes back. libcurl's own copies are beyond reach.
  for (curl_slist* line = header_list; line != nullptr; line = line->next) {
    if (line->data != nullptr) sodium_memzero(line->data, std::strlen(line->data));
  }
  if (header_list != nullptr) curl_slist_free_all(header_list);
}

std::string_view describe(Error e) {
  switch (e) {
    case Error::Setup:
      return "setup";
    case Error::Scheme:
      return "scheme";
    case Error::Connect:
      return "connect";
    case Error::Tls:
      return "tls";
    case Error::Timeout:
      return "timeout";
    case Error::TooLarge:
      return "too_large";
    case Error::Redirects:
      return "redirects";
    case Error::Cancelled:
      return "cancelled";
  }
  return "unknown";
}

Client::Client(Policy policy, Trust trust) : policy_(std::move(policy)), trust_(std::move(trust)) { global_init(); }

std::unique_ptr<Client::Exchange> Client::prepare(const Request& request) const {
  auto ex = std::make_unique<Exchange>();
  ex->policy = policy_;
  ex->request_body = request.body;
  ex->easy = curl_easy_init();
  if (ex->easy == nullptr) {
    ex->bad_request = true;
    return ex;
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  std::vector<std::string> lines{"Expect:"};
  lines.reserve(request.headers.size() + 1);
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find(':') != std::string::npos || has_line_break(name) || has_line_break(value)) {
      for (auto& line : lines) sodium_memzero(line.data(), line.size());
      ex->bad_request = true;
      return ex;
    }
    std::string line;
    line.reserve(name.size() + 2 + value.size());
    line.append(name).append(": ").append(value);
    lines.push_back(std::move(line));
  }
  bool appended = true;
  for (auto& line : lines) {
    if (appended) {
      curl_slist* next = curl_slist_append(ex->header_list, line.c_str());
      if (next == nullptr) {
        appended = false;
      } else {
        ex->header_list = next;
      }
    }
    // The working copies of the lines go now; only the list keeps them.
    sodium_memzero(line.data(), line.size());
  }
  if (!appended) {
    ex->bad_request = true;
    return ex;
  }

  CURL* h = ex->easy;
  bool ok = true;
  auto set = [&ok](CURLcode c) { ok = ok && c == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, policy_.schemes.c_str()));
  const std::string& redirect_schemes = policy_.redirect_schemes.empty() ? policy_.schemes : policy_.redirect_schemes;
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, redirect_schemes.c_str()));
  // libcurl's default already keeps a custom Authorization header from other hosts; said here so it stays so.
  set(curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L));
  if (policy_.plain_http_loopback_only) {
    set(curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq));
    set(curl_easy_setopt(h, CURLOPT_PREREQDATA, ex.get()));
    set(curl_easy_setopt(h, CURLOPT_RESOLVER_START_FUNCTION, &on_resolver_start));
    set(curl_easy_setopt(h, CURLOPT_RESOLVER_START_DATA, ex.get()));
  }
  set(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(policy_.total_timeout.count())));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  if (trust_.ca_pem) {
    curl_blob blob{const_cast<char*>(trust_.ca_pem->data()), trust_.ca_pem->size(), CURL_BLOB_COPY};
    set(curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob));
  }
  if (policy_.max_redirects > 0) {
    set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, policy_.max_redirects));
  } else {
    set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  }
  if (!policy_.proxy_from_environment) {
    set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"));
  }
  if (policy_.read_body) {
    set(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(policy_.body_cap)));
  }
  if (request.method == "GET") {
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  } else {
    if (request.method == "POST") {
      set(curl_easy_setopt(h, CURLOPT_POST, 1L));
    } else {
      set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
    }
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex->request_body.size())));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, ex->request_body.data()));
  }
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, ex->header_list));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, ex.get()));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, ex.get()));
  if (!ok) ex->bad_request = true;
  return ex;
}

Result<Response, Error> Client::finish(Exchange& ex, int curl_code) {
  auto code = static_cast<CURLcode>(curl_code);
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &status);
    return Response{status, std::move(ex.body), std::move(ex.retry_after)};
  }
  if (ex.plain_refused) return err(Error::Scheme);
  if (ex.too_large || code == CURLE_FILESIZE_EXCEEDED) return err(Error::TooLarge);
  if (code == CURLE_WRITE_ERROR && ex.headers_done && !ex.policy.read_body) {
    return Response{ex.status, {}, std::move(ex.retry_after)};
  }
  if (code == CURLE_OPERATION_TIMEDOUT) return err(Error::Timeout);
  if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    // Either a redirect to a refused scheme or a reply that is not HTTP/1.x.
    long status = 0;
    curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &status);
    return err(status >= 300 && status < 400 ? Error::Scheme : Error::Connect);
  }
  if (code == CURLE_TOO_MANY_REDIRECTS) return err(Error::Redirects);
  if (code == CURLE_URL_MALFORMAT || code == CURLE_BAD_FUNCTION_ARGUMENT) return err(Error::Setup);
  if (is_tls_error(code)) return err(Error::Tls);
  return err(Error::Connect);
}

bool Client::scheme_allowed(std::string_view url) const {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  std::string_view allowed = policy_.schemes;
  while (!allowed.empty()) {
    auto comma = allowed.find(',');
    if (allowed.substr(0, comma) == scheme) return true;
    if (comma == std::string_view::npos) break;
    allowed.remove_prefix(comma + 1);
  }
  return false;
}

Result<Response, Error> Client::perform(const Request& request) const {
  if (!scheme_allowed(request.url)) return err(Error::Scheme);
  auto ex = prepare(request);
  if (ex->bad_request) return err(Error::Setup);
  CURLcode code = curl_easy_perform(ex->easy);
  return finish(*ex, code);
}

namespace {

// Before each step of a transfer: the error that ends the exchange, or how
// long the following wait for the transfer may last (ms).
using NextStep = std::function<Result<int, Error>()>;
// Handed the exchange's wake function before the exchange starts.
using Attach = std::function<void(std::function<void()>)>;

// One exchange on a multi handle of its own, so that a wake from another
// thread ends a wait and `next` is asked again between steps.
Result<Response, Error> perform_on_multi(const Client& client, const Request& request, const Attach& attach,
                                         const NextStep& next) {
  if (!client.scheme_allowed(request.url)) return err(Error::Scheme);
  auto ex = client.prepare(request);
  if (ex->bad_request) return err(Error::Setup);
  struct MultiFree {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), ex->easy) != CURLM_OK) return err(Error::Setup);
  // The wake function outlives the exchange wherever it was handed; it
  // reaches the multi handle only while the exchange runs.
  struct Target {
    std::mutex mutex;
    CURLM* multi = nullptr;
  };
  auto target = std::make_shared<Target>();
  target->multi = multi.get();
  struct Detach {
    std::shared_ptr<Target> target;
    CURL* easy;
    ~Detach() {
      std::lock_guard lock(target->mutex);
      curl_multi_remove_handle(target->multi, easy);
      target->multi = nullptr;
    }
  } detach{target, ex->easy};
  if (attach) {
    attach([target] {
      std::lock_guard lock(target->mutex);
      if (target->multi != nullptr) curl_multi_wakeup(target->multi);
    });
  }

  int running = 1;
  while (true) {
    // Asked after the wake function was handed out, so a wake before this is not lost.
    auto wait_ms = next();
    if (!wait_ms.ok()) return err(wait_ms.error());
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return err(Error::Setup);
    if (running == 0) break;
    if (curl_multi_poll(multi.get(), nullptr, 0, wait_ms.value(), nullptr) != CURLM_OK) return err(Error::Setup);
  }
  int queued = 0;
  CURLcode code = CURLE_RECV_ERROR;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == ex->easy) code = msg->data.result;
  }
  return Client::finish(*ex, code);
}

}  // namespace

Result<Response, Error> Client::perform(const Request& request, std::stop_token stop,
                                        std::chrono::steady_clock::time_point deadline) const {
  using clock = std::chrono::steady_clock;
  // Wakes the exchange's wait on a stop request; it may outlive the exchange,
  // whose wake function then does nothing.
  std::optional<std::stop_callback<std::function<void()>>> wake;
  return perform_on_multi(
      *this, request, [&](std::function<void()> wake_exchange) { wake.emplace(stop, std::move(wake_exchange)); },
      [&]() -> Result<int, Error> {
        if (stop.stop_requested()) return err(Error::Cancelled);
        auto now = clock::now();
        if (now >= deadline) return err(Error::Timeout);
        // Re-checked at least once a second, also without a deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        return static_cast<int>(std::clamp<long long>(left, 1, 1000));
      });
}

Result<Response, Error> Client::perform(const Request& request, const Watch& watch) const {
  const int wait_ms = static_cast<int>(std::clamp<long long>(watch.check_every.count(), 1, 1000));
  return perform_on_multi(*this, request, watch.attach, [&watch, wait_ms]() -> Result<int, Error> {
    if (watch.stopped && watch.stopped()) return err(Error::Cancelled);
    return wait_ms;
  });
}

}  // namespace base::http
