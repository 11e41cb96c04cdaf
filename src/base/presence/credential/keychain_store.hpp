#pragma once
// The keychain as presence (and delete-all) sees it: generic-password items of
// one service, addressed by account name.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/presence/credential/secret_bytes.hpp"
#include "base/result.hpp"

namespace presence::credential {

inline constexpr std::string_view kPresenceKeychainService = "com.pelorine.desktop.presence";
inline constexpr std::string_view kDeviceKeyAccount = "presence-device-ed25519-v1";
inline constexpr std::string_view kCredentialMetadataAccount = "presence-credential-metadata-v1";

enum class CredentialError : std::uint8_t {
  InvalidData = 0,          // stored data or a credential id has the wrong form
  KeychainUnavailable = 1,  // a keychain call failed
};

class KeychainStore {
 public:
  virtual ~KeychainStore() = default;

  // A missing item is nothing, not an error. The bytes are wiped when dropped.
  virtual base::Result<std::optional<SecretBytes>, CredentialError> get(std::string_view account) = 0;
  // Adds the item or replaces its data.
  virtual base::Result<void, CredentialError> put(std::string_view account, std::span<const std::uint8_t> bytes) = 0;
  // Deletes the item; a missing item counts as deleted, so deleting twice succeeds.
  // (`delete` is taken by the language.)
  virtual base::Result<void, CredentialError> remove(std::string_view account) = 0;
};

}  // namespace presence::credential
