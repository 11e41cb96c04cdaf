#pragma once
// Pool transfer messages: the three transfer frames that arrive on the pool
// socket, the assignment to the destination pool, and the body and reply of a
// recovery request. Readers ignore members they do not know and fail on a
// missing or mistyped one; grants and tickets are kept as secrets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/enum_text.hpp"
#include "base/json.hpp"
#include "base/presence/credential/secret_text.hpp"

namespace presence::transfer {

using credential::SecretText;

// Longest text read as a transfer frame; longer ones are not parsed at all.
inline constexpr std::size_t kMaxFrameBytes = 4096;

// Which credential the destination socket expects.
enum class ConnectionAuth : std::uint8_t {
  TransferGrant = 0,  // the offer's recovery grant, as X-Transfer-Grant
  PresenceToken = 1,  // a presence token, as Authorization "Bearer ..."
};
PELORINE_ENUM_TEXTS(ConnectionAuth, {TransferGrant, "transfer_grant"}, {PresenceToken, "presence_token"})

struct TransferOffer {
  std::string transfer_id;
  std::uint64_t source_generation = 0;
  std::string destination_pool_id;
  std::uint64_t ready_expires_at_ms = 0;
  SecretText recovery_grant;
  bool operator==(const TransferOffer&) const = default;
};

struct TransferAssignment {
  std::string transfer_id;
  std::uint16_t protocol_version = 0;
  std::string pool_id;
  std::string ephemeral_id;
  std::uint64_t generation = 0;
  SecretText assignment_ticket;
  std::uint64_t ticket_expires_at_ms = 0;
  std::string websocket_url;
  ConnectionAuth connection_auth = ConnectionAuth::TransferGrant;
  bool operator==(const TransferAssignment&) const = default;
};

struct TransferCancelled {
  std::string transfer_id;
  std::uint64_t source_generation = 0;
  bool operator==(const TransferCancelled&) const = default;
};

struct TransferFrame {
  // TransferTicket carries a TransferAssignment.
  std::variant<TransferOffer, TransferAssignment, TransferCancelled> value;
  bool operator==(const TransferFrame&) const = default;
};

// One transfer frame from a socket text, or nothing (too long, not JSON, a
// repeated member, another message family, a missing or mistyped member).
std::optional<TransferFrame> parse_frame(std::string_view text);

enum class RecoverAction : std::uint8_t { Resume = 0, Leave = 1 };
PELORINE_ENUM_TEXTS(RecoverAction, {Resume, "resume"}, {Leave, "leave"})
std::string_view wire_name(RecoverAction action);
std::string_view wire_name(ConnectionAuth auth);

struct RecoverRequest {
  std::string transfer_id;
  std::string operation_id;
  RecoverAction action = RecoverAction::Resume;
  // {"action", "operation_id", "transfer_id"}
  base::Json body() const;
  bool operator==(const RecoverRequest&) const = default;
};

struct RecoverResponse {
  struct SourceRetained {
    std::string transfer_id;
    std::uint64_t source_generation = 0;
    bool operator==(const SourceRetained&) const = default;
  };
  struct Pending {
    std::string transfer_id;
    std::uint64_t retry_after_ms = 0;
    bool operator==(const Pending&) const = default;
  };
  struct Ended {
    std::string transfer_id;
    bool operator==(const Ended&) const = default;
  };
  std::variant<SourceRetained, Pending, TransferAssignment, Ended> value;
  bool operator==(const RecoverResponse&) const = default;
};

// A recovery reply from its parsed body (where a repeated member has already
// kept its last value); nothing when it breaks a reading rule.
std::optional<RecoverResponse> read_recover_response(const base::Json& body);

}  // namespace presence::transfer
