#pragma once
// The store's deleter of presence's two keychain items, used by delete-all.
#include <memory>

#include "base/presence/credential/keychain_store.hpp"
#include "base/result.hpp"

namespace store::ipc {

class PresenceCredentialDelete {
 public:
  explicit PresenceCredentialDelete(std::shared_ptr<presence::credential::KeychainStore> keychain);
  // Over the desktop's Secret Service, each call bounded by the keychain's limit.
  static PresenceCredentialDelete secret_service();

  // The credential metadata first; the device key only once the metadata is
  // gone, so that a failure never leaves metadata naming a key that no
  // longer exists. A missing item counts as deleted.
  base::Result<void, presence::credential::CredentialError> delete_items();

 private:
  std::shared_ptr<presence::credential::KeychainStore> keychain_;
};

}  // namespace store::ipc
