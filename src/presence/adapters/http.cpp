/*
 * Runs one HTTP POST on a curl multi handle and gives back its status, Retry-After text and JSON
 * body, or an AdapterError. The constructor only gathers the request; the first poll calls start,
 * which checks the headers and the scheme before the request is prepared, and each poll then
 * drives the transfer a little and waits a short while. Once curl reports no running transfer,
 * finish turns the response into an HttpResponse. The helpers check header syntax, read
 * Retry-After and clear secrets from strings.
 */
#include "presence/adapters/http.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include "base/http/exchange.hpp"

namespace presence::adapters {
namespace {

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Clears the whole capacity and not just size(), since bytes of an earlier, longer value can sit
// past the current end.
void wipe(std::string& s) {
  if (s.capacity() > 0) sodium_memzero(s.data(), s.capacity());
  s.clear();
}

}  // namespace

}  // namespace presence::adapters

bool presence::adapters::valid_header_name(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// An empty value passes, and so do bytes from 0x80 up. CR, LF, NUL and DEL do not, so a value
// cannot begin a second header line.
bool presence::adapters::valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

auto presence::adapters::retry_after_seconds(const std::optional<std::string>& value) -> std::optional<std::uint64_t> {
  if (!value) return std::nullopt;
  std::string_view text = *value;
  // One plus sign goes, then only digits may remain: "+30" gives 30, while "+", "++5", "-1" and
  // "30s" give nullopt.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return seconds;
}

namespace presence::adapters {

HttpExchange::HttpExchange(const base::http::Client& client, std::string url, HeaderList headers, std::string body)
    : client_(&client) {
  request_.method = "POST";
  request_.url = std::move(url);
  request_.headers.emplace_back("Content-Type", "application/json");
  for (auto& header : headers) request_.headers.push_back(std::move(header));
  // Moving a short string can leave its characters in the source's inline buffer, so the
  // moved-from values are wiped too.
  for (auto& [name, value] : headers) wipe(value);
  request_.body = std::move(body);
}

HttpExchange::HttpExchange(HttpExchange&& other) noexcept
    : client_(other.client_),
      request_(std::move(other.request_)),
      exchange_(std::move(other.exchange_)),
      multi_(std::exchange(other.multi_, nullptr)),
      added_(std::exchange(other.added_, false)) {}

HttpExchange::~HttpExchange() {
  if (multi_ != nullptr) {
    // curl wants the easy handle taken off the multi handle before the cleanup. exchange_ still
    // holds it here, as members are destroyed after this body. A moved-from object has a null
    // multi_ and skips both calls.
    if (added_) curl_multi_remove_handle(multi_, exchange_->easy);
    curl_multi_cleanup(multi_);
  }
  // Authorization, grants and tickets were copied in here.
  for (auto& [name, value] : request_.headers) wipe(value);
}

std::optional<HttpExchange::Value> HttpExchange::start() {
  for (const auto& [name, value] : request_.headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) return Value(base::err(AdapterError{"invalid header"}));
  }
  if (!client_->scheme_allowed(request_.url)) return Value(base::err(AdapterError{"scheme not allowed"}));
  exchange_ = client_->prepare(request_);
  if (exchange_->bad_request) return Value(base::err(AdapterError{"request not built"}));
  multi_ = curl_multi_init();
  if (multi_ == nullptr || curl_multi_add_handle(multi_, exchange_->easy) != CURLM_OK) {
    return Value(base::err(AdapterError{"multi handle"}));
  }
  added_ = true;
  return std::nullopt;
}

HttpExchange::Value HttpExchange::finish(CURLcode code) {
  auto result = base::http::Client::finish(*exchange_, code);
  if (!result.ok()) return base::err(AdapterError{std::string(base::http::describe(result.error()))});
  auto response = std::move(result).value();
  HttpResponse out;
  out.status = static_cast<std::uint16_t>(std::clamp<long>(response.status, 0, 65535));
  if (response.retry_after && std::all_of(response.retry_after->begin(), response.retry_after->end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u <= 0x7E);
      })) {
    out.retry_after = std::move(response.retry_after);
  }
  auto body = base::parse_json(response.body);
  // This holds for any status: a 503 with an HTML page ends as an AdapterError, so its status
  // never reaches the caller.
  if (!body) return base::err(AdapterError{"reply body is not JSON"});
  out.body = std::move(*body);
  return out;
}

std::optional<HttpExchange::Value> HttpExchange::poll(operation::Waker& waker,
                                                      std::optional<operation::Instant> until) {
  if (multi_ == nullptr) {
    if (auto failed = start()) return failed;
  }
  operation::Waker::Armed armed(waker, [multi = multi_] { curl_multi_wakeup(multi); });
  if (!armed.armed()) return std::nullopt;
  int running = 0;
  if (curl_multi_perform(multi_, &running) != CURLM_OK) return Value(base::err(AdapterError{"multi perform"}));
  if (running == 0) {
    int queued = 0;
    // Stands if curl stops without a done message for this handle, so a missing result counts as a
    // failure.
    CURLcode code = CURLE_RECV_ERROR;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == exchange_->easy) code = msg->data.result;
    }
    return finish(code);
  }
  // A wake-up, socket activity or the deadline ends the wait; the caller re-checks
  // its token and deadline before polling again.
  long long wait_ms = 1000;
  if (until) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now()).count();
    // The cast drops part milliseconds, so one is added: 0.4 ms left gives 0 + 1 = 1 rather than a
    // wait of zero, 250.7 ms gives 251, and a deadline 5 ms gone gives -4, which is clamped to 0.
    wait_ms = std::clamp<long long>(left + 1, 0, 1000);
  }
  if (curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr) != CURLM_OK) {
    return Value(base::err(AdapterError{"multi poll"}));
  }
  return std::nullopt;
}

}  // namespace presence::adapters
