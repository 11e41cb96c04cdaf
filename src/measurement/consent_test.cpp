/*
 * Exercises the consent rules and the stored document against an in-memory keychain and a scripted
 * random source, so the time, the draws and the faults are all chosen by the test. The fixture's
 * helpers run the steps in the order the rules need: load, then the upkeep in consent_step, then
 * turning on or reading the status. Most checks compare the returned state with the bytes left in
 * the keychain, because a refused or failed operation must leave those bytes as they were. The
 * document tests at the end start from one valid text and edit it in a single place, so that each
 * case probes one rule of the parser.
 */
#include "measurement/consent.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/memory_keychain.hpp"
#include "support/scripted_random.hpp"

namespace measurement {
namespace {

using testing_support::MemoryKeychain;
using Bytes = std::vector<std::uint8_t>;

// Both ids pass is_uuid, with 4 leading the third group and 8 or 9 leading the fourth. They differ
// from the first character on, so a text edit aimed at one cannot hit the other.
constexpr std::string_view kIdA = "0f8e4c2a-1b3d-4e5f-8a6b-7c8d9e0f1a2b";
constexpr std::string_view kIdB = "1a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d";
constexpr std::int64_t kStart = 1'704'067'200;  // 2024-01-01T00:00:00Z

// Uses kSecretSize because the parser refuses any other length. One repeated byte makes it easy to
// see which secret ended up where.
SecretBytes filled(std::uint8_t v) {
  Bytes b(kSecretSize, v);
  return SecretBytes(b);
}

// The two secrets differ on purpose: 0xA1 is the deletion secret and 0xB2 the sending secret, so a
// test can tell which of them a withdrawal carries over. The end is exactly kIntervalSeconds after
// the start, as the document's invariants demand.
ActiveInterval interval(std::string_view id, std::int64_t started_at) {
  return {std::string(id),    filled(0xA1), filled(0xB2), "v1", started_at, started_at + kIntervalSeconds,
          daily::this_entry()};
}

// Gives each index its own id in valid version-4 form, so the documents built from it parse. The
// index is written in hex: 100 becomes "00000064-0000-4000-8000-000000000000". The result is 36
// characters, which fits the buffer with its terminator.
std::string uuid_for(std::size_t i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08zx-0000-4000-8000-000000000000", i);
  return buf;
}

// Lasts the full 90 days, the longest a pending deletion may run. The secret's byte is the index
// cut to eight bits.
StoredDeletion deletion(std::size_t i, std::int64_t now) {
  return {uuid_for(i), filled(static_cast<std::uint8_t>(i)), now, now + kIntervalSeconds};
}

// Members are initialised in the order they are declared, not the order of the initialiser list:
// keychain_ must come before store_, which takes it, and ctx_ stays last because it refers to
// store_, random_, entry_ and dirty_. The availability flag is held by value in ctx_, so tests
// change it there.
class Consent : public ::testing::Test {
 protected:
  Consent()
      : keychain_(std::make_shared<MemoryKeychain>()),
        store_(keychain_),
        ctx_{store_, random_, true, entry_, dirty_, [this](std::string_view id, std::uint64_t count) -> Result<void> {
               // Stands in for the database: each reported loss is only remembered, for comparison
               // later. The id is copied because a string_view may not outlive the call.
               losses_.emplace_back(std::string(id), count);
               return {};
             }} {}

  // Writes straight to the keychain, past store_. serialize_document does not check the
  // invariants, so a test must hand in a valid state if it wants to read it back.
  void put_state(const ProtectedState& s) {
    ASSERT_TRUE(keychain_->put(kProtectedAccount, serialize_document(s).view()).ok());
  }
  Bytes raw() const { return keychain_->bytes(kProtectedAccount); }
  // Goes through the real parser, so every use also proves that the stored bytes satisfy the
  // invariants. On a parse failure the test is marked failed and goes on with an empty state.
  ProtectedState stored() const {
    auto r = parse_document(raw());
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : ProtectedState{};
  }
  std::size_t writes() const {
    std::size_t n = 0;
    for (const auto& c : keychain_->calls()) n += c.op == MemoryKeychain::Op::Put;
    return n;
  }

  // Load and upkeep in the order used before each operation. When consent_step fails the loaded
  // state is thrown away and only the error is returned, so callers cannot go on with a
  // half-updated state.
  Result<ProtectedState> refresh(std::int64_t now) {
    auto s = load_protected(store_);
    if (!s) return s;
    if (auto r = consent_step(ctx_, s.value(), now); !r) return fail(r.error());
    return s;
  }
  // status_of takes no time, so an interval or deletion that has ended would still be counted
  // without the refresh before it.
  Result<MeasurementStatus> status(std::int64_t now) {
    auto s = refresh(now);
    if (!s) return fail(s.error());
    return status_of(s.value(), ctx_.available);
  }
  // Availability is checked before the keychain is touched. The refresh must come before turn_on:
  // it drops expired deletions, which would otherwise still count towards the limit, and ends or
  // renews an interval that is over.
  Result<MeasurementStatus> turn_on_at(std::int64_t now) {
    if (!ctx_.available) return fail(codes::kUnavailable);
    auto s = refresh(now);
    if (!s) return fail(s.error());
    if (auto r = turn_on(ctx_, s.value(), now); !r) return fail(r.error());
    return status_of(s.value(), ctx_.available);
  }

  // Shared with store_, so tests can inspect the bytes and inject faults underneath the store
  // while it is in use.
  std::shared_ptr<MemoryKeychain> keychain_;
  MacProtectedStore store_;
  testing_support::ScriptedRandom random_;
  daily::EntryContext entry_ = daily::this_entry();
  bool dirty_ = false;
  std::vector<std::pair<std::string, std::uint64_t>> losses_;
  ConsentContext ctx_;
};

// A missing item is not an error, and the upkeep saves only when it changed something, so asking
// for the status must not create an item.
TEST_F(Consent, NoItemIsTheEmptyStateAndWritesNothing) {
  auto s = status(kStart);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(base::to_line(to_json(s.value())),
            R"({"available":true,"enabled":false,"deletionStatus":"none","pendingDeletionCount":0})");
  EXPECT_EQ(writes(), 0u);
  EXPECT_FALSE(current_permit(refresh(kStart).value(), true, kStart));
}

TEST_F(Consent, TurningOnTwiceKeepsTheIntervalAndItsSecrets) {
  auto first = turn_on_at(kStart);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->enabled);
  // The raw bytes are kept as well as the parsed state: equal bytes after the second call show
  // that neither the secrets nor the id were drawn again.
  const Bytes after_first = raw();
  const ProtectedState s = stored();
  ASSERT_TRUE(s.active);
  EXPECT_TRUE(is_uuid(s.active->measurement_id));
  EXPECT_EQ(s.active->started_at, kStart);
  EXPECT_EQ(s.active->expires_at, kStart + kIntervalSeconds);
  EXPECT_EQ(s.active->entry, daily::this_entry());
  EXPECT_EQ(s.continued_consent, true);
  EXPECT_EQ(s.active->secret.size(), 32u);
  ASSERT_TRUE(s.active->sending_secret);
  EXPECT_FALSE(s.active->secret == *s.active->sending_secret);

  // 100 seconds later the interval is still active, so nothing is saved: the write count stays at
  // 1 and the permit keeps its first start.
  auto second = turn_on_at(kStart + 100);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), first.value());
  EXPECT_EQ(raw(), after_first);
  EXPECT_EQ(writes(), 1u);
  EXPECT_EQ(current_permit(stored(), true, kStart + 100),
            (Permit{s.active->measurement_id, kStart, s.active->expires_at}));
}

// The limit of 32 covers pending deletions and the active interval together. With 31 pending there
// is room for one more, giving 32 in all; with 32 pending a new interval would make 33, which the
// parser would refuse on the next load.
TEST_F(Consent, TurningOnIsRefusedAt32PendingDeletions) {
  for (std::size_t pending : {31u, 32u}) {
    SCOPED_TRACE(pending);
    ProtectedState s;
    s.continued_consent = false;
    // Requested at kStart and checked ten seconds later, so none of them expires in the upkeep and
    // frees a place.
    for (std::size_t i = 0; i < pending; ++i) s.pending.push_back(deletion(i, kStart));
    put_state(s);
    const Bytes before = raw();
    auto r = turn_on_at(kStart + 10);
    if (pending == 31) {
      ASSERT_TRUE(r.ok());
      EXPECT_TRUE(r->enabled);
      EXPECT_EQ(r->pending_deletion_count, 31u);
      EXPECT_EQ(r->deletion_status, DeletionStatus::Pending);
      EXPECT_TRUE(parse_document(raw()).ok()) << "32 intervals in all still pass the invariants";
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), codes::kDeletionCapacity);
      EXPECT_EQ(raw(), before);
    }
  }
}

TEST_F(Consent, TurningOnWhileUnavailableOrAtABadTime) {
  ctx_.available = false;
  EXPECT_EQ(turn_on_at(kStart).error(), codes::kUnavailable);
  ctx_.available = true;
  ProtectedState s;
  // The last second accepted is 253402300799, the end of the year 9999. Starting at that value
  // minus 90 days plus one second would put the interval's end one second past it.
  EXPECT_EQ(turn_on(ctx_, s, 253'402'300'799 - kIntervalSeconds + 1).error(), codes::kInvalidTime);
  // Adding 90 days to this time would overflow a signed 64-bit integer, so the limit has to be
  // tested without forming that sum first.
  EXPECT_EQ(turn_on(ctx_, s, std::numeric_limits<std::int64_t>::max() - 5).error(), codes::kInvalidTime);
  EXPECT_EQ(writes(), 0u);
  // The time is checked before any secret or id is drawn, so a refused start uses no randomness.
  EXPECT_EQ(random_.draws(), 0u);
}

// The stored request time is held between the interval's start and now, and the start wins when
// the clock is behind it. With now at kStart - 10 and a request at kStart - 20, kStart is stored;
// the raw value would make the deletion longer than 90 days and the document unreadable.
TEST_F(Consent, WithdrawalClampsTheRequestIntoTheInterval) {
  struct Case {
    const char* name;
    std::int64_t now;
    std::int64_t requested_at;
    std::optional<std::int64_t> stored;  // nothing: the interval counts as expired
  };
  // The end is exclusive: at end - 1 the interval still becomes a pending deletion, at end it has
  // expired and there is nothing left to request.
  const std::int64_t end = kStart + kIntervalSeconds;
  const Case cases[] = {
      {"request before the start", kStart + 50, kStart - 100, kStart},
      {"request after now", kStart + 50, kStart + 500, kStart + 50},
      {"request between start and now", kStart + 50, kStart + 20, kStart + 20},
      {"clock before the start", kStart - 10, kStart - 20, kStart},
      {"one second before the end", end - 1, end - 1, end - 1},
      {"at the end", end, kStart + 5, std::nullopt},
      {"after the end", end + 100, kStart + 5, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtectedState s;
    s.continued_consent = true;
    s.active = interval(kIdA, kStart);
    put_state(s);
    ASSERT_TRUE(withdraw_protected(store_, c.now, c.requested_at).ok());
    const ProtectedState after = stored();
    EXPECT_FALSE(after.active);
    EXPECT_EQ(after.continued_consent, false);
    if (c.stored) {
      ASSERT_EQ(after.pending.size(), 1u);
      // The deletion keeps the interval's id, its deletion secret (0xA1) and its original end. The
      // sending secret is not carried over.
      EXPECT_EQ(after.pending[0], (StoredDeletion{std::string(kIdA), filled(0xA1), *c.stored, end}));
      EXPECT_EQ(status_of(after, true).deletion_status, DeletionStatus::Pending);
    } else {
      EXPECT_TRUE(after.pending.empty());
      EXPECT_EQ(after.last_deletion, DeletionStatus::Expired);
    }
  }
}

// The second call finds consent already off and no active interval, so it must not write.
TEST_F(Consent, WithdrawingTwiceWritesOnce) {
  ASSERT_TRUE(turn_on_at(kStart).ok());
  const std::size_t before = writes();
  ASSERT_TRUE(withdraw_protected(store_, kStart + 10, kStart + 10).ok());
  ASSERT_TRUE(withdraw_protected(store_, kStart + 20, kStart + 20).ok());
  EXPECT_EQ(writes(), before + 1);
  EXPECT_EQ(stored().pending.size(), 1u);

  // Never enabled: the first withdrawal still records that consent is off.
  MemoryKeychain::Op put = MemoryKeychain::Op::Put;
  auto fresh = std::make_shared<MemoryKeychain>();
  MacProtectedStore fresh_store(fresh);
  // Here the flag is absent rather than false, which counts as a change: the first call stores
  // false, the second finds it and writes nothing.
  ASSERT_TRUE(withdraw_protected(fresh_store, kStart, kStart).ok());
  ASSERT_TRUE(withdraw_protected(fresh_store, kStart, kStart).ok());
  const auto calls = fresh->calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [&](auto& c) { return c.op == put; }), 1);
}

TEST_F(Consent, FailedWritesKeepThePreviousDocument) {
  ASSERT_TRUE(turn_on_at(kStart).ok());
  const Bytes before = raw();
  // From here each put for this account fails, while reads still work, so the withdrawal gets as
  // far as its save.
  keychain_->fail(MemoryKeychain::Op::Put, std::string(kProtectedAccount));

  // A withdrawal that cannot be written does not mark the store dirty.
  EXPECT_EQ(withdraw_protected(store_, kStart + 5, kStart + 5).error(), codes::kProtectedStoreUnavailable);
  EXPECT_FALSE(dirty_);
  EXPECT_EQ(raw(), before);

  // save does.
  ProtectedState s = stored();
  // Any difference will do, since the write fails. The shifted start would break the 90-day rule
  // if it ever reached the keychain.
  s.active->started_at += 1;
  EXPECT_EQ(save(store_, s, &dirty_).error(), codes::kProtectedStoreUnavailable);
  EXPECT_TRUE(dirty_);
  EXPECT_EQ(raw(), before);

  // The put fault is removed first, so the error that follows can only come from the read.
  keychain_->clear_faults();
  keychain_->fail(MemoryKeychain::Op::Get, std::string(kProtectedAccount));
  EXPECT_EQ(status(kStart).error(), codes::kProtectedStoreUnavailable);
}

// One second before expires_at the interval is untouched; at expires_at it is replaced. The new
// one starts at the time of the upkeep and gets a fresh id, fresh secrets and the origin Reset, so
// it cannot be tied to the old one by them.
TEST_F(Consent, RenewalExactlyAtTheEnd) {
  ASSERT_TRUE(turn_on_at(kStart).ok());
  const ProtectedState before = stored();
  const std::int64_t end = before.active->expires_at;

  auto s = refresh(end - 1);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->active->measurement_id, before.active->measurement_id);

  s = refresh(end);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->active);
  EXPECT_NE(s->active->measurement_id, before.active->measurement_id);
  EXPECT_TRUE(is_uuid(s->active->measurement_id));
  EXPECT_EQ(s->active->entry->origin, daily::Origin::Reset);
  EXPECT_EQ(s->active->started_at, end);
  EXPECT_EQ(s->active->expires_at, end + kIntervalSeconds);
  EXPECT_FALSE(s->active->secret == before.active->secret);
  EXPECT_TRUE(s->pending.empty()) << "the ended interval is not queued for deletion";
  EXPECT_EQ(stored(), s.value());
}

// Renewal needs an available store and a flag that is not false; an absent flag counts as consent.
// Otherwise the interval is dropped, the flag becomes false and the last deletion reads expired.
// Both outcomes are saved.
TEST_F(Consent, AnIntervalEndingWithoutRenewalIsDropped) {
  struct Case {
    const char* name;
    bool available;
    std::optional<bool> continued;
    bool renewed;
  };
  const Case cases[] = {
      {"older document without the flag", true, std::nullopt, true},
      {"consent continues", true, true, true},
      {"store unavailable", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtectedState s;
    s.continued_consent = c.continued;
    s.active = interval(kIdA, kStart);
    put_state(s);
    ctx_.available = c.available;
    auto r = refresh(kStart + kIntervalSeconds + 5);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->active.has_value(), c.renewed);
    EXPECT_EQ(r->continued_consent, c.renewed);
    EXPECT_EQ(r->last_deletion, c.renewed ? DeletionStatus::None : DeletionStatus::Expired);
    EXPECT_EQ(stored(), r.value());
  }
}

TEST_F(Consent, ExpiredPendingDeletionsLeaveAndSayExpired) {
  ProtectedState s;
  s.continued_consent = false;
  // The two deletions end 100 seconds apart, so the upkeep at the first one's end removes it and
  // must keep the second.
  s.pending.push_back(deletion(1, kStart - 100));
  s.pending.push_back(deletion(2, kStart));
  s.last_deletion = DeletionStatus::Complete;
  put_state(s);
  // One second before the first end both remain. The status says pending although last_deletion is
  // complete, because open deletions take precedence over the last result.
  EXPECT_EQ(status(kStart - 100 + kIntervalSeconds - 1).value().deletion_status, DeletionStatus::Pending);
  EXPECT_EQ(stored().pending.size(), 2u);
  auto r = refresh(kStart - 100 + kIntervalSeconds);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->pending.size(), 1u);
  EXPECT_EQ(r->pending[0].measurement_id, uuid_for(2));
  EXPECT_EQ(r->last_deletion, DeletionStatus::Expired);
  EXPECT_EQ(stored(), r.value());
}

TEST_F(Consent, AnInvalidTimeMarksTheIntervalIncomplete) {
  ASSERT_TRUE(turn_on_at(kStart).ok());
  const std::string id = stored().active->measurement_id;
  const Bytes before = raw();
  // The first second after the year 9999 and the last second before the year 0000, each just
  // outside the accepted range.
  for (std::int64_t t : {std::int64_t{253'402'300'800}, std::int64_t{-62'167'219'201}}) {
    EXPECT_EQ(refresh(t).error(), codes::kInvalidTime);
  }
  // The time check runs on a loaded state, so the active id is known and the loss is reported once
  // per attempt, with count 0. Nothing is saved.
  EXPECT_EQ(losses_, (std::vector<std::pair<std::string, std::uint64_t>>{{id, 0}, {id, 0}}));
  EXPECT_EQ(raw(), before);
}

// A permit needs an available store, a time not before the start and an entry. The enabled flag is
// looser: it stays true for an interval whose entry is missing, so it must not be used in place of
// a permit.
TEST_F(Consent, PermitOnlyFromTheStartOfAnIntervalWithAnEntry) {
  ProtectedState s;
  s.continued_consent = true;
  s.active = interval(kIdA, kStart);
  EXPECT_FALSE(current_permit(s, true, kStart - 1));
  EXPECT_FALSE(current_interval(s, true, kStart - 1));
  EXPECT_EQ(current_interval(s, true, kStart), std::string(kIdA));
  EXPECT_FALSE(current_permit(s, false, kStart));
  s.active->entry.reset();
  EXPECT_FALSE(current_permit(s, true, kStart + 10));
  EXPECT_TRUE(status_of(s, true).enabled);
}

TEST_F(Consent, ARandomSourceFailingAtAnyDrawChangesNothing) {
  // Turning on draws the deletion secret, the id, the sending secret; the
  // renewal draws the id and both secrets.
  for (std::size_t draw = 0; draw < 3; ++draw) {
    SCOPED_TRACE(draw);
    Consent::SetUp();
    // Each round gets its own keychain and random source, so no item or draw count is left from
    // the round before.
    auto keychain = std::make_shared<MemoryKeychain>();
    MacProtectedStore store(keychain);
    testing_support::ScriptedRandom random;
    ConsentContext ctx{store, random, true, entry_, dirty_, ctx_.record_loss};
    random.fail_draw(draw);
    ProtectedState empty;
    EXPECT_EQ(turn_on(ctx, empty, kStart).error(), codes::kRandomUnavailable);
    // A failed draw must leave no item behind and no active interval in the caller's state, since
    // turn_on changes the state only after a successful save.
    EXPECT_FALSE(keychain->contains(kProtectedAccount));
    EXPECT_FALSE(empty.active);

    ProtectedState s;
    s.continued_consent = true;
    s.active = interval(kIdA, kStart);
    ASSERT_TRUE(keychain->put(kProtectedAccount, serialize_document(s).view()).ok());
    const Bytes before = keychain->bytes(kProtectedAccount);
    random.fail_draw(3 + draw);
    auto loaded = load_protected(store);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(consent_step(ctx, loaded.value(), kStart + kIntervalSeconds).error(), codes::kRandomUnavailable);
    EXPECT_EQ(keychain->bytes(kProtectedAccount), before);
  }
}

TEST(RandomId, AlwaysAVersion4UuidInLowerCase) {
  std::set<std::string> seen;
  // Repeated with the system's random source because a wrongly set version or variant digit would
  // show up only for some draws.
  for (int i = 0; i < 2000; ++i) {
    auto id = random_id(base::system_random());
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(is_uuid(id.value())) << id.value();
    // Index 14 is the first character of the third group (8 + 1 + 4 + 1 characters come before
    // it), which holds the version.
    EXPECT_EQ(id.value()[14], '4');
    seen.insert(id.value());
  }
  EXPECT_EQ(seen.size(), 2000u);
  testing_support::ScriptedRandom failing;
  failing.fail_all();
  EXPECT_EQ(random_id(failing).error(), codes::kRandomUnavailable);
  EXPECT_EQ(credentials::random_sending_secret(failing).error(), codes::kRandomUnavailable);
}

// Covers the allowed first digits of the fourth group (8, 9, b) and c just past them, then upper
// case, version 3 and a non-hex letter. The case without its first hyphen has an extra final digit
// to stay at 36 characters, so a check of the length alone would let it through.
TEST(UuidForm, Table) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(kIdA), true},
      {"0f8e4c2a-1b3d-4e5f-9a6b-7c8d9e0f1a2b", true},
      {"0f8e4c2a-1b3d-4e5f-ba6b-7c8d9e0f1a2b", true},
      {"0F8e4c2a-1b3d-4e5f-8a6b-7c8d9e0f1a2b", false},
      {"0f8e4c2a-1b3d-3e5f-8a6b-7c8d9e0f1a2b", false},
      {"0f8e4c2a-1b3d-4e5f-ca6b-7c8d9e0f1a2b", false},
      {"0f8e4c2a1b3d-4e5f-8a6b-7c8d9e0f1a2b0", false},
      {"0f8e4c2a-1b3d-4e5f-8a6b-7c8d9e0f1a2", false},
      {"0f8e4c2a-1b3d-4e5f-8a6b-7c8d9e0f1a2g", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(is_uuid(id), ok) << id;
}

// ------------------------------------------------------------ the document

std::string base_document() {
  // One active interval and one pending deletion, so edits can reach the members of both. The
  // deletion starts 50 seconds earlier and runs from 1704067150 to 1711843150, which gives it
  // times that differ from the interval's.
  ProtectedState s;
  s.continued_consent = true;
  s.active = interval(kIdA, kStart);
  s.pending.push_back({std::string(kIdB), filled(0x03), kStart - 50, kStart - 50 + kIntervalSeconds});
  return std::string(serialize_document(s).text());
}

// Replaces the first match only; the active interval is written before the pending list, so a
// member name found in both is changed in the active one. A text that is not found fails the test,
// since otherwise an unedited document would pass as an accepted form.
std::string edited(std::string_view from, std::string_view to) {
  std::string s = base_document();
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Secrets are stored as JSON arrays of decimal numbers: secret_text(3, 2) gives [3,3].
std::string secret_text(std::uint8_t v, std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(v);
  return s + "]";
}

// Passes a view of the string's own bytes, so the text must outlive the call; the result does not
// depend on it here.
Result<ProtectedState> parse(const std::string& text) {
  return parse_document({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(ProtectedDocument, WrittenCompactInItsOrder) {
  ProtectedState s;
  s.last_deletion = DeletionStatus::Complete;
  // An absent consent flag is left out altogether, while an absent interval is written as null.
  EXPECT_EQ(serialize_document(s).text(), R"({"active":null,"pending":[],"last_deletion":"complete"})");
  const std::string doc = base_document();
  // Documents hold secrets: they are compared, never printed.
  EXPECT_TRUE(doc.starts_with(R"({"continued_consent":true,"active":{"measurement_id":"0f8e4c2a)"));
  EXPECT_NE(doc.find(R"(,"consent_version":"v1","started_at":1704067200,"expires_at":1711843200,"entry":{"build":)"
                     R"({"appVersion":"1.4.0","osFamily":"macos","architecture":"x64"},"origin":"unknown",)"
                     R"("channel":"pilot"}},"pending":[{"measurement_id":"1a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d",)"
                     R"("secret":)" +
                     secret_text(3, 32) +
                     R"(,"requested_at":1704067150,"expires_at":1711843150}],)"
                     R"("last_deletion":"none"})"),
            std::string::npos);
  // Reading and writing again must give the same text, so loading and saving an unchanged state
  // does not alter the item.
  auto back = parse(doc);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(serialize_document(back.value()).text(), doc);
}

TEST(ProtectedDocument, AcceptedForms) {
  const std::string doc = base_document();
  // Trailing spaces are allowed, so padding reaches the size limit without touching the content.
  // The subtraction is unsigned and relies on the base document being shorter than kMaxDocument.
  std::string padded = doc + std::string(kMaxDocument - doc.size(), ' ');
  ASSERT_EQ(padded.size(), 32'768u);
  const std::pair<const char*, std::string> accepted[] = {
      {"as written", doc},
      {"no consent flag with an interval", edited(R"("continued_consent":true,)", "")},
      {"null consent flag", edited(R"("continued_consent":true)", R"("continued_consent":null)")},
      {"members in another order",
       R"({"last_deletion":"expired","pending":[],"active":{"entry":null,"expires_at":1711843200,)"
       R"("started_at":1704067200,"consent_version":"v1","secret":)" +
           secret_text(1, 32) + R"(,"measurement_id":"0f8e4c2a-1b3d-4e5f-8a6b-7c8d9e0f1a2b"}})"},
      {"no sending secret", edited(R"("sending_secret":)" + secret_text(0xB2, 32) + ",", "")},
      {"null sending secret and entry",
       edited(R"("sending_secret":)" + secret_text(0xB2, 32), R"("sending_secret":null)")},
      {"exactly 32,768 bytes", padded},
      {"only the required members", R"({"pending":[],"last_deletion":"none"})"},
  };
  for (const auto& [name, text] : accepted) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(parse(text).ok());
  }
}

// Every refusal gives the same error, so callers learn that the item is unusable but not why. The
// edits keep other rules satisfied where that matters: the start before the year 0000 has its end
// moved along, leaving exactly 90 days between them.
TEST(ProtectedDocument, RefusedForms) {
  const std::string doc = base_document();
  // The leading quote keeps this from matching inside "sending_secret", where an underscore comes
  // before the word.
  const std::string a_secret = R"("secret":)" + secret_text(0xA1, 32);
  const std::pair<const char*, std::string> refused[] = {
      {"32,769 bytes", doc + std::string(kMaxDocument + 1 - doc.size(), ' ')},
      {"not JSON", "consent"},
      {"extra member", edited(R"("last_deletion")", R"("extra":1,"last_deletion")")},
      {"extra interval member", edited(R"("consent_version")", R"("note":"x","consent_version")")},
      {"repeated member", edited(R"("last_deletion":"none")", R"("last_deletion":"none","last_deletion":"none")")},
      {"repeated interval member", edited(a_secret, a_secret + "," + a_secret)},
      {"wrong type", edited(R"("started_at":1704067200)", R"("started_at":"1704067200")")},
      {"fractional time", edited(R"("started_at":1704067200)", R"("started_at":1704067200.0)")},
      {"unknown deletion status", edited(R"("last_deletion":"none")", R"("last_deletion":"gone")")},
      {"missing pending", edited(R"("pending":[{)", R"("x":[{)")},
      {"missing deletion member", edited(R"(,"requested_at":1704067150)", "")},
      {"trailing data", doc + " {}"},
      {"31-byte secret", edited(a_secret, R"("secret":)" + secret_text(0xA1, 31))},
      {"33-byte secret", edited(a_secret, R"("secret":)" + secret_text(0xA1, 33))},
      {"secret byte above 255", edited(a_secret, R"("secret":[256)" + secret_text(0xA1, 31).substr(1))},
      {"upper-case id", edited("0f8e4c2a", "0F8E4C2A")},
      {"consent v2", edited(R"("consent_version":"v1")", R"("consent_version":"v2")")},
      {"interval one second short", edited(R"("expires_at":1711843200)", R"("expires_at":1711843199)")},
      {"flag false with an interval", edited(R"("continued_consent":true)", R"("continued_consent":false)")},
      {"flag true without an interval",
       R"({"continued_consent":true,"active":null,"pending":[],"last_deletion":"none"})"},
      {"pending id equals the active id", edited(std::string(kIdB), std::string(kIdA))},
      {"pending requested at its end", edited(R"("requested_at":1704067150)", R"("requested_at":1711843150)")},
      {"pending longer than 90 days", edited(R"("requested_at":1704067150)", R"("requested_at":1704067149)")},
      {"entry with an invalid version", edited(R"("appVersion":"1.4.0")", R"("appVersion":"1.4")")},
      {"start before the year 0000", edited(R"("started_at":1704067200,"expires_at":1711843200)",
                                            R"("started_at":-62167219201,"expires_at":-62159443201)")},
      {"deep nesting",
       edited(R"("pending":[)", R"("pending":[)" + std::string(130, '[') + std::string(130, ']') + ",")},
  };
  for (const auto& [name, text] : refused) {
    // Only the case's name is traced; the text holds secrets and stays out of the output.
    SCOPED_TRACE(name);
    auto r = parse(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), codes::kProtectedStoreUnavailable);
  }
  // 33 intervals in all.
  ProtectedState s;
  s.continued_consent = true;
  s.active = interval(kIdA, kStart);
  // 32 pending and one active make 33. The text is still far below kMaxDocument, so it is the
  // count that gets it refused, and removing one entry makes it valid again.
  for (std::size_t i = 0; i < 32; ++i) s.pending.push_back(deletion(i + 100, kStart));
  EXPECT_FALSE(parse_document(serialize_document(s).view()).ok());
  s.pending.pop_back();
  EXPECT_TRUE(parse_document(serialize_document(s).view()).ok());
  // Two pending entries with one id.
  s.pending.push_back(deletion(100, kStart));
  s.active.reset();
  s.continued_consent = false;
  EXPECT_FALSE(parse_document(serialize_document(s).view()).ok());
}

// An unreadable document may hold secrets still needed for deletions, so no operation may replace
// it with an empty or new state. Each of the three calls stops at the load, before it could save.
TEST_F(Consent, ARejectedDocumentIsNeverRewritten) {
  const std::string bad = edited(R"("consent_version":"v1")", R"("consent_version":"v2")");
  ASSERT_TRUE(keychain_->put(kProtectedAccount, Bytes(bad.begin(), bad.end())).ok());
  const std::size_t before = writes();
  EXPECT_EQ(status(kStart).error(), codes::kProtectedStoreUnavailable);
  EXPECT_EQ(turn_on_at(kStart).error(), codes::kProtectedStoreUnavailable);
  EXPECT_EQ(withdraw_protected(store_, kStart, kStart).error(), codes::kProtectedStoreUnavailable);
  EXPECT_EQ(writes(), before);
  EXPECT_EQ(raw(), Bytes(bad.begin(), bad.end()));
}

}  // namespace
}  // namespace measurement
