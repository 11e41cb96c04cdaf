/*
 * Maps the keychain's two operations on the measurement item to load and save, folding each
 * failure the keychain reports into the one unavailable code.
 */
#include "measurement/protected_store.hpp"

#include "base/presence/keychain/secret_service_keychain_store.hpp"

namespace measurement {

MacProtectedStore::MacProtectedStore()
    : keychain_(std::make_shared<presence::keychain::SecretServiceKeychainStore>(std::string(kProtectedService))) {}

MacProtectedStore::MacProtectedStore(std::shared_ptr<presence::credential::KeychainStore> keychain)
    : keychain_(std::move(keychain)) {}

Result<std::optional<presence::credential::SecretBytes>> MacProtectedStore::load() {
  auto r = keychain_->get(kProtectedAccount);
  // Checked before the value is read, so a failed lookup cannot pass for a missing item, which is
  // a success holding nullopt.
  if (!r.ok()) return fail(codes::kProtectedStoreUnavailable);
  return std::move(r).value();
}

Result<void> MacProtectedStore::save(std::span<const std::uint8_t> bytes) {
  if (!keychain_->put(kProtectedAccount, bytes).ok()) return fail(codes::kProtectedStoreUnavailable);
  return {};
}

}  // namespace measurement
