#pragma once
// One membership in a presence pool: join, the pool socket (identified by a
// socket epoch), the roster of the other members, heartbeats, resync and
// reconnection with back-off. No I/O and no timers: each operation changes the
// state and answers the commands the driver carries out, in order; the driver
// calls poll() on every step, which is where time passes.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/presence/credential/secret_text.hpp"
#include "presence/protocol.hpp"
#include "presence/session/clock.hpp"

namespace presence::session {

using credential::SecretText;
using protocol::ClientMessage;
using protocol::EmoteKind;
using protocol::PresenceState;

// Body of POST /v1/join.
struct JoinRequest {
  std::string planned_duration_bucket;
  std::uint16_t protocol_version = 2;
  // Members sorted by name, as every presence request body.
  base::Json body() const;
  bool operator==(const JoinRequest&) const = default;
};

// Reply of POST /v1/join.
struct JoinResponse {
  SecretText assignment_ticket;
  std::string ephemeral_id;
  std::uint64_t grace_sec = 0;
  std::uint64_t heartbeat_interval_sec = 0;
  std::string ping;
  std::string pool_id;
  std::string pong;
  std::uint64_t pong_timeout_sec = 0;
  std::uint16_t protocol_version = 0;
  std::optional<std::uint64_t> generation;
  std::uint64_t ttl_sec = 0;
  std::string websocket_url;
  bool operator==(const JoinResponse&) const = default;
};

// An object (unknown keys ignored) or an array of the twelve values in key
// order; nothing when a required value is missing, mistyped or out of range.
std::optional<JoinResponse> read_join_response(const base::Json& value);

struct SessionParameters {
  std::optional<std::uint64_t> generation;
  std::string ephemeral_id;
  std::string ping;
  std::string pool_id;
  std::string pong;
  Duration grace;  // kept, read by nothing
  Duration heartbeat_interval;
  Duration pong_timeout;
  Duration ttl;  // kept, read by nothing
  std::uint16_t protocol_version = 0;
  bool operator==(const SessionParameters&) const = default;
};

enum class SessionPhase : std::uint8_t { Idle, Joining, Connecting, AwaitingSnapshot, Live, ReconnectWait, Stopped };

struct SessionCommand {
  struct OpenSocket {
    std::string url;
    std::uint64_t epoch = 0;
    std::map<std::string, SecretText> headers;
    bool operator==(const OpenSocket&) const = default;
  };
  struct SendMessage {
    ClientMessage message;
    bool operator==(const SendMessage&) const = default;
  };
  struct SendText {
    std::string text;
    bool operator==(const SendText&) const = default;
  };
  struct CloseSocket {
    bool operator==(const CloseSocket&) const = default;
  };
  struct Rejoin {
    bool operator==(const Rejoin&) const = default;
  };
  struct EmoteReceived {
    std::string ephemeral_id;
    EmoteKind kind = EmoteKind::Dots;
    bool operator==(const EmoteReceived&) const = default;
  };
  std::variant<OpenSocket, SendMessage, SendText, CloseSocket, Rejoin, EmoteReceived> value;
  bool operator==(const SessionCommand&) const = default;
};

using SessionCommands = std::vector<SessionCommand>;
using Roster = std::map<std::string, PresenceState, std::less<>>;

// What begin_join hands the driver for the join request.
struct JoinPlan {
  SecretText authorization;  // "Bearer " + token
  JoinRequest request;
};

class SessionMachine {
 public:
  // The driver and the machine share one clock (and so one start instant).
  explicit SessionMachine(std::shared_ptr<const Clock> clock);

  JoinPlan begin_join(SecretText token, std::string bucket);
  SessionCommands join_succeeded(SecretText token, JoinResponse reply);
  void socket_opened(std::uint64_t epoch);
  void reconnect_later();
  SessionCommands server_text(std::uint64_t epoch, std::string_view text);
  SessionCommands apply_server_message(protocol::ServerMessage message);
  SessionCommands request_resync(std::uint64_t revision);
  SessionCommands socket_closed(std::uint64_t epoch, std::uint16_t code, std::string_view reason);
  SessionCommands poll();
  void schedule_reconnect();
  std::optional<SessionCommand> transfer_ready(std::uint64_t generation, std::string transfer_id);
  std::optional<SessionCommand> state_message(PresenceState state);
  std::optional<SessionCommand> emote_message(EmoteKind kind);
  std::optional<SessionCommand> leave_message();
  SessionCommands resume_after_sleep();
  void clear_view();
  void terminal_stop();
  SessionMachine clone() const { return *this; }

  SessionPhase phase() const { return phase_; }
  // The close reason while Stopped.
  const std::string& stopped_reason() const { return stopped_reason_; }
  std::optional<std::uint64_t> socket_epoch() const { return socket_epoch_; }
  std::optional<std::uint64_t> last_revision() const { return last_revision_; }
  const std::optional<SessionParameters>& parameters() const { return parameters_; }
  const Roster& members() const { return members_; }
  bool members_stale() const { return members_stale_; }
  bool leaving() const { return leaving_; }
  bool resync_pending() const { return resync_pending_; }
  std::optional<Duration> reconnect_at() const { return reconnect_at_; }
  std::uint32_t reconnect_attempts() const { return reconnect_attempts_; }
  std::uint64_t epochs_issued() const { return epochs_issued_; }
  std::uint64_t client_seq() const { return client_seq_; }
  Duration last_ping_at() const { return last_ping_at_; }
  Duration last_pong_at() const { return last_pong_at_; }
  const std::shared_ptr<const Clock>& clock() const { return clock_; }

  // A restored retained copy keeps the larger count, so no epoch is reused.
  void keep_epochs_at_least(std::uint64_t issued) {
    if (issued > epochs_issued_) epochs_issued_ = issued;
  }

 private:
  SessionMachine(const SessionMachine&) = default;
  SessionMachine& operator=(const SessionMachine&) = default;

 public:
  SessionMachine(SessionMachine&&) = default;
  SessionMachine& operator=(SessionMachine&&) = default;

 private:
  SessionCommands protocol_violation();
  void mark_stale_if_any() { members_stale_ = !members_.empty(); }
  std::uint64_t next_client_seq();
  bool is_own(std::string_view id) const { return parameters_ && parameters_->ephemeral_id == id; }

  std::shared_ptr<const Clock> clock_;
  std::optional<std::uint64_t> last_revision_;
  std::optional<std::uint64_t> socket_epoch_;
  std::optional<SessionParameters> parameters_;
  SessionPhase phase_ = SessionPhase::Idle;
  std::string stopped_reason_;
  Duration last_ping_at_;
  Duration last_pong_at_;
  std::optional<Duration> reconnect_at_;
  Roster members_;
  std::uint64_t client_seq_ = 0;
  std::uint64_t epochs_issued_ = 0;
  std::uint32_t reconnect_attempts_ = 0;
  bool members_stale_ = false;
  bool leaving_ = false;
  bool resync_pending_ = false;
};

}  // namespace presence::session
