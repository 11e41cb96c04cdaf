// Bodies and the Retry-After header of the presence service's HTTP replies,
// read as the transport reads them: the body parsed once, then every reader
// that a reply to activation, the token, join or transfer recovery meets,
// and the summary's own strict reader.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "presence/adapters/http.hpp"
#include "presence/driver/origin.hpp"
#include "presence/session/session.hpp"
#include "presence/summary/summary.hpp"
#include "presence/token/token.hpp"
#include "presence/transfer/transfer.hpp"

namespace {

constexpr std::string_view kOrigin = "https://presence.example";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)presence::adapters::retry_after_seconds(std::optional<std::string>(text));
  (void)presence::summary::read_summary(text);
  (void)presence::token::token_failure_from_reply(text);

  auto body = base::parse_json(text);
  if (!body) return 0;
  if (auto join = presence::session::read_join_response(*body)) {
    (void)presence::driver::assignment_url_allowed(kOrigin, *join);
  }
  (void)presence::transfer::read_recover_response(*body);
  // A failed token exchange hands the reader the body as compact text again.
  (void)presence::token::token_failure_from_reply(base::to_line(*body));
  return 0;
}
