/*
 * Keeps a device signing key and the credential id issued for it in a keychain, and tracks the
 * activation that links them. prepare comes first: it loads or creates the key and either finds a
 * stored id or returns the request to send. The caller sends that request and reports the outcome
 * through activation_succeeded or activation_failed, which set the next state; retry then decides
 * whether the request is due again. The failure count shared by these calls limits automatic
 * retries.
 */
#include "presence/credential/credential.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace presence::credential {
namespace {

// Start of the metadata record: these 4 bytes, the 32-byte public key, then an id of 1 to 128
// bytes. That gives the accepted sizes, 4 + 32 + 1 = 37 up to 4 + 32 + 128 = 164.
constexpr std::uint8_t kMagic[4] = {'P', 'P', 'C', '1'};

bool id_byte(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

// Makes sure libsodium is initialised before its first use.
void sodium_ready() {
  // A function-local static is initialised once, even when several threads get here together.
  static const bool ok = sodium_init() >= 0;
  (void)ok;
}

}  // namespace

SigningKey& SigningKey::operator=(const SigningKey& other) {
  if (this != &other) secret_ = other.secret_;
  return *this;
}

// sodium_memzero is not optimised away, as a plain memset on a dying object could be.
SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

std::array<std::uint8_t, SigningKey::kPublicBytes> SigningKey::public_key() const {
  std::array<std::uint8_t, kPublicBytes> pk{};
  // The public key is the second half of secret_, bytes 32 to 63, so nothing is computed here.
  std::copy(secret_.begin() + kSeedBytes, secret_.end(), pk.begin());
  return pk;
}

std::array<std::uint8_t, 64> SigningKey::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

base::Result<SigningKey, CredentialError> signing_key_from_slice(std::span<const std::uint8_t> seed) {
  // crypto_sign_seed_keypair takes no length and reads 32 bytes, so the size must be checked
  // first.
  if (seed.size() != SigningKey::kSeedBytes) return base::err(CredentialError::InvalidData);
  sodium_ready();
  SigningKey key;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  crypto_sign_seed_keypair(pk.data(), key.secret_.data(), seed.data());
  return key;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  // The encoded length includes a terminating NUL: 32 bytes need 45 characters here, and the
  // resize below leaves 44.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

SecretBytes Ed25519KeyGenerator::generate_secret() {
  sodium_ready();
  std::array<std::uint8_t, SigningKey::kSeedBytes> seed{};
  randombytes_buf(seed.data(), seed.size());
  SecretBytes out(seed);
  sodium_memzero(seed.data(), seed.size());
  return out;
}

base::Json CredentialCommand::body() const {
  base::Json body = base::Json::object();
  body["public_key"] = public_key;
  return body;
}

bool valid_credential_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return id_byte(static_cast<std::uint8_t>(c)); });
}

CredentialMachine::CredentialMachine(std::shared_ptr<KeychainStore> store, std::shared_ptr<KeyGenerator> generator)
    : store_(std::move(store)), generator_(std::move(generator)) {}

std::optional<std::string> CredentialMachine::credential_id() const {
  if (auto* active = std::get_if<state::Active>(&state_)) return active->credential_id;
  return std::nullopt;
}

std::optional<CredentialCommand> CredentialMachine::command() const {
  if (!key_) return std::nullopt;
  auto pk = key_->public_key();
  return CredentialCommand{base64(pk)};
}

// Needs both keychain reads before it decides. A key with a matching record becomes Active and
// returns no command; a key alone returns the activation request again; neither creates a key; a
// record alone is InvalidData. Each error returns before the members are assigned, so the machine
// keeps its previous key and state.
base::Result<std::optional<CredentialCommand>, CredentialError> CredentialMachine::prepare() {
  auto seed = store_->get(kDeviceKeyAccount);
  if (!seed.ok()) return base::err(seed.error());
  auto metadata = store_->get(kCredentialMetadataAccount);
  if (!metadata.ok()) return base::err(metadata.error());  // the seed bytes wipe themselves
  const std::optional<SecretBytes>& seed_bytes = seed.value();
  const std::optional<SecretBytes>& meta = metadata.value();

  std::optional<SigningKey> key;
  std::optional<std::string> id;
  if (seed_bytes) {
    auto built = signing_key_from_slice(seed_bytes->view());
    if (!built.ok()) return base::err(CredentialError::InvalidData);
    key.emplace(built.value());
    if (meta) {
      const auto bytes = meta->view();
      const auto pk = key->public_key();
      // The size test must come first, as the comparisons and the tail below read at fixed
      // offsets. Comparing the public key rejects a record written for another key.
      if (bytes.size() < kMetadataMin || bytes.size() > kMetadataMax ||
          !std::equal(bytes.begin(), bytes.begin() + 4, kMagic) ||
          !std::equal(pk.begin(), pk.end(), bytes.begin() + 4)) {
        return base::err(CredentialError::InvalidData);
      }
      std::string_view tail(reinterpret_cast<const char*>(bytes.data()) + 36, bytes.size() - 36);
      if (!valid_credential_id(tail)) return base::err(CredentialError::InvalidData);
      id = std::string(tail);
    }
  } else if (meta) {
    // Metadata without its key is never used, and no key is made for it.
    return base::err(CredentialError::InvalidData);
  } else {
    SecretBytes fresh = generator_->generate_secret();
    auto built = signing_key_from_slice(fresh.view());
    if (!built.ok()) return base::err(CredentialError::InvalidData);
    // The new seed is stored before any request is returned, so the service is not asked to
    // register a key that would be lost on restart.
    if (!store_->put(kDeviceKeyAccount, fresh.view()).ok()) return base::err(CredentialError::KeychainUnavailable);
    key.emplace(built.value());
  }
  key_ = std::move(key);
  failures_ = 0;
  if (id) {
    state_ = state::Active{std::move(*id)};
    return std::optional<CredentialCommand>{};
  }
  state_ = state::ActivationRequired{};
  return command();
}

base::Result<void, CredentialError> CredentialMachine::activation_succeeded(std::string_view credential_id) {
  if (!key_) return base::err(CredentialError::KeychainUnavailable);
  if (!valid_credential_id(credential_id)) {
    state_ = state::Unavailable{};
    return base::err(CredentialError::InvalidData);
  }
  const auto pk = key_->public_key();
  std::vector<std::uint8_t> record;
  // Reserving the full size avoids reallocation, which would leave copies behind that the wipe
  // below does not reach.
  record.reserve(36 + credential_id.size());
  record.insert(record.end(), std::begin(kMagic), std::end(kMagic));
  record.insert(record.end(), pk.begin(), pk.end());
  record.insert(record.end(), credential_id.begin(), credential_id.end());
  SecretBytes wiped(record);
  sodium_memzero(record.data(), record.size());
  if (!store_->put(kCredentialMetadataAccount, wiped.view()).ok()) {
    // The id was issued but could not be kept. key_ stays, so a forced retry sends the same public
    // key.
    state_ = state::Unavailable{};
    return base::err(CredentialError::KeychainUnavailable);
  }
  failures_ = 0;
  state_ = state::Active{std::string(credential_id)};
  return {};
}

void CredentialMachine::activation_failed(const ActivationFailure& failure, Instant now) {
  // Stops at the maximum, since wrapping to 0 would pass the n <= 2 tests again and make the shift
  // by n - 1 invalid.
  if (failures_ != std::numeric_limits<std::uint32_t>::max()) ++failures_;
  const std::uint32_t n = failures_;
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, ActivationFailure::CapacityReached>) {
          state_ = state::CapacityReached{};
        } else if constexpr (std::is_same_v<F, ActivationFailure::NetworkUnavailable>) {
          if (n <= 2) {
            // The first failure waits 1 << 0 = 1 second and the second 1 << 1 = 2 seconds; the
            // third gives up. All failure kinds share the count, so a rate limit after a network
            // failure is already the second.
            state_ = state::WaitingRetry{now.saturating_add(timer::Duration::from_secs(std::uint64_t{1} << (n - 1)))};
          } else {
            state_ = state::Unavailable{};
          }
        } else if constexpr (std::is_same_v<F, ActivationFailure::RateLimited>) {
          if (n <= 2) {
            state_ = state::WaitingRetry{now.saturating_add(f.retry_after)};
          } else {
            state_ = state::Unavailable{};
          }
        } else {
          state_ = state::Unavailable{};
        }
      },
      failure.value);
}

std::optional<CredentialCommand> CredentialMachine::retry(bool forced, Instant now) {
  if (std::holds_alternative<state::Unloaded>(state_) || std::holds_alternative<state::Active>(state_)) {
    return std::nullopt;
  }
  // Applies to forced calls too: force does not shorten a wait. A call exactly at until goes
  // through.
  if (auto* waiting = std::get_if<state::WaitingRetry>(&state_); waiting && now < waiting->until) return std::nullopt;
  const bool gave_up =
      std::holds_alternative<state::CapacityReached>(state_) || std::holds_alternative<state::Unavailable>(state_);
  if (gave_up && !forced) return std::nullopt;
  // A forced attempt gets a fresh set of automatic retries. state_ is left alone until the outcome
  // is reported.
  if (forced) failures_ = 0;
  return command();
}

// Asks for a new id for the same key. After forget there is no key, so the state changes but no
// command is returned.
std::optional<CredentialCommand> CredentialMachine::renew_expired() {
  failures_ = 0;
  state_ = state::ActivationRequired{};
  return command();
}

void CredentialMachine::forget() {
  // Destroying the key wipes it from memory. The keychain is not touched here, so a later prepare
  // goes by what is stored there.
  key_.reset();
  state_ = state::Unloaded{};
  failures_ = 0;
}

}  // namespace presence::credential
