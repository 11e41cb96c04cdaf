/*
 * Derives the deletion verifier with libsodium's incremental SHA-256 and returns it as hex text.
 */
#include <sodium.h>

#include "base/hex.hpp"
#include "measurement/transport_types.hpp"

std::string measurement::transport::verifier(std::string_view purpose, std::string_view measurement_id,
                                             std::span<const std::uint8_t> secret) {
  // Fed piece by piece, so the secret is never copied into a joined buffer.
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  auto feed = [&state](std::string_view s) {
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  feed(kVerifierLabel);
  feed(purpose);
  feed(":v1:");
  feed(measurement_id);
  feed(":");
  // The secret goes in as raw bytes, not as hex text; a change of form or order would change the
  // digest.
  crypto_hash_sha256_update(&state, secret.data(), secret.size());
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  // The hash state can still hold bytes of the secret in its block buffer.
  sodium_memzero(&state, sizeof state);
  std::string out;
  // 32 digest bytes give 64 hex digits.
  out.reserve(64);
  base::append_hex(out, digest);
  return out;
}
