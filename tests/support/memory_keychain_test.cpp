// What the in-memory keychain adds for other tests: injected failures and
// shared items. Its get/put/remove contract is checked beside the real store.
#include "support/memory_keychain.hpp"

#include <gtest/gtest.h>

namespace {

using presence::credential::CredentialError;
using testing_support::MemoryKeychain;
using Op = MemoryKeychain::Op;
using Bytes = std::vector<std::uint8_t>;

// Two separate accounts: the tests set faults on this one only, so the other shows that a fault
// does not spread.
constexpr std::string_view kSeed = presence::credential::kDeviceKeyAccount;
constexpr std::string_view kMetadata = presence::credential::kCredentialMetadataAccount;

// Reduces the differing result types to one bool. The put writes 0xee, unlike the seeded 1 and 2,
// so a put that got through despite its fault would show in the stored bytes.
bool succeeds(MemoryKeychain& k, Op op, std::string_view account) {
  switch (op) {
    case Op::Get:
      return k.get(account).ok();
    case Op::Put:
      return k.put(account, Bytes{0xee}).ok();
    case Op::Remove:
      return k.remove(account).ok();
  }
  return false;
}

// Walks 3 faulty operations by 3 tried ones by 2 accounts, 18 cases, of which 3 must fail: those
// where the operations agree and the account is kSeed.
TEST(MemoryKeychain, FaultHitsOnlyItsOperationAndAccountAndLeavesItemsAlone) {
  for (Op faulty : {Op::Get, Op::Put, Op::Remove}) {
    for (Op tried : {Op::Get, Op::Put, Op::Remove}) {
      for (std::string_view account : {kSeed, kMetadata}) {
        SCOPED_TRACE(testing::Message() << "fault " << static_cast<int>(faulty) << ", tried " << static_cast<int>(tried)
                                        << " on " << account);
        MemoryKeychain k;
        ASSERT_TRUE(k.put(kSeed, Bytes{1}).ok());
        ASSERT_TRUE(k.put(kMetadata, Bytes{2}).ok());
        // Set after both puts, since a Put fault in place earlier would make the seeding itself
        // fail.
        k.fail(faulty, std::string(kSeed));
        const bool should_fail = faulty == tried && account == kSeed;
        EXPECT_EQ(succeeds(k, tried, account), !should_fail);
        if (should_fail) {
          EXPECT_EQ(k.bytes(kSeed), Bytes{1}) << "a failed call changes nothing";
          if (tried == Op::Get) {
            // A second get still fails, so a fault is not used up by its first hit.
            EXPECT_EQ(k.get(kSeed).error(), CredentialError::KeychainUnavailable);
          }
        }
        k.clear_faults();
        // Holds even when the earlier try already removed the item, as removing an absent account
        // succeeds.
        EXPECT_TRUE(succeeds(k, tried, account));
      }
    }
  }
}

TEST(MemoryKeychain, CopiesShareItemsFaultsAndTheCallLog) {
  MemoryKeychain presence;
  MemoryKeychain store_side = presence;
  ASSERT_TRUE(presence.put(kSeed, Bytes{7}).ok());
  store_side.fail(Op::Remove, std::string(kSeed));
  EXPECT_FALSE(store_side.remove(kSeed).ok());
  EXPECT_TRUE(store_side.remove(kMetadata).ok());
  EXPECT_FALSE(presence.remove(kSeed).ok());
  EXPECT_TRUE(presence.contains(kSeed));

  using Call = MemoryKeychain::Call;
  // Failed removes are logged too, while the contains check leaves no entry.
  EXPECT_EQ(presence.calls(), (std::vector<Call>{{Op::Put, std::string(kSeed)},
                                                 {Op::Remove, std::string(kSeed)},
                                                 {Op::Remove, std::string(kMetadata)},
                                                 {Op::Remove, std::string(kSeed)}}));
}

}  // namespace
