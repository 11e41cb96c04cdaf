/*
 * Removes two accounts from a shared keychain store one after the other; an error from the first
 * is returned at once and leaves the second untouched, otherwise the second removal's result
 * stands for the whole.
 */
#include "store/credential_delete.hpp"

#include "base/presence/keychain/secret_service_keychain_store.hpp"

namespace store::ipc {

PresenceCredentialDelete::PresenceCredentialDelete(std::shared_ptr<presence::credential::KeychainStore> keychain)
    : keychain_(std::move(keychain)) {}

PresenceCredentialDelete PresenceCredentialDelete::secret_service() {
  return PresenceCredentialDelete(std::make_shared<presence::keychain::SecretServiceKeychainStore>());
}

base::Result<void, presence::credential::CredentialError> PresenceCredentialDelete::delete_items() {
  if (auto r = keychain_->remove(presence::credential::kCredentialMetadataAccount); !r.ok()) return r;
  return keychain_->remove(presence::credential::kDeviceKeyAccount);
}

}  // namespace store::ipc
