#pragma once
// The device credential: one Ed25519 key whose 32-byte seed never leaves the
// keychain, and the credential id the service issued for its public key. The
// machine loads or creates both, says when an activation request is due, and
// records each activation's outcome; it does no network I/O.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/presence/credential/keychain_store.hpp"
#include "base/presence/credential/secret_bytes.hpp"
#include "base/result.hpp"
#include "base/timer/clock.hpp"

namespace presence::credential {

using Instant = timer::Duration;

// An Ed25519 signing key (seed and public key), wiped when dropped.
class SigningKey {
 public:
  static constexpr std::size_t kSeedBytes = 32;
  static constexpr std::size_t kPublicBytes = 32;

  SigningKey(const SigningKey& other) : secret_(other.secret_) {}
  SigningKey& operator=(const SigningKey& other);
  ~SigningKey();

  std::array<std::uint8_t, kPublicBytes> public_key() const;
  // The 64-byte detached signature of `message`.
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

 private:
  friend base::Result<SigningKey, CredentialError> signing_key_from_slice(std::span<const std::uint8_t> seed);
  SigningKey() = default;
  std::array<std::uint8_t, 64> secret_{};  // libsodium's form: seed then public key
};

// The RFC 8032 key whose seed is `seed`; InvalidData unless exactly 32 bytes.
base::Result<SigningKey, CredentialError> signing_key_from_slice(std::span<const std::uint8_t> seed);

// Standard base64 with padding.
std::string base64(std::span<const std::uint8_t> bytes);

class KeyGenerator {
 public:
  virtual ~KeyGenerator() = default;
  // 32 bytes: the seed of a new key.
  virtual SecretBytes generate_secret() = 0;
};

// Seeds from the operating system's random source.
class Ed25519KeyGenerator final : public KeyGenerator {
 public:
  SecretBytes generate_secret() override;
};

namespace state {
struct Unloaded {
  bool operator==(const Unloaded&) const = default;
};
struct ActivationRequired {
  bool operator==(const ActivationRequired&) const = default;
};
struct CapacityReached {
  bool operator==(const CapacityReached&) const = default;
};
struct Unavailable {
  bool operator==(const Unavailable&) const = default;
};
struct WaitingRetry {
  Instant until;
  bool operator==(const WaitingRetry&) const = default;
};
struct Active {
  std::string credential_id;
  bool operator==(const Active&) const = default;
};
}  // namespace state

using CredentialState = std::variant<state::Unloaded, state::ActivationRequired, state::CapacityReached,
                                     state::Unavailable, state::WaitingRetry, state::Active>;

struct ActivationFailure {
  struct CapacityReached {};
  struct NetworkUnavailable {};
  struct RateLimited {
    timer::Duration retry_after;
  };
  struct Rejected {};
  std::variant<CapacityReached, NetworkUnavailable, RateLimited, Rejected> value;
};

// The activation request: the device public key.
struct CredentialCommand {
  std::string public_key;  // base64, 44 characters
  // {"public_key": ...}
  base::Json body() const;
  bool operator==(const CredentialCommand&) const = default;
};

// A credential id as the record and the service use it: 1 to 128 bytes of
// [0-9A-Za-z_-].
bool valid_credential_id(std::string_view id);

class CredentialMachine {
 public:
  static constexpr std::size_t kMetadataMin = 37;
  static constexpr std::size_t kMetadataMax = 164;

  CredentialMachine(std::shared_ptr<KeychainStore> store, std::shared_ptr<KeyGenerator> generator);

  base::Result<std::optional<CredentialCommand>, CredentialError> prepare();
  base::Result<void, CredentialError> activation_succeeded(std::string_view credential_id);
  void activation_failed(const ActivationFailure& failure, Instant now);
  std::optional<CredentialCommand> retry(bool forced, Instant now);
  std::optional<CredentialCommand> renew_expired();
  // Drops the key and the state (the identity was reset).
  void forget();

  const CredentialState& state() const { return state_; }
  const std::optional<SigningKey>& signing_key() const { return key_; }
  std::optional<std::string> credential_id() const;
  std::uint32_t failures() const { return failures_; }

 private:
  std::optional<CredentialCommand> command() const;

  std::shared_ptr<KeychainStore> store_;
  std::shared_ptr<KeyGenerator> generator_;
  std::optional<SigningKey> key_;
  CredentialState state_ = state::Unloaded{};
  std::uint32_t failures_ = 0;
};

}  // namespace presence::credential
