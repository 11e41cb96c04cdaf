/*
 * Builds the summary URL from an origin, sends one GET and reads a single boolean from the reply.
 * fetch_summary stops at the first step that fails and names that step in its SummaryFailure;
 * presence_summary then folds those failures, and exceptions thrown by the fetch, into false.
 */
#include "presence/summary/summary.hpp"

#include "base/json.hpp"
#include "base/url.hpp"
#include "presence/driver/origin.hpp"

auto presence::summary::summary_endpoint(std::string_view origin) -> std::optional<std::string> {
  auto url = base::url::parse(origin);
  if (!url || url->scheme != "https" || url->host.empty() || url->has_credentials()) return std::nullopt;
  url->path = "/v1/presence/summary";
  url->query.reset();
  url->fragment.reset();
  return url->href();
}

auto presence::summary::read_summary(std::string_view body) -> std::optional<bool> {
  auto json = base::parse_json_unique_keys(body);
  if (!json || !json->is_object()) return std::nullopt;
  auto member = json->find("someone_present");
  if (member == json->end() || !member->is_boolean()) return std::nullopt;
  return member->get<bool>();
}

auto presence::summary::fetch_summary(std::string_view origin, const FetchOptions& options)
    -> base::Result<bool, SummaryFailure> {
  auto endpoint = summary_endpoint(origin);
  if (!endpoint) return base::err(SummaryFailure::Endpoint);

  base::http::Policy policy;
  policy.schemes = "https";
  // A redirect comes back as a plain 3xx reply and fails the status check below, so no other
  // address gets to answer.
  policy.max_redirects = 0;
  policy.total_timeout = options.timeout;
  policy.proxy_from_environment = true;
  // A fresh client per call: no connection outlives the question.
  base::http::Client client(policy, options.trust);
  base::http::Request request;
  request.method = "GET";
  request.url = *endpoint;
  auto reply = client.perform(request);
  if (!reply.ok()) return base::err(SummaryFailure::Transport);
  // A 204 passes here, but its empty body does not parse, so it ends as Body.
  if (reply.value().status < 200 || reply.value().status > 299) return base::err(SummaryFailure::Status);
  auto present = read_summary(reply.value().body);
  if (!present) return base::err(SummaryFailure::Body);
  return *present;
}

bool presence::summary::presence_summary(const FetchOptions& options) {
  auto origin = driver::configured_origin();
  if (!origin) return false;
  // The caller gets only a bool, so an exception must count as no as well.
  try {
    auto r = fetch_summary(*origin, options);
    return r.ok() && r.value();
  } catch (...) {
    return false;
  }
}
