#pragma once
// What the rest of the program sees of presence: the snapshot the page draws
// ("pelorine-presence-state") and measurement reads, and the roster view it is
// drawn from (seven display slots and the last received emote).
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/enum_text.hpp"
#include "base/json.hpp"
#include "base/timer/clock.hpp"
#include "presence/protocol.hpp"
#include "presence/session/session.hpp"

namespace presence::driver {

using protocol::EmoteKind;
using session::Duration;

enum class ConnectionStatus : std::uint8_t { Connected, Connecting, Reconnecting, Offline };
PELORINE_ENUM_TEXTS(ConnectionStatus, {Connected, "connected"}, {Connecting, "connecting"},
                    {Reconnecting, "reconnecting"}, {Offline, "offline"})
enum class ConnectionFailure : std::uint8_t {
  CapacityReached,
  NetworkUnavailable,
  CredentialUnavailable,
  RateLimited,
  ServiceUnavailable,
};
PELORINE_ENUM_TEXTS(ConnectionFailure, {CapacityReached, "capacity_reached"},
                    {NetworkUnavailable, "network_unavailable"}, {CredentialUnavailable, "credential_unavailable"},
                    {RateLimited, "rate_limited"}, {ServiceUnavailable, "service_unavailable"})

std::string_view wire_name(ConnectionStatus status);
std::string_view wire_name(ConnectionFailure failure);

struct DriverMember {
  std::uint64_t slot = 0;
  bool resting = false;
  bool stale = false;
  bool operator==(const DriverMember&) const = default;
};

struct ReceivedEmote {
  EmoteKind kind = EmoteKind::Dots;
  std::uint64_t sequence = 0;
  std::uint64_t slot = 0;
  bool operator==(const ReceivedEmote&) const = default;
};

struct DriverSnapshot {
  std::optional<ConnectionFailure> connection_failure;
  std::optional<bool> connection_retryable;
  std::uint64_t measurement_revision = 0;
  std::uint64_t visit_generation = 0;
  ConnectionStatus connection = ConnectionStatus::Offline;
  std::uint64_t visible_count = 0;
  std::vector<DriverMember> members;
  std::optional<ReceivedEmote> received_emote;
  // Never serialised: they feed the worker's change test and measurement.
  std::optional<std::uint64_t> attempt_failed_changes;
  std::optional<std::uint64_t> socket_epoch;
  std::optional<std::uint64_t> last_revision;
  std::optional<timer::Duration> published_at;  // continuous clock, set by the worker
  bool attempt_failed = false;

  bool operator==(const DriverSnapshot&) const = default;
};

// True when anything but measurementRevision and publishedAt differs: the
// worker raises the revision exactly then.
bool differs_for_publication(const DriverSnapshot& a, const DriverSnapshot& b);

// The page's payload, members in this order, compact when written.
base::Json to_json(const DriverSnapshot& s);
std::string to_text(const DriverSnapshot& s);

// How long a received emote stays on screen.
inline constexpr Duration kEmoteDisplay{2, 200'000'000};

// The seven display slots of the other members and the last received emote.
class RosterView {
 public:
  static constexpr std::uint64_t kSlots = 7;

  RosterView();

  // Brings the slots in line with the session's roster: departed members give
  // their slots back (in id order, to the end of the queue), newcomers in id
  // order take the first free one. `stale_hint` is whether the roster was
  // stale before the step that changed it.
  void synchronize(const session::SessionMachine& session, bool stale_hint);
  // An emote from a member without a slot is ignored.
  void record_emote(std::string_view sender, EmoteKind kind, Duration now);
  void drop_emote() { last_emote_.reset(); }

  // Members of `roster` that hold a slot, in id order.
  std::vector<DriverMember> members(const session::Roster& roster, bool all_stale) const;
  // The emote to show at `now`, unless in recovery.
  std::optional<ReceivedEmote> received_emote(bool in_recovery, Duration now) const;

  std::optional<std::uint64_t> slot_of(std::string_view id) const;
  const std::deque<std::uint64_t>& free_slots() const { return free_; }
  std::uint64_t emote_sequence() const { return emote_sequence_; }

 private:
  struct LastEmote {
    std::string sender;
    Duration deadline;
    std::uint64_t sequence = 0;
    EmoteKind kind = EmoteKind::Dots;
  };
  std::deque<std::uint64_t> free_;
  std::map<std::string, std::uint64_t, std::less<>> slots_;
  std::optional<LastEmote> last_emote_;
  std::uint64_t emote_sequence_ = 0;
};

// The driver's flags from which `connection` follows.
struct ConnectionFlags {
  bool failed_out = false;
  bool credential_gave_up = false;  // credential CapacityReached or Unavailable
  bool transfer_ended = false;
  bool in_recovery = false;
  bool has_origin = false;
  bool stopped = false;
  bool wanted = false;
  session::SessionPhase phase = session::SessionPhase::Idle;
  bool been_live = false;
  // No pending action, no token machine and the credential Unloaded.
  bool nothing_in_progress = true;
};

ConnectionStatus connection_status(const ConnectionFlags& flags);

// Everything the driver contributes beside its session and roster view.
struct SnapshotInputs {
  ConnectionFlags flags;
  std::optional<ConnectionFailure> failure;
  std::optional<std::uint64_t> visit_generation;
  bool attempt_failed = false;
  std::optional<std::uint64_t> attempt_failed_changes;
};

// The driver's own snapshot (revision 0, no stamp; the worker sets both).
DriverSnapshot build_snapshot(const SnapshotInputs& inputs, const session::SessionMachine& session,
                              const RosterView& view, Duration now);

}  // namespace presence::driver
