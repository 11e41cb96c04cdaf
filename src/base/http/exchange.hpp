#pragma once
// A prepared exchange: the libcurl easy handle with everything its transfer
// writes into. For callers that drive transfers on a multi handle.
#include <curl/curl.h>

#include <optional>
#include <string>

#include "base/http/client.hpp"

namespace base::http {

// libcurl's process-wide initialisation, done once.
void global_init();

struct Client::Exchange {
  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange();

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  Policy policy;
  std::string request_body;  // libcurl reads it in place
  long status = 0;
  bool headers_done = false;
  bool too_large = false;
  bool bad_request = false;    // refused while preparing (header injection, no handle)
  bool plain_refused = false;  // plain http to a host that is not this machine
  std::optional<std::string> retry_after;
  std::string body;
};

}  // namespace base::http
