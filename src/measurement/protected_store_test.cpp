// The measurement item in a real GNOME Keyring on a private bus, and the
// answer when no Secret Service is there.
#include "measurement/protected_store.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/presence/keychain/secret_service_keychain_store.hpp"
#include "support/secret_service.hpp"

namespace measurement {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::KeyringDaemon;
using testing_support::PrivateSessionBus;
using testing_support::SessionBusOverride;
using testing_support::UnresponsiveSecretService;

// Copies the stored bytes into a vector for comparison. A failed load yields nullopt too, so it is
// the EXPECT_TRUE that keeps a failure from passing as a missing item.
std::optional<Bytes> load(ProtectedStore& store) {
  auto r = store.load();
  EXPECT_TRUE(r.ok());
  if (!r.ok() || !r.value()) return std::nullopt;
  return Bytes(r.value()->view().begin(), r.value()->view().end());
}

TEST(MacProtectedStore, SaveReplaceLoadAndMissingAgainstGnomeKeyring) {
  PrivateSessionBus bus;
  KeyringDaemon keyring(bus.address());
  ASSERT_TRUE(keyring.ready());
  // Put in place before the store is built, so the store meets the private bus whether it connects
  // at construction or at first use.
  SessionBusOverride session(bus.address());
  MacProtectedStore store;

  EXPECT_EQ(load(store), std::nullopt);
  const Bytes first(300, 0x7b);
  // Shorter than the first value, and with a zero byte and 0xff: a tail left from the 300 bytes,
  // or handling as text, would show in the comparison.
  const Bytes second{'{', '}', 0x00, 0xff};
  ASSERT_TRUE(store.save(first).ok());
  EXPECT_EQ(load(store), first);
  ASSERT_TRUE(store.save(second).ok());
  EXPECT_EQ(load(store), second);

  // The loads above cannot show this, since a second item beside the first could still give back
  // the right bytes.
  const auto [unlocked, locked] =
      keyring.count_items({{"service", std::string(kProtectedService)}, {"account", std::string(kProtectedAccount)}});
  EXPECT_EQ(unlocked, 1u) << "replaced, not added beside";
  EXPECT_EQ(locked, 0u);

  ASSERT_TRUE(keyring.lock_default_collection());
  auto r = store.load();
  ASSERT_FALSE(r.ok()) << "a locked item is not missing";
  EXPECT_EQ(r.error(), codes::kProtectedStoreUnavailable);
}

TEST(MacProtectedStore, NoSecretServiceIsUnavailableNeverMissing) {
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  SessionBusOverride session(bus.address());
  MacProtectedStore store;
  // One start time covers both calls, so load and save together must fail within five seconds.
  const auto started = std::chrono::steady_clock::now();
  auto loaded = store.load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), codes::kProtectedStoreUnavailable);
  auto saved = store.save(Bytes{1, 2, 3});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), codes::kProtectedStoreUnavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// A keyring that never answers (stuck behind an unlock prompt) must not hold the
// measurement lock: each call gives up at the keychain's bound.
TEST(MacProtectedStore, UnresponsiveSecretServiceIsUnavailableWithinTheBound) {
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  UnresponsiveSecretService silent(bus.address());
  ASSERT_TRUE(silent.ready());
  SessionBusOverride session(bus.address());
  // Each call gets this limit plus one second of slack, so it must return in under 1.3 s.
  const auto limit = std::chrono::milliseconds(300);
  MacProtectedStore store(
      std::make_shared<presence::keychain::SecretServiceKeychainStore>(std::string(kProtectedService), limit));
  // Generic in the call because load and save return different Result types. It uses EXPECT
  // throughout, so a failing load still lets save be tried, and the error is read only after a
  // failure.
  const auto within_bound = [&](const char* what, auto&& call) {
    const auto started = std::chrono::steady_clock::now();
    auto r = call();
    EXPECT_FALSE(r.ok()) << what;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), codes::kProtectedStoreUnavailable) << what;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, limit + std::chrono::seconds(1)) << what;
  };
  within_bound("load", [&] { return store.load(); });
  within_bound("save", [&] { return store.save(Bytes{1, 2, 3}); });
}

}  // namespace
}  // namespace measurement
