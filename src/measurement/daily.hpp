#pragma once
// The daily usage record: one snapshot per consent interval, Japan-time day
// and application version, as stored in the measurement database and uploaded
// to the service, with the operation records that the recorder follows.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/enum_text.hpp"
#include "base/random.hpp"
#include "measurement/error.hpp"
#include "measurement/json_io.hpp"

namespace measurement {
struct ActiveInterval;
}

namespace measurement::daily {

enum class OsFamily : std::uint8_t { Macos, Windows };
PELORINE_ENUM_TEXTS(OsFamily, {Macos, "macos"}, {Windows, "windows"})
enum class Architecture : std::uint8_t { X64, Arm64, Unknown };
PELORINE_ENUM_TEXTS(Architecture, {X64, "x64"}, {Arm64, "arm64"}, {Unknown, "unknown"})
enum class Channel : std::uint8_t { Pilot, Test };
PELORINE_ENUM_TEXTS(Channel, {Pilot, "pilot"}, {Test, "test"})
enum class Origin : std::uint8_t { Fresh, Existing, Reset, Unknown };
PELORINE_ENUM_TEXTS(Origin, {Fresh, "fresh"}, {Existing, "existing"}, {Reset, "reset"}, {Unknown, "unknown"})
enum class StartTrigger : std::uint8_t { Manual, Automatic, Unknown };
PELORINE_ENUM_TEXTS(StartTrigger, {Manual, "manual"}, {Automatic, "automatic"}, {Unknown, "unknown"})

std::string_view text(OsFamily v);
std::string_view text(Architecture v);
std::string_view text(Channel v);
std::string_view text(Origin v);
std::string_view text(StartTrigger v);

struct BuildContext {
  std::string app_version;
  OsFamily os_family = OsFamily::Macos;
  Architecture architecture = Architecture::X64;
  // Only the version text decides: three dot-separated groups of 1 to 4
  // digits, optionally "-" and dot- or hyphen-separated alphanumeric
  // identifiers, at most 64 bytes, no "+build" suffix.
  bool valid() const;
  bool operator==(const BuildContext&) const = default;
};

struct EntryContext {
  BuildContext build;
  Origin origin = Origin::Unknown;
  Channel channel = Channel::Pilot;
  bool operator==(const EntryContext&) const = default;
};

// The running build as the service knows it. The service accepts only these
// values, so they stay as they are on every platform.
BuildContext this_build();
// This build's entry context for an interval the user turns on.
EntryContext this_entry();

struct Subject {
  std::string started_at;
  std::string expires_at;
  std::string entry_app_version;
  OsFamily entry_os_family = OsFamily::Macos;
  Origin origin = Origin::Unknown;
  bool operator==(const Subject&) const = default;
};

struct Counters {
  std::uint64_t manual_starts = 0;
  std::uint64_t automatic_starts = 0;
  std::uint64_t unknown_starts = 0;
  std::uint64_t completed_sessions = 0;
  std::uint64_t abandoned_sessions = 0;
  std::uint64_t copresent_completed_sessions = 0;
  bool operator==(const Counters&) const = default;
};

struct CopresenceCounts {
  std::uint64_t within30s = 0;
  std::uint64_t not_reached = 0;
  std::uint64_t hidden = 0;
  std::uint64_t connection_failed = 0;
  std::uint64_t unknown = 0;
  bool operator==(const CopresenceCounts&) const = default;
};

struct AttemptCounts {
  std::uint64_t attempts = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  bool operator==(const AttemptCounts&) const = default;
};

struct Quality {
  std::uint64_t dropped_count = 0;
  bool incomplete = false;
  bool operator==(const Quality&) const = default;
};

struct UsageDaySnapshot {
  std::uint8_t schema_version = 1;
  std::string event_name = "usage_day_updated";
  std::string event_id;
  std::string measurement_id;
  std::string consent_version;
  std::uint64_t revision = 0;
  std::string jst_day;
  std::string app_version;
  OsFamily os_family = OsFamily::Macos;
  Architecture architecture = Architecture::X64;
  Channel channel = Channel::Pilot;
  Subject subject;
  Counters counters;
  CopresenceCounts copresence;
  AttemptCounts connection;
  AttemptCounts update;
  Quality quality;
  bool operator==(const UsageDaySnapshot&) const = default;
};

struct OperationKind {
  enum class Tag : std::uint8_t { Session, Connection, Update };
  Tag tag = Tag::Session;
  StartTrigger trigger = StartTrigger::Unknown;  // sessions only
  static OperationKind session(StartTrigger t) { return {Tag::Session, t}; }
  static OperationKind connection() { return {Tag::Connection, StartTrigger::Unknown}; }
  static OperationKind update() { return {Tag::Update, StartTrigger::Unknown}; }
  bool operator==(const OperationKind& o) const {
    return tag == o.tag && (tag != Tag::Session || trigger == o.trigger);
  }
};

struct OperationData {
  std::string id;
  std::string interval;
  std::int64_t started_at = 0;
  BuildContext build;
  OperationKind kind;
  bool operator==(const OperationData&) const = default;
};

struct OperationState {
  OperationData operation;
  bool finished = false;
  bool diagnosed = false;
  bool interrupted = false;
  bool operator==(const OperationState&) const = default;
};

// An outbox row as loaded for upload.
struct PendingSnapshot {
  std::string day_key;
  UsageDaySnapshot snapshot;
};

inline constexpr std::int64_t kJstOffset = 32'400;
inline constexpr std::int64_t kDaySeconds = 86'400;
inline constexpr std::int64_t kAcceptWindow = 691'200;  // 8 days

// UTC second of 00:00 Japan time on the Japan-time date of `t`.
std::int64_t day_start(std::int64_t t);
// min(interval end, day start + 8 days), without overflow.
std::int64_t deadline(std::int64_t day_start, std::int64_t expires_at);
// "interval:dayStart:appVersion:1".
std::string key(const OperationData& operation);
// "YYYY-MM-DDTHH:MM:SSZ", or "measurement_invalid_time" outside the years 0000..9999.
Result<std::string> utc(std::int64_t t);
// The Japan-time date "YYYY-MM-DD" of `t`.
Result<std::string> jst_day(std::int64_t t);

// The zero snapshot of the operation's day in `interval`.
Result<UsageDaySnapshot> empty(const OperationData& operation, const ActiveInterval& interval,
                               base::RandomSource& random);

Result<std::string> encode(const UsageDaySnapshot& snapshot);
Result<std::string> encode(const OperationState& state);
Result<UsageDaySnapshot> decode_snapshot(std::string_view text);
Result<OperationState> decode_state(std::string_view text);
// The upload body: a JSON array of the snapshots in order.
Result<std::string> upload_body(std::span<const UsageDaySnapshot> snapshots);

// Pieces shared with the keychain document.
void write(json::Writer& w, const BuildContext& b);
void write(json::Writer& w, const EntryContext& e);
bool read(json::Reader& r, BuildContext& out);
bool read(json::Reader& r, EntryContext& out);

}  // namespace measurement::daily
