#pragma once
// Keychain items kept by the desktop's Secret Service (GNOME Keyring, KWallet,
// KeePassXC) through libsecret. There is deliberately no other place to keep
// them: when no Secret Service answers, every call fails with
// KeychainUnavailable and nothing is written anywhere else.
#include <string>
#include <string_view>

#include "presence/credential/keychain_store.hpp"

namespace presence::keychain {

class SecretServiceKeychainStore final : public credential::KeychainStore {
 public:
  // `service` names the item family (measurement keeps its own under another
  // service). The Secret Service is reached on the session bus.
  explicit SecretServiceKeychainStore(std::string service = std::string(credential::kPresenceKeychainService));

  shell::Result<std::optional<credential::SecretBytes>, credential::CredentialError> get(
      std::string_view account) override;
  shell::Result<void, credential::CredentialError> put(std::string_view account,
                                                       std::span<const std::uint8_t> bytes) override;
  shell::Result<void, credential::CredentialError> remove(std::string_view account) override;

  const std::string& service() const { return service_; }

 private:
  std::string service_;
};

using MacKeychainStore = SecretServiceKeychainStore;

}  // namespace presence::keychain
