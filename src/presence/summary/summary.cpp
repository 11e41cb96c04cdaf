#include "presence/summary/summary.hpp"

#include "presence/driver/origin.hpp"
#include "shell/json.hpp"
#include "shell/url.hpp"

auto presence::summary::summary_endpoint(std::string_view origin) -> std::optional<std::string> {
  auto url = shell::url::parse(origin);
  if (!url || url->scheme != "https" || url->host.empty() || url->has_credentials()) return std::nullopt;
  url->path = "/v1/presence/summary";
  url->query.reset();
  url->fragment.reset();
  return url->href();
}

auto presence::summary::read_summary(std::string_view body) -> std::optional<bool> {
  auto json = shell::parse_json_unique_keys(body);
  if (!json || !json->is_object()) return std::nullopt;
  auto member = json->find("someone_present");
  if (member == json->end() || !member->is_boolean()) return std::nullopt;
  return member->get<bool>();
}

auto presence::summary::fetch_summary(std::string_view origin, const FetchOptions& options)
    -> shell::Result<bool, SummaryFailure> {
  auto endpoint = summary_endpoint(origin);
  if (!endpoint) return shell::err(SummaryFailure::Endpoint);

  shell::http::Policy policy;
  policy.schemes = "https";
  policy.max_redirects = 0;
  policy.total_timeout = options.timeout;
  policy.proxy_from_environment = true;
  // A fresh client per call: no connection outlives the question.
  shell::http::Client client(policy, options.trust);
  shell::http::Request request;
  request.method = "GET";
  request.url = *endpoint;
  auto reply = client.perform(request);
  if (!reply.ok()) return shell::err(SummaryFailure::Transport);
  if (reply.value().status < 200 || reply.value().status > 299) return shell::err(SummaryFailure::Status);
  auto present = read_summary(reply.value().body);
  if (!present) return shell::err(SummaryFailure::Body);
  return *present;
}

bool presence::summary::presence_summary(const FetchOptions& options) {
  auto origin = driver::configured_origin();
  if (!origin) return false;
  try {
    auto r = fetch_summary(*origin, options);
    return r.ok() && r.value();
  } catch (...) {
    return false;
  }
}
