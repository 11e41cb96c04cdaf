// The keychain contract, held by the in-memory fake and by the Secret Service
// store against a real GNOME Keyring on a private bus; then what only the real
// store can get wrong: unreachable services, locked items, separate services.
#include "base/presence/keychain/secret_service_keychain_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <optional>
#include <thread>
#include <tuple>

#include "support/memory_keychain.hpp"
#include "support/secret_service.hpp"
#include "support/time_scale.hpp"

namespace {

using presence::credential::CredentialError;
using presence::credential::KeychainStore;
using presence::keychain::SecretServiceKeychainStore;
using testing_support::KeyringDaemon;
using testing_support::PrivateSessionBus;
using testing_support::SessionBusOverride;
using Bytes = std::vector<std::uint8_t>;

// Two distinct accounts, so a scenario can change one and check that the other keeps its bytes.
constexpr std::string_view kSeed = presence::credential::kDeviceKeyAccount;
constexpr std::string_view kMetadata = presence::credential::kCredentialMetadataAccount;

// Holds 0 to 255 in order, each once, so a store that drops, stops at or re-encodes some byte
// value cannot return an equal result.
Bytes every_byte_value() {
  Bytes b(256);
  std::iota(b.begin(), b.end(), 0);
  return b;
}

// Flattens the two layers of get(): an outer error, and an inner nothing for a missing item. Both
// come back as nullopt, so the EXPECT is what keeps an error from passing where a missing item is
// expected. The bytes are copied because the view is taken from a result that dies with this
// function.
std::optional<Bytes> read(KeychainStore& store, std::string_view account) {
  auto got = store.get(account);
  EXPECT_TRUE(got.ok()) << "get " << account;
  if (!got.ok() || !got->has_value()) return std::nullopt;
  return Bytes((*got)->view().begin(), (*got)->view().end());
}

// ---------------------------------------------------------------- contract

struct Step {
  enum Kind { Get, Put, Remove } kind;
  std::string_view account;
  Bytes bytes;                  // Put: what to store
  std::optional<Bytes> expect;  // Get: what must come back (nothing = missing)
};
Step put(std::string_view a, Bytes b) { return {Step::Put, a, std::move(b), {}}; }
Step get(std::string_view a, std::optional<Bytes> e) { return {Step::Get, a, {}, std::move(e)}; }
Step remove(std::string_view a) { return {Step::Remove, a, {}, {}}; }

// The name becomes the tail of a gtest test name, so it must be unique here and use only letters,
// digits and underscores.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// Built once on first use and shared by the test range, the test names and the test body, so an
// index means the same scenario in all three. Adding an entry adds one test for each backend.
const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"MissingItemIsNothing", {get(kSeed, std::nullopt)}},
      {"BytesComeBackExactlyWithNulsAndHighBytes",
       {put(kSeed, Bytes{0x00, 0x7f, 0x00, 0x80, 0xff, 0x00}), get(kSeed, Bytes{0x00, 0x7f, 0x00, 0x80, 0xff, 0x00}),
        put(kMetadata, every_byte_value()), get(kMetadata, every_byte_value())}},
      {"PutReplacesLongerAndShorter",
       {put(kSeed, Bytes(32, 0x11)), put(kSeed, Bytes(164, 0x22)), get(kSeed, Bytes(164, 0x22)),
        put(kSeed, Bytes{0x33}), get(kSeed, Bytes{0x33})}},
      {"RemoveDeletesAndTwiceSucceeds",
       {put(kSeed, Bytes(32, 0x44)), remove(kSeed), get(kSeed, std::nullopt), remove(kSeed), get(kSeed, std::nullopt)}},
      {"RemoveOfANeverStoredItemSucceeds", {remove(kMetadata), get(kMetadata, std::nullopt)}},
      {"AccountsAreIndependent",
       {put(kSeed, Bytes{1}), put(kMetadata, Bytes{2}), remove(kMetadata), get(kSeed, Bytes{1}),
        get(kMetadata, std::nullopt), put(kMetadata, Bytes{3}), get(kSeed, Bytes{1}), get(kMetadata, Bytes{3})}},
  };
  return all;
}

enum class Backend { Memory, SecretService };
// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages in
// place of a raw value.
void PrintTo(Backend b, std::ostream* os) { *os << (b == Backend::Memory ? "Memory" : "SecretService"); }

// What a backend needs around it while a test runs.
class Backing {
 public:
  virtual ~Backing() = default;
  virtual KeychainStore& store() = 0;
};

class MemoryBacking final : public Backing {
 public:
  KeychainStore& store() override { return store_; }

 private:
  testing_support::MemoryKeychain store_;
};

class KeyringBacking final : public Backing {
 public:
  KeyringBacking() : keyring_(bus_.address()), session_(bus_.address()) {}
  // Ask this before using store(): the constructor itself reports no failure when the bus or the
  // daemon does not start.
  bool ready() const { return !bus_.address().empty() && keyring_.ready(); }
  KeychainStore& store() override { return store_; }
  const KeyringDaemon& keyring() const { return keyring_; }

 private:
  // Declaration order matters. The daemon and the override need the bus address, so the bus comes
  // first; the store comes last, so it is built after the override and destroyed before the daemon
  // and the bus.
  PrivateSessionBus bus_;
  KeyringDaemon keyring_;
  SessionBusOverride session_;
  SecretServiceKeychainStore store_;
};

class KeychainContract : public ::testing::TestWithParam<std::tuple<Backend, std::size_t>> {};

// Each scenario starts on a fresh backing, so state carries from step to step but not between
// scenarios. A keyring that does not start fails the test instead of skipping it, so a machine
// without the daemon cannot look green.
TEST_P(KeychainContract, Holds) {
  const auto [backend, index] = GetParam();
  std::unique_ptr<Backing> backing;
  if (backend == Backend::Memory) {
    backing = std::make_unique<MemoryBacking>();
  } else {
    auto keyring = std::make_unique<KeyringBacking>();
    ASSERT_TRUE(keyring->ready()) << "gnome-keyring-daemon did not come up on a private bus";
    backing = std::move(keyring);
  }
  KeychainStore& store = backing->store();
  const Scenario& scenario = scenarios()[index];
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    const Step& step = scenario.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " on " + std::string(step.account));
    switch (step.kind) {
      case Step::Put:
        EXPECT_TRUE(store.put(step.account, step.bytes).ok());
        break;
      case Step::Remove:
        EXPECT_TRUE(store.remove(step.account).ok());
        break;
      case Step::Get:
        EXPECT_EQ(read(store, step.account), step.expect);
        break;
    }
  }
}

// Pairs each backend with each scenario index, giving names such as Memory_MissingItemIsNothing.
// The range comes from scenarios().size(), so the list can grow without a change here.
INSTANTIATE_TEST_SUITE_P(Backends, KeychainContract,
                         ::testing::Combine(::testing::Values(Backend::Memory, Backend::SecretService),
                                            ::testing::Range<std::size_t>(0, scenarios().size())),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == Backend::Memory ? "Memory_"
                                                                                         : "SecretService_") +
                                  scenarios()[std::get<1>(info.param)].name;
                         });

// ------------------------------------------------------ Secret Service only

enum class Op { Get, Put, Remove };

// Turns success into InvalidData, so a caller expecting KeychainUnavailable also fails on an
// unexpected success. A real InvalidData error looks the same, so this helper cannot be used to
// test for that kind.
CredentialError fail_kind(KeychainStore& store, Op op) {
  switch (op) {
    case Op::Get: {
      auto r = store.get(kSeed);
      return r.ok() ? CredentialError::InvalidData : r.error();
    }
    case Op::Put: {
      auto r = store.put(kSeed, Bytes(32, 0x55));
      return r.ok() ? CredentialError::InvalidData : r.error();
    }
    case Op::Remove: {
      auto r = store.remove(kSeed);
      return r.ok() ? CredentialError::InvalidData : r.error();
    }
  }
  return CredentialError::InvalidData;
}

// No Secret Service: every call fails as unavailable, promptly, and nothing is
// kept anywhere else instead.
TEST(SecretServiceKeychainStore, UnreachableServiceIsUnavailableAtOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> activation;  // nullopt: not activatable
    bool bus_running;
  };
  const Case cases[] = {
      {"nothing owns or provides the name", std::nullopt, true},
      {"the activated service exits at once", std::string("/bin/false"), true},
      {"no bus listens at the address", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateSessionBus bus(c.activation);
    ASSERT_FALSE(bus.address().empty());
    // In the last case the private bus is started only for its directory; the store is pointed at
    // a socket path there on which nothing listens.
    const std::string address = c.bus_running ? bus.address() : "unix:path=" + (bus.dir() / "nobody-listens").string();
    SessionBusOverride session(address);
    SecretServiceKeychainStore store;
    for (Op op : {Op::Get, Op::Put, Op::Remove}) {
      auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(fail_kind(store, op), CredentialError::KeychainUnavailable) << "op " << static_cast<int>(op);
      // Five seconds bounds each operation separately, so a call that waits out a long bus timeout
      // fails even if its error kind is right.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "op " << static_cast<int>(op);
    }
  }
}

// While a delete-all run is open, a call that runs out of its limit marks the
// keyring stuck for every thread: later calls fail at once as unavailable and
// never reach the bus, until the last open run ends. A call that ran out
// before the run opened does not count.
TEST(SecretServiceKeychainStore, ACallRunningOutInAnOpenRunSparesEveryLaterCall) {
  using presence::keychain::KeychainRun;
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  testing_support::UnresponsiveSecretService keyring(bus.address());
  ASSERT_TRUE(keyring.ready());
  SessionBusOverride session(bus.address());
  SecretServiceKeychainStore store(std::string(presence::credential::kPresenceKeychainService),
                                   std::chrono::milliseconds(200));

  // Each call must fail as unavailable. One that reaches the keyring runs out
  // of its limit; one that is spared sends nothing at all.
  int seen = 0;
  auto call = [&](Op op) { EXPECT_EQ(fail_kind(store, op), CredentialError::KeychainUnavailable); };
  // Joins at once, so the calls stay strictly one after another and only the calling thread
  // differs.
  auto on_another_thread = [&](Op op) { std::thread([&] { call(op); }).join(); };
  // Polls, because the service may count a call a little after the caller gave up on it. It then
  // moves seen forward, so the next check looks only at newer calls.
  auto reached = [&] {
    const bool more = testing_support::eventually([&] { return keyring.calls() > seen; });
    seen = keyring.calls();
    return more;
  };
  auto spared = [&] { return keyring.calls() == seen; };

  call(Op::Get);
  EXPECT_TRUE(reached()) << "no run is open";
  std::optional<KeychainRun> run(std::in_place);
  // This run-out happens inside an open run, so it is the one that marks the keyring stuck.
  on_another_thread(Op::Remove);
  EXPECT_TRUE(reached()) << "a run-out before the run opened does not count";

  // The second run opens before the first ends, so there is no moment without an open run and the
  // mark must survive run.reset().
  std::optional<KeychainRun> overlapping(std::in_place);
  run.reset();
  for (Op op : {Op::Get, Op::Put, Op::Remove}) {
    call(op);
    EXPECT_TRUE(spared()) << "op " << static_cast<int>(op) << " on the thread that opened the runs";
    on_another_thread(op);
    EXPECT_TRUE(spared()) << "op " << static_cast<int>(op) << " on another thread";
  }

  overlapping.reset();
  call(Op::Put);
  EXPECT_TRUE(reached()) << "the last run has ended";
}

// A locked item exists: reading it must not pass for "missing" (which would
// make presence mint a new key), and deleting it must not pass for "deleted".
TEST(SecretServiceKeychainStore, LockedItemIsUnavailableNeitherMissingNorDeleted) {
  KeyringBacking backing;
  ASSERT_TRUE(backing.ready());
  ASSERT_TRUE(backing.store().put(kSeed, Bytes(32, 0x66)).ok());
  ASSERT_TRUE(backing.keyring().lock_default_collection());

  EXPECT_EQ(fail_kind(backing.store(), Op::Get), CredentialError::KeychainUnavailable);
  EXPECT_EQ(fail_kind(backing.store(), Op::Remove), CredentialError::KeychainUnavailable);
  EXPECT_EQ(fail_kind(backing.store(), Op::Put), CredentialError::KeychainUnavailable);
  // One locked item and no unlocked one also shows that the failed put added no second item beside
  // the locked one.
  const auto [unlocked, locked] = backing.keyring().count_items(
      {{"service", std::string(presence::credential::kPresenceKeychainService)}, {"account", std::string(kSeed)}});
  EXPECT_EQ(unlocked, 0u);
  EXPECT_EQ(locked, 1u) << "the item is still there";
}

// Items are found by service and account; measurement's service never sees
// presence's items with the same account name.
TEST(SecretServiceKeychainStore, ServicesKeepSeparateItems) {
  KeyringBacking backing;
  ASSERT_TRUE(backing.ready());
  // Uses the same account names as the presence store below; only the service name differs.
  SecretServiceKeychainStore measurement("com.pelorine.desktop.measurement");
  KeychainStore& presence = backing.store();

  ASSERT_TRUE(presence.put(kSeed, Bytes{1, 2, 3}).ok());
  EXPECT_EQ(read(measurement, kSeed), std::nullopt);
  ASSERT_TRUE(measurement.put(kSeed, Bytes{9}).ok());
  EXPECT_EQ(read(presence, kSeed), (Bytes{1, 2, 3}));
  // The attributes are written out instead of taken from the constants, so changing either
  // constant fails here; items already stored under the old values would no longer be found. The
  // expected pair is one unlocked and none locked, which leaves out measurement's item under the
  // same account.
  EXPECT_EQ(backing.keyring().count_items(
                {{"service", "com.pelorine.desktop.presence"}, {"account", "presence-device-ed25519-v1"}}),
            (std::pair<std::size_t, std::size_t>{1, 0}));

  ASSERT_TRUE(measurement.remove(kSeed).ok());
  EXPECT_EQ(read(presence, kSeed), (Bytes{1, 2, 3}));
  EXPECT_EQ(read(measurement, kSeed), std::nullopt);
}

// Presence's worker and delete-all's pool thread each use their own instance at
// the same time.
TEST(SecretServiceKeychainStore, InstancesOnTwoThreadsDoNotInterfere) {
  KeyringBacking backing;
  ASSERT_TRUE(backing.ready());
  // Each thread gets its own store, account and failure counter, so the test itself shares nothing
  // between them and the counters, read only after both joins, need no lock.
  auto work = [](std::string_view account, std::uint8_t tag, int* failures) {
    SecretServiceKeychainStore store;
    for (std::uint8_t round = 0; round < 5; ++round) {
      // Tag and round make each value distinct: the first thread writes aa 02 00 aa in round 2, so
      // bytes from the other thread or an earlier round do not compare equal.
      const Bytes value{tag, round, 0x00, tag};
      if (!store.put(account, value).ok()) ++*failures;
      auto got = store.get(account);
      if (!got.ok() || !got->has_value() || !std::ranges::equal((*got)->view(), value)) ++*failures;
      if (!store.remove(account).ok()) ++*failures;
    }
  };
  int failures_a = 0;
  int failures_b = 0;
  std::thread a(work, kSeed, std::uint8_t{0xaa}, &failures_a);
  std::thread b(work, kMetadata, std::uint8_t{0xbb}, &failures_b);
  a.join();
  b.join();
  EXPECT_EQ(failures_a, 0);
  EXPECT_EQ(failures_b, 0);
}

}  // namespace
