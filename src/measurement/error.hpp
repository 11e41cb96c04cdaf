#pragma once
// The error of every fallible measurement operation: one of eleven code texts,
// answered to the page as {"code": CODE}.
#include <ostream>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace measurement {

struct MeasurementError {
  std::string_view code;
  bool operator==(const MeasurementError&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const MeasurementError& e) { return os << e.code; }
};

namespace codes {
inline constexpr MeasurementError kUnavailable{"measurement_unavailable"};
inline constexpr MeasurementError kInvalidTime{"measurement_invalid_time"};
inline constexpr MeasurementError kDeletionCapacity{"measurement_deletion_capacity"};
inline constexpr MeasurementError kRandomUnavailable{"measurement_random_unavailable"};
inline constexpr MeasurementError kProtectedStoreUnavailable{"measurement_protected_store_unavailable"};
inline constexpr MeasurementError kStoreUnavailable{"measurement_store_unavailable"};
inline constexpr MeasurementError kInvalidContext{"measurement_invalid_context"};
inline constexpr MeasurementError kMetadataMissing{"measurement_metadata_missing"};
inline constexpr MeasurementError kNotReady{"measurement_not_ready"};
inline constexpr MeasurementError kWithdrawalPending{"measurement_withdrawal_pending"};
inline constexpr MeasurementError kCounterCapacity{"measurement_counter_capacity"};
}  // namespace codes

template <class T>
using Result = base::Result<T, MeasurementError>;

inline base::Err<MeasurementError> fail(MeasurementError e) { return base::err(e); }

// The command error form: {"code":"measurement_not_ready"}.
inline base::Json to_command_error(const MeasurementError& e) {
  base::Json j = base::Json::object();
  j["code"] = std::string(e.code);
  return j;
}

// Largest count, revision or loss total (2^53 - 1): what a double holds exactly.
inline constexpr std::uint64_t kCountMax = 9'007'199'254'740'991ull;

}  // namespace measurement
