#pragma once
// One presence HTTP exchange as an operation for OperationToken::run: a POST
// driven on a libcurl multi handle on the calling thread, woken by the
// token's cancellation through curl_multi_wakeup.
#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/client.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "presence/operation.hpp"

namespace presence::adapters {

// A failure below the presence protocol. The text is for debugging only:
// nothing displays or logs it.
struct AdapterError {
  std::string text;
};

struct HttpResponse {
  std::uint16_t status = 0;
  // Absent when the header is missing or holds a byte outside tab and 0x20-0x7E.
  std::optional<std::string> retry_after;
  base::Json body;
};

// HTTP's rules for header fields: a name is a token, a value holds no control
// character but tab. Values come from the server (tickets, grants, tokens).
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

// Retry-After as an unsigned decimal count of seconds with an optional
// leading "+"; nullopt for anything else. Too many digits saturate.
std::optional<std::uint64_t> retry_after_seconds(const std::optional<std::string>& value);

// Headers in the order they are sent (after Content-Type).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

class HttpExchange {
 public:
  using Value = base::Result<HttpResponse, AdapterError>;

  // `client` must outlive the exchange. Nothing starts before the first poll.
  HttpExchange(const base::http::Client& client, std::string url, HeaderList headers, std::string body);
  ~HttpExchange();
  HttpExchange(HttpExchange&& other) noexcept;
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;
  HttpExchange& operator=(HttpExchange&&) = delete;

  std::optional<Value> poll(operation::Waker& waker, std::optional<operation::Instant> until);

 private:
  std::optional<Value> start();
  Value finish(CURLcode code);

  const base::http::Client* client_;
  base::http::Request request_;
  std::unique_ptr<base::http::Client::Exchange> exchange_;
  CURLM* multi_ = nullptr;
  bool added_ = false;
};

}  // namespace presence::adapters
