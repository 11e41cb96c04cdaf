// minisign signatures and public keys as the update feed and the build carry
// them. The first byte picks what the rest is:
//   0: feed signature (base64) NUL body      1: signature file text NUL body
//   2: public key (base64)                   3: public key file text
// The text forms are base64-encoded here, so that mutations reach the lines
// inside. Signatures are checked against a fixed key whose seeds verify.
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "updates/minisign.hpp"

namespace {

// A throwaway key made for these seeds; its secret half was not kept.
constexpr std::string_view kKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgN0QwQ0FDMTg4RTAwMTFBMwpSV1NqRVFDT0dLd01mUks5UktZeFJXRXljSi"
    "s5NHBML0M2aysvZlA5KytLb0xGNWpUbFRnUE0wMQo=";

const updates::minisign::PublicKey& key() {
  static const updates::minisign::PublicKey k = [] {
    auto parsed = updates::minisign::parse_public_key(kKey);
    if (!parsed) std::abort();
    return parsed.value();
  }();
  return k;
}

std::string base64(std::string_view raw) {
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || sodium_init() < 0) return 0;
  const unsigned mode = data[0] & 3;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  if (mode >= 2) {
    const std::string text = mode == 2 ? std::string(rest) : base64(rest);
    (void)updates::minisign::parse_public_key(text);
    std::string decoded;
    (void)updates::minisign::decode_base64(text, decoded);
    return 0;
  }

  const std::size_t nul = rest.find('\0');
  const std::string_view signature = rest.substr(0, nul);
  const std::string_view body = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  const std::string text = mode == 0 ? std::string(signature) : base64(signature);
  (void)updates::minisign::verify(
      key(), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), text);
  return 0;
}
