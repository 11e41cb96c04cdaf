#pragma once
// The measurement store: "measurement.sqlite3" (days, outbox, operations,
// quarantine, quality, the withdrawal marker) together with the consent state
// in the keychain. Every operation begins with the upkeep (`refresh`). Not
// thread-safe: every call is made under the LazyMeasurement lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/random.hpp"
#include "base/sqlite.hpp"
#include "measurement/consent.hpp"
#include "measurement/daily.hpp"
#include "measurement/error.hpp"
#include "measurement/protected_store.hpp"
#include "measurement/transport_types.hpp"

namespace measurement {

inline constexpr std::int64_t kMaxDayRows = 100;
inline constexpr std::int64_t kMaxOutboxRows = 100;
inline constexpr std::int64_t kMaxOperationRows = 10'000;
inline constexpr std::size_t kMaxUploadRows = 20;
inline constexpr std::size_t kMaxUploadBody = 65'536;
// A statement waits this long for a lock held elsewhere before failing.
inline constexpr int kBusyTimeoutMillis = 100;

struct OperationEvent {
  enum class Type : std::uint8_t { Start, SessionEnd, Diagnosis, AttemptEnd };
  enum class SessionOutcome : std::uint8_t { CompletedAlone, CompletedWithOthers, Abandoned, Unknown };
  enum class DiagnosisOutcome : std::uint8_t { Within30s, NotReached, Hidden, ConnectionFailed, Unknown };
  enum class AttemptOutcome : std::uint8_t { Succeeded, Failed, Unknown };

  Type type = Type::Start;
  std::uint8_t outcome = 0;  // by type, in the order above

  static OperationEvent start() { return {Type::Start, 0}; }
  static OperationEvent session_end(SessionOutcome o) { return {Type::SessionEnd, static_cast<std::uint8_t>(o)}; }
  static OperationEvent diagnosis(DiagnosisOutcome o) { return {Type::Diagnosis, static_cast<std::uint8_t>(o)}; }
  static OperationEvent attempt_end(AttemptOutcome o) { return {Type::AttemptEnd, static_cast<std::uint8_t>(o)}; }
};

namespace daily {
// Stores the snapshot with the next revision and a fresh event id, in the
// day row and the outbox, and lifts the day's quarantine. Inside the caller's
// transaction.
Result<void> put_snapshot(base::sqlite::Connection& c, base::RandomSource& random, std::string_view day_key,
                          UsageDaySnapshot& snapshot, std::int64_t deadline);
// Moves the interval's pending losses into the snapshot's quality.
Result<void> apply_quality(base::sqlite::Connection& c, UsageDaySnapshot& snapshot);
// Adds `count` lost operations (0: only marks the interval incomplete).
Result<void> record_loss(base::sqlite::Connection& c, std::string_view measurement_id, std::uint64_t count);
}  // namespace daily

class Measurement {
 public:
  // Opens (creating when missing) the database at the absolute `path`. The
  // keychain is not read here.
  static Result<Measurement> open(const std::filesystem::path& path, bool available,
                                  std::shared_ptr<ProtectedStore> protected_store,
                                  base::RandomSource& random = base::system_random());

  Measurement(Measurement&&) noexcept = default;
  Measurement& operator=(Measurement&&) noexcept = default;

  // Upkeep before every use: a pending withdrawal, the consent step, stale
  // rows, and once per open the recovery of interrupted operations.
  Result<ProtectedState> refresh(std::int64_t now);

  Result<bool> apply(const daily::OperationData& operation, const OperationEvent& event, std::int64_t now);
  Result<bool> accept_time(const ActiveInterval& interval, std::int64_t now, std::uint64_t drop);
  Result<void> record_runtime_loss(std::string_view measurement_id, std::uint64_t count, std::int64_t now);
  Result<std::optional<daily::OperationData>> prepare_captured_operation(std::string_view measurement_id,
                                                                         daily::OperationKind kind,
                                                                         std::int64_t started_at, std::int64_t now);

  // Consent.
  Result<ProtectedState> load_protected();
  Result<void> save(const ProtectedState& state);
  static Result<void> withdraw_protected(ProtectedStore& store, std::int64_t now, std::int64_t requested_at);
  Result<MeasurementStatus> set_enabled(bool enabled, std::int64_t now);
  Result<MeasurementStatus> status(std::int64_t now);
  Result<std::optional<std::string>> current_interval(std::int64_t now);
  Result<std::optional<Permit>> current_permit(std::int64_t now);

  // Material for the sender and what it reports back.
  Result<std::optional<transport::RegistrationMaterial>> registration_material(std::int64_t now);
  Result<std::optional<transport::UploadMaterial>> upload_material(std::int64_t now);
  Result<bool> sending_credentials_current(const credentials::SendingCredentials& credentials, std::int64_t now);
  Result<bool> acknowledge(const daily::PendingSnapshot& row, std::int64_t now);
  Result<bool> quarantine(const daily::PendingSnapshot& row, std::int64_t now);
  Result<std::vector<DeletionRequest>> pending_deletions(std::int64_t now);
  Result<bool> acknowledge_deletion(const DeletionRequest& request, std::int64_t now);
  Result<MeasurementStatus> revoke_at(std::int64_t now, std::int64_t requested_at);
  Result<void> finish_withdrawal(std::int64_t now);

  bool available() const { return available_; }
  bool protected_dirty() const { return protected_dirty_; }
  const daily::EntryContext& entry_context() const { return entry_context_; }
  base::sqlite::Connection& connection() { return db_; }

 private:
  Measurement(base::sqlite::Connection db, bool available, std::shared_ptr<ProtectedStore> protected_store,
              base::RandomSource& random);
  ConsentContext consent_context();
  Result<void> stale_check(const std::string& current_id, std::int64_t now);
  Result<void> recover_operations();
  // `lose` of the event rules: count one loss, commit what is open.
  Result<bool> lose(std::string_view measurement_id, base::sqlite::Transaction* tx);

  base::sqlite::Connection db_;
  daily::EntryContext entry_context_;
  bool available_ = true;
  bool protected_dirty_ = false;
  bool operations_reconciled_ = false;
  std::shared_ptr<ProtectedStore> protected_store_;
  base::RandomSource* random_;
};

}  // namespace measurement
