#pragma once
// Consent intervals and the protected state kept in the keychain: the
// document, its validation, the zeroing of its secrets, random ids and
// secrets, and the consent rules (turning on, withdrawing, renewal, status,
// permits) as functions over a protected store, a state and the time.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/enum_text.hpp"
#include "base/json.hpp"
#include "base/presence/credential/secret_bytes.hpp"
#include "base/random.hpp"
#include "measurement/daily.hpp"
#include "measurement/error.hpp"
#include "measurement/protected_store.hpp"

namespace measurement {

using presence::credential::SecretBytes;

inline constexpr std::int64_t kIntervalSeconds = 7'776'000;  // 90 days
inline constexpr std::size_t kSecretSize = 32;
inline constexpr std::size_t kMaxIntervals = 32;  // pending deletions + the active one
inline constexpr std::size_t kMaxDocument = 32'768;
inline constexpr std::string_view kConsentVersion = "v1";

enum class DeletionStatus : std::uint8_t { None, Pending, Complete, Expired };
PELORINE_ENUM_TEXTS(DeletionStatus, {None, "none"}, {Pending, "pending"}, {Complete, "complete"}, {Expired, "expired"})
std::string_view text(DeletionStatus s);

// Secrets are wiped when an interval or deletion is dropped (SecretBytes).
struct ActiveInterval {
  std::string measurement_id;
  SecretBytes secret;
  std::optional<SecretBytes> sending_secret;
  std::string consent_version;
  std::int64_t started_at = 0;
  std::int64_t expires_at = 0;
  std::optional<daily::EntryContext> entry;

  ActiveInterval clone() const;
  bool operator==(const ActiveInterval&) const = default;
};

struct StoredDeletion {
  std::string measurement_id;
  SecretBytes secret;
  std::int64_t requested_at = 0;
  std::int64_t expires_at = 0;

  StoredDeletion clone() const;
  bool operator==(const StoredDeletion&) const = default;
};

struct ProtectedState {
  std::optional<bool> continued_consent;
  std::optional<ActiveInterval> active;
  std::vector<StoredDeletion> pending;
  DeletionStatus last_deletion = DeletionStatus::None;

  ProtectedState clone() const;
  bool operator==(const ProtectedState&) const = default;
};

struct MeasurementStatus {
  bool available = false;
  bool enabled = false;
  DeletionStatus deletion_status = DeletionStatus::None;
  std::uint64_t pending_deletion_count = 0;
  bool operator==(const MeasurementStatus&) const = default;
};
// {"available":…,"enabled":…,"deletionStatus":…,"pendingDeletionCount":…}
base::Json to_json(const MeasurementStatus& s);

// The consent window published to the recorder.
struct Permit {
  std::string measurement_id;
  std::int64_t started_at = 0;
  std::int64_t expires_at = 0;
  bool operator==(const Permit&) const = default;
};

// Lower-case version-4 UUID text.
bool is_uuid(std::string_view id);

// The document: compact, members in a fixed order. Reading accepts any order,
// refuses unknown, repeated and mistyped members and trailing data, then checks
// the invariants in their order. Neither keeps a copy of a secret anywhere
// but in wiping buffers.
Result<ProtectedState> parse_document(std::span<const std::uint8_t> bytes);
SecretBytes serialize_document(const ProtectedState& state);

// Reads and validates the item; a missing item is the empty state. The read
// bytes are wiped on every path; the item is never changed.
Result<ProtectedState> load_protected(ProtectedStore& store);
// Writes the state; on failure sets `*dirty` (when given) and returns the
// store's error. The serialised bytes are wiped either way.
Result<void> save(ProtectedStore& store, const ProtectedState& state, bool* dirty);
// Consent withdrawn on the keychain side alone (usable without the database).
// The active interval becomes a pending deletion (or counts as expired when it
// has ended); writes nothing when there was nothing to withdraw.
Result<void> withdraw_protected(ProtectedStore& store, std::int64_t now, std::int64_t requested_at);

Result<std::string> random_id(base::RandomSource& random);
namespace credentials {
Result<SecretBytes> random_sending_secret(base::RandomSource& random);
}

// What the consent rules need of the measurement store.
struct ConsentContext {
  ProtectedStore& store;
  base::RandomSource& random;
  bool available;
  const daily::EntryContext& entry;
  bool& protected_dirty;
  // Marks the interval's quality incomplete (count 0) in the database.
  std::function<Result<void>(std::string_view measurement_id, std::uint64_t count)> record_loss;
};

// The consent step of the upkeep before every use: time check, expired
// pending deletions, end or renewal of the interval; saves when it changed
// anything. On failure nothing is saved.
Result<void> consent_step(ConsentContext& ctx, ProtectedState& state, std::int64_t now);

// Turning on after the upkeep: starts an interval unless one is active. The
// state is changed only when the new interval was saved.
Result<void> turn_on(ConsentContext& ctx, ProtectedState& state, std::int64_t now);

MeasurementStatus status_of(const ProtectedState& state, bool available);
std::optional<Permit> current_permit(const ProtectedState& state, bool available, std::int64_t now);
std::optional<std::string> current_interval(const ProtectedState& state, bool available, std::int64_t now);

}  // namespace measurement
