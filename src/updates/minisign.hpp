#pragma once
// minisign public keys and signatures, as the update feed carries them: each
// is standard base64 of the text minisign writes. Verification follows
// minisign: "Ed" signs the body itself, "ED" its BLAKE2b-512 hash; the global
// signature covers the signature and the trusted comment.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace updates::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureErrorKind {
  // The signature text is not standard base64.
  Base64,
  // The decoded signature is not UTF-8 text.
  Text,
  // Anything else: wrong form, other algorithm, other key, bad signature.
  Invalid,
};

struct SignatureError {
  SignatureErrorKind kind = SignatureErrorKind::Invalid;
  std::string message;
};

// Decodes the configured key: base64 of a minisign public key file
// ("untrusted comment: ..." then the base64 "Ed" key line).
base::Result<PublicKey, std::string> parse_public_key(std::string_view base64_text);

// Verifies `body` against `signature_base64` (base64 of a minisign signature
// file). Succeeds only when both the body's and the global signature verify.
base::Result<void, SignatureError> verify(const PublicKey& key, std::span<const std::uint8_t> body,
                                          std::string_view signature_base64);

// Strict standard base64 (padded); false when `text` is anything else.
bool decode_base64(std::string_view text, std::string& out);

}  // namespace updates::minisign
