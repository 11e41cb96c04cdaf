#pragma once
// Where measurement keeps its consent state: one keychain item holding one
// byte string. Only a missing item is "nothing"; every other failure (no
// reachable Secret Service, a locked item, a keyring that does not answer in
// time) is "measurement_protected_store_unavailable". There is no other place
// to keep it, by design.
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/presence/credential/keychain_store.hpp"
#include "base/presence/credential/secret_bytes.hpp"
#include "measurement/error.hpp"

namespace measurement {

inline constexpr std::string_view kProtectedService = "com.pelorine.desktop.measurement";
inline constexpr std::string_view kProtectedAccount = "consent-and-pending-deletions-v1";

class ProtectedStore {
 public:
  virtual ~ProtectedStore() = default;
  virtual Result<std::optional<presence::credential::SecretBytes>> load() = 0;
  // Adds the item or replaces its data.
  virtual Result<void> save(std::span<const std::uint8_t> bytes) = 0;
};

// The item in the keychain (the Secret Service on this platform). One call per
// operation: the Secret Service has no synchronisation attribute, so there is
// nothing to retry without it.
class MacProtectedStore final : public ProtectedStore {
 public:
  // The desktop's Secret Service under the measurement service name.
  MacProtectedStore();
  // Any keychain (tests pass an in-memory one).
  explicit MacProtectedStore(std::shared_ptr<presence::credential::KeychainStore> keychain);

  Result<std::optional<presence::credential::SecretBytes>> load() override;
  Result<void> save(std::span<const std::uint8_t> bytes) override;

 private:
  std::shared_ptr<presence::credential::KeychainStore> keychain_;
};

}  // namespace measurement
