// Reply bodies of the measurement service. The first byte picks the status
// (from the ones the protocol names, and one it does not) and, for uploads,
// how many rows were sent; the rest is the body, read as the registration,
// deletion and upload replies, and by the strict reader underneath them.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "measurement/http_transport.hpp"
#include "measurement/json_io.hpp"

namespace {

using measurement::transport::AckIdentity;

constexpr std::array<std::uint16_t, 8> kStatuses{200, 202, 400, 401, 404, 409, 410, 429};

// The rows an upload sent: the seeds echo these.
const std::array<AckIdentity, 3> kRows{{
    {R"(["m-1","2026-12-14","1.4.0",1])", 1, "e-1"},
    {R"(["m-1","2026-12-15","1.4.0",1])", 2, "e-2"},
    {R"(["m-1","2026-12-16","1.4.0",1])", 3, "e-3"},
}};

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "measurement_replies: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Bits 0-2: status, bit 3: 503 instead, bits 4-5: rows sent (1-3).
  const std::uint16_t status = (data[0] & 8) != 0 ? 503 : kStatuses[data[0] & 7];
  const std::size_t rows = 1 + ((data[0] >> 4) & 3) % 3;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  (void)measurement::transport::read_code_reply(body, false);
  (void)measurement::transport::read_code_reply(body, true);

  auto acked = measurement::transport::parse_upload(status, body, std::span(kRows.data(), rows));
  if (acked) {
    // Positions in batch order, each a row that was sent.
    const auto& p = acked.value();
    for (std::size_t i = 0; i < p.size(); ++i) {
      require(p[i] < rows, "acknowledged a row that was not sent");
      require(i == 0 || p[i - 1] < p[i], "acknowledged rows out of order");
    }
  }

  if (auto r = measurement::json::Reader::parse(body)) {
    require(r->skip() && r->at_end(), "a parsed value cannot be skipped whole");
  }
  return 0;
}
