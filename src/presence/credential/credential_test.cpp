/*
 * Runs CredentialMachine and the signing key code against an in-memory keychain, with a generator
 * that returns one fixed seed, so keys, signatures and stored records can be compared byte for
 * byte. A Fixture wires the three together. Each test drives the machine through prepare(), the
 * activation calls and retry(), then checks the returned command, the state and what the keychain
 * holds. Faults are injected by keychain operation and account, and time is passed in as plain
 * Instant values, so no test waits.
 */
#include "presence/credential/credential.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "support/memory_keychain.hpp"

namespace presence::credential {
namespace {

using testing_support::MemoryKeychain;
using Bytes = std::vector<std::uint8_t>;
using timer::Duration;

// Reads two digits at a time, so "9d61" gives 0x9d, 0x61. The test i + 1 < size drops a lone last
// digit and cannot underflow on empty input. std::stoi throws if a pair does not begin with a hex
// digit.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// RFC 8032, test vector 1.
const Bytes kSeed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
// The public key derived from kSeed; the vector's message is empty, which is why the signing test
// passes an empty span.
const Bytes kPublic = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const Bytes kEmptySignature =
    hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
        "246551"
        "41438e7a100b");

// Returns the same seed on each call and counts the calls, which lets a test prove that a stored
// key was reused and not replaced. SecretBytes cannot be copied, so each call builds a new one
// from seed_.
class FixedGenerator final : public KeyGenerator {
 public:
  explicit FixedGenerator(Bytes seed) : seed_(std::move(seed)) {}
  SecretBytes generate_secret() override {
    ++calls;
    return SecretBytes(seed_);
  }
  int calls = 0;

 private:
  Bytes seed_;
};

// Builds the stored record: a 4-byte magic, the 32-byte public key, then the id with no length or
// terminator. The id's length is therefore the total minus 36, and id "x" gives 37 bytes.
Bytes metadata(const Bytes& pk, std::string_view id, std::string_view magic = "PPC1") {
  Bytes out(magic.begin(), magic.end());
  out.insert(out.end(), pk.begin(), pk.end());
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

// The machine gets a copy of keychain, while the tests preload, fault and read the original, so
// copies must share one store. machine is declared last because its initialiser uses the other two
// members.
struct Fixture {
  MemoryKeychain keychain;
  std::shared_ptr<FixedGenerator> generator = std::make_shared<FixedGenerator>(kSeed);
  CredentialMachine machine{std::make_shared<MemoryKeychain>(keychain), generator};
};

TEST(SigningKey, Rfc8032VectorOne) {
  auto key = signing_key_from_slice(kSeed);
  ASSERT_TRUE(key.ok());
  auto pk = key.value().public_key();
  EXPECT_EQ(Bytes(pk.begin(), pk.end()), kPublic);
  auto sig = key.value().sign({});
  EXPECT_EQ(Bytes(sig.begin(), sig.end()), kEmptySignature);
  // Only a 32-byte slice makes a key: an empty one and both neighbours of 32 must be refused, not
  // padded or cut.
  for (std::size_t n : {0u, 31u, 33u}) {
    auto bad = signing_key_from_slice(Bytes(n, 1));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), CredentialError::InvalidData);
  }
  Ed25519KeyGenerator os;
  auto a = os.generate_secret();
  auto b = os.generate_secret();
  EXPECT_EQ(a.size(), 32u);
  // Two real generator calls must differ; a chance match of 32 random bytes is negligible. This
  // three-iterator form reads as many bytes from b as a holds.
  EXPECT_FALSE(std::equal(a.view().begin(), a.view().end(), b.view().begin()));
}

TEST(CredentialPrepare, FreshKeychainStoresASeedAndAsksForActivation) {
  Fixture f;
  auto r = f.machine.prepare();
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value());
  // Padded base64 turns 32 bytes into 11 groups of 4 characters, so 44.
  EXPECT_EQ(r.value()->public_key.size(), 44u);
  EXPECT_EQ(r.value()->public_key, base64(kPublic));
  EXPECT_EQ(base::to_line(r.value()->body()), R"({"public_key":")" + base64(kPublic) + R"("})");
  // The seed is stored before any activation, so a restart in between finds the same key. The
  // metadata record has to wait for an id.
  EXPECT_EQ(f.keychain.bytes(kDeviceKeyAccount), kSeed);
  EXPECT_FALSE(f.keychain.contains(kCredentialMetadataAccount));
  EXPECT_TRUE(std::holds_alternative<state::ActivationRequired>(f.machine.state()));
}

TEST(CredentialPrepare, StoredItems) {
  const Bytes other_seed(32, 7);
  // Called on the spot so that other_pk can be const; it gives a well-formed record that belongs
  // to a different key.
  const auto other_pk = [&] {
    auto k = signing_key_from_slice(other_seed);
    auto pk = k.value().public_key();
    return Bytes(pk.begin(), pk.end());
  }();
  // One keychain content and its expected result. An absent seed or meta means that the account is
  // never written, which differs from writing empty bytes.
  struct Case {
    const char* name;
    std::optional<Bytes> seed;
    std::optional<Bytes> meta;
    std::optional<std::string> active_id;  // nullopt with ok: activation required
    bool invalid;
  };
  const std::string id128(128, 'a');
  // The length cases sit on both sides of the limits: ids of 1 to 128 bytes give records of 4 + 32
  // + 1 = 37 to 4 + 32 + 128 = 164 bytes, so 36 and 165 must fail.
  const Case cases[] = {
      {"seed only", kSeed, std::nullopt, std::nullopt, false},
      {"37-byte metadata", kSeed, metadata(kPublic, "x"), "x", false},
      {"164-byte metadata", kSeed, metadata(kPublic, id128), id128, false},
      {"36-byte metadata", kSeed, metadata(kPublic, ""), std::nullopt, true},
      {"165-byte metadata", kSeed, metadata(kPublic, id128 + "a"), std::nullopt, true},
      {"wrong magic", kSeed, metadata(kPublic, "x", "PPC2"), std::nullopt, true},
      {"another key", kSeed, metadata(other_pk, "x"), std::nullopt, true},
      {"id with a space", kSeed, metadata(kPublic, "a b"), std::nullopt, true},
      {"id with a dot", kSeed, metadata(kPublic, "a.b"), std::nullopt, true},
      {"id with a plus", kSeed, metadata(kPublic, "a+b"), std::nullopt, true},
      {"metadata without seed", std::nullopt, metadata(kPublic, "x"), std::nullopt, true},
      {"31-byte seed", Bytes(31, 1), std::nullopt, std::nullopt, true},
      {"33-byte seed", Bytes(33, 1), metadata(kPublic, "x"), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.seed) {
      ASSERT_TRUE(f.keychain.put(kDeviceKeyAccount, *c.seed).ok());
    }
    if (c.meta) {
      ASSERT_TRUE(f.keychain.put(kCredentialMetadataAccount, *c.meta).ok());
    }
    auto r = f.machine.prepare();
    // Checked for the invalid cases too: damaged or orphaned items must be reported, since
    // generating a new key would silently replace the device's identity.
    EXPECT_EQ(f.generator->calls, 0) << "no new key";
    if (c.invalid) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), CredentialError::InvalidData);
      EXPECT_TRUE(std::holds_alternative<state::Unloaded>(f.machine.state()));
      EXPECT_FALSE(f.machine.signing_key());
      // An account that was never written is expected to read as empty bytes, hence the value_or.
      EXPECT_EQ(f.keychain.bytes(kDeviceKeyAccount), c.seed.value_or(Bytes{})) << "left untouched";
      EXPECT_EQ(f.keychain.bytes(kCredentialMetadataAccount), c.meta.value_or(Bytes{}));
      continue;
    }
    ASSERT_TRUE(r.ok());
    if (c.active_id) {
      // An active credential has nothing to send, so prepare() succeeds with an empty optional.
      EXPECT_FALSE(r.value());
      EXPECT_EQ(f.machine.state(), CredentialState(state::Active{*c.active_id}));
    } else {
      ASSERT_TRUE(r.value());
      EXPECT_EQ(r.value()->public_key, base64(kPublic)) << "the stored seed's key";
    }
  }
}

TEST(CredentialPrepare, KeychainFailuresHoldNothing) {
  // The keychain starts empty, so the Put case covers a newly generated seed that could not be
  // stored. It must not be kept in memory, because the next load would not find it.
  for (auto [op, account] : {std::pair{MemoryKeychain::Op::Get, kDeviceKeyAccount},
                             std::pair{MemoryKeychain::Op::Get, kCredentialMetadataAccount},
                             std::pair{MemoryKeychain::Op::Put, kDeviceKeyAccount}}) {
    SCOPED_TRACE(std::string(account));
    Fixture f;
    f.keychain.fail(op, std::string(account));
    auto r = f.machine.prepare();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CredentialError::KeychainUnavailable);
    EXPECT_FALSE(f.machine.signing_key());
    EXPECT_TRUE(std::holds_alternative<state::Unloaded>(f.machine.state()));
  }
}

TEST(CredentialActivation, SucceededStoresTheRecordOrGivesUp) {
  Fixture f;
  // Without a prepared key even a well-formed id is refused, and the state stays Unloaded.
  auto no_key = f.machine.activation_succeeded("abc");
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(no_key.error(), CredentialError::KeychainUnavailable);
  EXPECT_TRUE(std::holds_alternative<state::Unloaded>(f.machine.state()));

  ASSERT_TRUE(f.machine.prepare().ok());
  // Empty, one byte over the 128 limit, and a character outside the allowed set. The key survives
  // each refusal, as the success further down needs no second prepare().
  for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("a/b")}) {
    auto r = f.machine.activation_succeeded(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CredentialError::InvalidData);
    EXPECT_TRUE(std::holds_alternative<state::Unavailable>(f.machine.state()));
    EXPECT_FALSE(f.keychain.contains(kCredentialMetadataAccount));
  }
  f.keychain.fail(MemoryKeychain::Op::Put, std::string(kCredentialMetadataAccount));
  auto failed = f.machine.activation_succeeded("cred_1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), CredentialError::KeychainUnavailable);
  EXPECT_TRUE(std::holds_alternative<state::Unavailable>(f.machine.state()));
  f.keychain.clear_faults();
  // A success is accepted from Unavailable as well, once the write goes through.
  ASSERT_TRUE(f.machine.activation_succeeded("cred_1").ok());
  EXPECT_EQ(f.machine.credential_id(), "cred_1");
  EXPECT_EQ(f.keychain.bytes(kCredentialMetadataAccount), metadata(kPublic, "cred_1"));

  // A later load finds the same credential.
  CredentialMachine again(std::make_shared<MemoryKeychain>(f.keychain), f.generator);
  ASSERT_TRUE(again.prepare().ok());
  EXPECT_EQ(again.credential_id(), "cred_1");
}

TEST(CredentialActivation, BackoffAndRetries) {
  Fixture f;
  ASSERT_TRUE(f.machine.prepare().ok());
  const Instant t0{100, 5};
  // The first network failure waits 1 second, the second 2, and the third gives up.
  f.machine.activation_failed({ActivationFailure::NetworkUnavailable{}}, t0);
  EXPECT_EQ(f.machine.state(), CredentialState(state::WaitingRetry{Instant{101, 5}}));
  EXPECT_FALSE(f.machine.retry(false, Instant{101, 4}));
  EXPECT_FALSE(f.machine.retry(true, Instant{101, 4})) << "forced, before its time";
  EXPECT_TRUE(f.machine.retry(false, Instant{101, 5})) << "due exactly at until";
  // The retry that was due did not reset the count, so this is failure two and the wait ends at
  // 100 + 2 = 102.
  f.machine.activation_failed({ActivationFailure::NetworkUnavailable{}}, t0);
  EXPECT_EQ(f.machine.state(), CredentialState(state::WaitingRetry{Instant{102, 5}}));
  f.machine.activation_failed({ActivationFailure::NetworkUnavailable{}}, t0);
  EXPECT_TRUE(std::holds_alternative<state::Unavailable>(f.machine.state()));
  EXPECT_FALSE(f.machine.retry(false, Instant{999, 0}));
  // Only a forced retry leaves Unavailable, and it sets the failure count back to 0.
  auto forced = f.machine.retry(true, t0);
  ASSERT_TRUE(forced);
  EXPECT_EQ(f.machine.failures(), 0u);
  f.machine.activation_failed({ActivationFailure::NetworkUnavailable{}}, t0);
  EXPECT_EQ(f.machine.state(), CredentialState(state::WaitingRetry{Instant{101, 5}})) << "the series starts again";

  // The service's own delay replaces the backoff step: 100 + 30 = 130, where a second failure
  // would have given 102.
  f.machine.activation_failed({ActivationFailure::RateLimited{Duration::from_secs(30)}}, t0);
  EXPECT_EQ(f.machine.state(), CredentialState(state::WaitingRetry{Instant{130, 5}}));
  EXPECT_FALSE(f.machine.retry(true, Instant{129, 0})) << "an early forced retry waits too";

  // Reported while a wait is still running; the new failure replaces that state at once.
  f.machine.activation_failed({ActivationFailure::CapacityReached{}}, t0);
  EXPECT_TRUE(std::holds_alternative<state::CapacityReached>(f.machine.state()));
  EXPECT_FALSE(f.machine.retry(false, t0));
  EXPECT_TRUE(f.machine.retry(true, t0));
  f.machine.activation_failed({ActivationFailure::Rejected{}}, t0);
  EXPECT_TRUE(std::holds_alternative<state::Unavailable>(f.machine.state()));

  ASSERT_TRUE(f.machine.retry(true, t0));  // counter back to 0
  // 5 seconds plus the largest duration must stay at the maximum; a wrapped sum would make the
  // retry due immediately.
  f.machine.activation_failed({ActivationFailure::RateLimited{Duration::max()}}, Instant{5, 0});
  EXPECT_EQ(f.machine.state(), CredentialState(state::WaitingRetry{Duration::max()})) << "saturating sum";
}

TEST(CredentialActivation, RenewExpiredDropsTheId) {
  Fixture f;
  ASSERT_TRUE(f.machine.prepare().ok());
  ASSERT_TRUE(f.machine.activation_succeeded("cred_1").ok());
  EXPECT_FALSE(f.machine.retry(true, Instant{})) << "active: nothing to send";
  auto cmd = f.machine.renew_expired();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->public_key, base64(kPublic));
  EXPECT_TRUE(std::holds_alternative<state::ActivationRequired>(f.machine.state()));
  // The old record stays stored until a new activation overwrites it, while the command carries
  // the same public key.
  EXPECT_EQ(f.keychain.bytes(kCredentialMetadataAccount), metadata(kPublic, "cred_1")) << "not touched";
  CredentialMachine unloaded(std::make_shared<MemoryKeychain>(), f.generator);
  EXPECT_FALSE(unloaded.renew_expired()) << "no key held";
}

}  // namespace
}  // namespace presence::credential
