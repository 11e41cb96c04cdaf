#pragma once
// Keychain items kept by the desktop's Secret Service (GNOME Keyring, KWallet,
// KeePassXC) through libsecret. There is deliberately no other place to keep
// them: when no Secret Service answers, every call fails with
// KeychainUnavailable and nothing is written anywhere else.
#include <chrono>
#include <string>
#include <string_view>

#include "base/presence/credential/keychain_store.hpp"

namespace presence::keychain {

// How long one keychain call may take, from reaching the bus to the answer:
// a stuck bus or a keyring waiting for an unlock prompt fails the call as
// unavailable after this, instead of holding its caller forever.
inline constexpr std::chrono::milliseconds kKeychainCallLimit{5000};

// One delete-all run. Once a keychain call has run out of its limit while the
// run is open the keyring is taken as stuck, and every later call until the
// run ends fails at once as unavailable without reaching the bus: a stuck
// keyring costs the run one limit, not one per call. This holds for calls on
// every thread, not only the run's own: measurement's turn-off waits for the
// measurement lock, which its recorder holds while inside a keychain call of
// its own, so that call running out must spare the turn-off's call. Calls
// after the run ends reach the bus again. Runs may overlap; the mark lasts
// until the last one ends.
class KeychainRun {
 public:
  KeychainRun();
  ~KeychainRun();
  KeychainRun(const KeychainRun&) = delete;
  KeychainRun& operator=(const KeychainRun&) = delete;

  // Used by the calls below: whether an open run has found the keyring
  // stuck, and noting that a call ran out of its limit.
  static bool current_is_stuck();
  static void note_ran_out();
};

class SecretServiceKeychainStore final : public credential::KeychainStore {
 public:
  // `service` names the item family (measurement keeps its own under another
  // service). The Secret Service is reached on the session bus; each call
  // gives up after `limit`.
  explicit SecretServiceKeychainStore(std::string service = std::string(credential::kPresenceKeychainService),
                                      std::chrono::milliseconds limit = kKeychainCallLimit);

  base::Result<std::optional<credential::SecretBytes>, credential::CredentialError> get(
      std::string_view account) override;
  base::Result<void, credential::CredentialError> put(std::string_view account,
                                                      std::span<const std::uint8_t> bytes) override;
  base::Result<void, credential::CredentialError> remove(std::string_view account) override;

  const std::string& service() const { return service_; }
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::string service_;
  std::chrono::milliseconds limit_;
};

using MacKeychainStore = SecretServiceKeychainStore;

}  // namespace presence::keychain
