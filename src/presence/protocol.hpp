#pragma once
// Roster and emote messages of the pool socket. Server texts are read
// strictly (declared types, exact enumeration spellings, all or nothing) but
// ignore members they do not know; client texts are written by hand so that
// member order and spelling never depend on a library's choices.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/enum_text.hpp"
#include "base/json.hpp"
#include "timer/timer_presence.hpp"

namespace presence::protocol {

using presence::EmoteKind;
using presence::PresenceState;

// The service's error codes, in wire order.
enum class PresenceErrorCode : std::uint8_t {
  CredentialQuarantined = 0,
  CredentialRevoked = 1,
  InvalidPayload = 2,
  PoolFull = 3,
  RateLimited = 4,
  SeqRejected = 5,
  SessionExpired = 6,
  Superseded = 7,
  TicketExpired = 8,
  TicketInvalid = 9,
  TicketUsed = 10,
  UnknownSocket = 11,
  UnsupportedProtocolVersion = 12,
};
PELORINE_ENUM_TEXTS(PresenceErrorCode, {CredentialQuarantined, "credential_quarantined"},
                    {CredentialRevoked, "credential_revoked"}, {InvalidPayload, "invalid_payload"},
                    {PoolFull, "pool_full"}, {RateLimited, "rate_limited"}, {SeqRejected, "seq_rejected"},
                    {SessionExpired, "session_expired"}, {Superseded, "superseded"}, {TicketExpired, "ticket_expired"},
                    {TicketInvalid, "ticket_invalid"}, {TicketUsed, "ticket_used"}, {UnknownSocket, "unknown_socket"},
                    {UnsupportedProtocolVersion, "unsupported_protocol_version"})

std::string_view wire_name(PresenceState state);
std::string_view wire_name(EmoteKind kind);
std::string_view wire_name(PresenceErrorCode code);

struct PresenceMember {
  std::string ephemeral_id;
  PresenceState state = PresenceState::Focus;
  bool operator==(const PresenceMember&) const = default;
};

struct PresenceChange {
  struct Joined {
    std::string ephemeral_id;
    PresenceState state = PresenceState::Focus;
    bool operator==(const Joined&) const = default;
  };
  struct State {
    std::string ephemeral_id;
    PresenceState state = PresenceState::Focus;
    bool operator==(const State&) const = default;
  };
  struct Left {
    std::string ephemeral_id;
    bool operator==(const Left&) const = default;
  };
  std::variant<Joined, State, Left> value;
  bool operator==(const PresenceChange&) const = default;
};

struct ServerMessage {
  struct PresenceSnapshot {
    std::uint64_t revision = 0;
    std::vector<PresenceMember> members;
    bool operator==(const PresenceSnapshot&) const = default;
  };
  struct PresenceChanged {
    std::uint64_t revision = 0;
    std::vector<PresenceChange> changes;
    bool operator==(const PresenceChanged&) const = default;
  };
  struct Emote {
    std::string ephemeral_id;
    EmoteKind kind = EmoteKind::Dots;
    bool operator==(const Emote&) const = default;
  };
  struct Error {
    PresenceErrorCode code = PresenceErrorCode::InvalidPayload;
    bool retryable = false;
    std::optional<std::string> message;
    bool operator==(const Error&) const = default;
  };
  std::variant<PresenceSnapshot, PresenceChanged, Emote, Error> value;
  bool operator==(const ServerMessage&) const = default;
};

struct ClientMessage {
  struct TransferReady {
    std::string transfer_id;
    std::uint64_t client_seq = 0;
    bool operator==(const TransferReady&) const = default;
  };
  struct StateChanged {
    std::uint64_t client_seq = 0;
    PresenceState state = PresenceState::Focus;
    bool operator==(const StateChanged&) const = default;
  };
  struct Resync {
    std::uint64_t revision = 0;
    bool operator==(const Resync&) const = default;
  };
  struct Leave {
    std::uint64_t client_seq = 0;
    bool operator==(const Leave&) const = default;
  };
  struct Emote {
    EmoteKind kind = EmoteKind::Dots;
    bool operator==(const Emote&) const = default;
  };
  std::variant<TransferReady, StateChanged, Resync, Leave, Emote> value;
  bool operator==(const ClientMessage&) const = default;
};

// The four `type` values a ServerMessage can carry.
bool is_server_message_type(std::string_view type);

// Reads one parsed server text; nothing when any rule is broken.
std::optional<ServerMessage> read_server_message(const base::Json& value);

// Compact text of one client message, members in wire order.
std::string write_client_message(const ClientMessage& message);

// Enumerations from JSON: exactly a wire name as a string, nothing else.
std::optional<PresenceState> read_presence_state(const base::Json& value);
std::optional<EmoteKind> read_emote_kind(const base::Json& value);

}  // namespace presence::protocol
