#pragma once
// Whether anybody is focusing with the presence service right now, asked
// outside any session: one anonymous GET, and false for every failure, so
// the page cannot tell nobody from a question that went wrong.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/client.hpp"
#include "base/result.hpp"

namespace presence::summary {

// The summary URL of a presence origin: https only (a loopback host too),
// a host, no user information; the origin's own path, query and fragment
// are dropped.
std::optional<std::string> summary_endpoint(std::string_view origin);

// `{"someone_present": bool}`: a repeated member, another type, a missing
// member or anything but white space after the object is unreadable.
std::optional<bool> read_summary(std::string_view body);

enum class SummaryFailure { Endpoint, Transport, Status, Body };

struct FetchOptions {
  std::chrono::milliseconds timeout{10'000};
  base::http::Trust trust = base::http::Trust::system();
};

base::Result<bool, SummaryFailure> fetch_summary(std::string_view origin, const FetchOptions& options = {});

// The command's answer: the configured origin, read afresh on each call;
// off, or any failure, gives false. Blocks for at most the time-out.
bool presence_summary(const FetchOptions& options = {});

}  // namespace presence::summary
