/*
 * Reads the join reply and drives one membership through its phases. begin_join leads to
 * join_succeeded, which issues a socket epoch; socket_opened then waits for a snapshot, and the
 * first one accepted makes the session Live. From there server_text keeps the roster in step by
 * revision numbers, and poll sends heartbeats, detects a silent peer and fires a due rejoin.
 * Socket events carrying another epoch are ignored, so clearing socket_epoch_ is how the machine
 * disowns a socket before its close is reported.
 */
#include "presence/session/session.hpp"

#include <array>
#include <limits>

namespace presence::session {
namespace {

using base::Json;

constexpr std::size_t kMaxServerText = 4096;
constexpr std::uint64_t kMaxReconnectDelaySecs = 30;

std::optional<std::string> json_string(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::uint64_t> json_u64(const Json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

template <class T>
T saturating_inc(T v) {
  return v == std::numeric_limits<T>::max() ? v : static_cast<T>(v + 1);
}

}  // namespace

Json JoinRequest::body() const {
  Json body = Json::object();
  body["planned_duration_bucket"] = planned_duration_bucket;
  body["protocol_version"] = protocol_version;
  return body;
}

}  // namespace presence::session

auto presence::session::read_join_response(const Json& value) -> std::optional<JoinResponse> {
  // The order is both the layout of the array form and the source of the fixed indexes used below,
  // so a key can't be moved or inserted without changing those. generation sits at 9, out of
  // alphabetical order.
  static constexpr std::array<std::string_view, 12> kKeys{
      "assignment_ticket", "ephemeral_id", "grace_sec",        "heartbeat_interval_sec", "ping",
      "pool_id",           "pong",         "pong_timeout_sec", "protocol_version",       "generation",
      "ttl_sec",           "websocket_url"};
  constexpr std::size_t kGeneration = 9;

  std::array<const Json*, 12> v{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      auto it = value.find(kKeys[i]);
      if (it != value.end()) v[i] = &*it;
    }
  } else if (value.is_array() && value.size() == kKeys.size()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) v[i] = &value[i];
  } else {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == nullptr && i != kGeneration) return std::nullopt;
  }

  auto ticket = json_string(*v[0]);
  auto ephemeral_id = json_string(*v[1]);
  auto grace = json_u64(*v[2]);
  auto heartbeat = json_u64(*v[3]);
  auto ping = json_string(*v[4]);
  auto pool_id = json_string(*v[5]);
  auto pong = json_string(*v[6]);
  auto pong_timeout = json_u64(*v[7]);
  auto version = json_u64(*v[8]);
  auto ttl = json_u64(*v[10]);
  auto url = json_string(*v[11]);
  // The version is range-checked before it is narrowed to 16 bits; otherwise 65537 would become 1
  // and pass as a supported version.
  if (!ticket || !ephemeral_id || !grace || !heartbeat || !ping || !pool_id || !pong || !pong_timeout || !version ||
      !ttl || !url || *version > std::numeric_limits<std::uint16_t>::max()) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> generation;
  // An absent or null generation is accepted as none, but one of the wrong type rejects the whole
  // reply.
  if (v[kGeneration] != nullptr && !v[kGeneration]->is_null()) {
    generation = json_u64(*v[kGeneration]);
    if (!generation) return std::nullopt;
  }
  JoinResponse r;
  r.assignment_ticket = SecretText(std::move(*ticket));
  r.ephemeral_id = std::move(*ephemeral_id);
  r.grace_sec = *grace;
  r.heartbeat_interval_sec = *heartbeat;
  r.ping = std::move(*ping);
  r.pool_id = std::move(*pool_id);
  r.pong = std::move(*pong);
  r.pong_timeout_sec = *pong_timeout;
  r.protocol_version = static_cast<std::uint16_t>(*version);
  r.generation = generation;
  r.ttl_sec = *ttl;
  r.websocket_url = std::move(*url);
  return r;
}

namespace presence::session {

SessionMachine::SessionMachine(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

// Increments before returning, so the first numbered message after socket_opened carries 1. At the
// maximum the value stays put instead of wrapping to 0.
std::uint64_t SessionMachine::next_client_seq() {
  client_seq_ = saturating_inc(client_seq_);
  return client_seq_;
}

JoinPlan SessionMachine::begin_join(SecretText token, std::string bucket) {
  phase_ = SessionPhase::Joining;
  JoinPlan plan{SecretText::concat("Bearer ", token.view()), JoinRequest{std::move(bucket), 2}};
  return plan;
}

// Waits 1, 2, 4, 8 and 16 seconds for attempts 0 to 4, then 30, since 32 is over the cap. Limiting
// the exponent to 31 keeps the shift defined however large the count grows. The count returns to
// zero on an accepted snapshot or terminal_stop, not when a socket opens, so connections that fail
// before their snapshot keep backing off.
void SessionMachine::schedule_reconnect() {
  mark_stale_if_any();
  const std::uint32_t n = reconnect_attempts_;
  reconnect_attempts_ = saturating_inc(reconnect_attempts_);
  const std::uint64_t exp = n < 31 ? n : 31;
  std::uint64_t secs = std::uint64_t{1} << exp;
  if (secs > kMaxReconnectDelaySecs) secs = kMaxReconnectDelaySecs;
  reconnect_at_ = clock_->now().saturating_add(Duration::from_secs(secs));
  phase_ = SessionPhase::ReconnectWait;
  stopped_reason_.clear();
}

SessionCommands SessionMachine::join_succeeded(SecretText token, JoinResponse reply) {
  if (reply.protocol_version != 1 && reply.protocol_version != 2) {
    // Nothing schedules another attempt; the driver decides how to leave.
    phase_ = SessionPhase::ReconnectWait;
    stopped_reason_.clear();
    return {};
  }
  // Each accepted join takes a fresh epoch, so late events from an earlier socket no longer match.
  epochs_issued_ = saturating_inc(epochs_issued_);
  socket_epoch_ = epochs_issued_;
  parameters_ = SessionParameters{
      reply.generation,
      std::move(reply.ephemeral_id),
      std::move(reply.ping),
      std::move(reply.pool_id),
      std::move(reply.pong),
      Duration::from_secs(reply.grace_sec),
      Duration::from_secs(reply.heartbeat_interval_sec),
      Duration::from_secs(reply.pong_timeout_sec),
      Duration::from_secs(reply.ttl_sec),
      reply.protocol_version,
  };
  phase_ = SessionPhase::Connecting;
  stopped_reason_.clear();
  SessionCommand::OpenSocket open{std::move(reply.websocket_url), *socket_epoch_, {}};
  open.headers.emplace("Authorization", SecretText::concat("Bearer ", token.view()));
  open.headers.emplace("X-Assignment-Ticket", std::move(reply.assignment_ticket));
  SessionCommands out;
  out.push_back(SessionCommand{std::move(open)});
  return out;
}

// The roster is kept but marked stale until the snapshot replaces it. Dropping last_revision_ lets
// that snapshot in even if its revision is lower than the one seen on the previous socket.
void SessionMachine::socket_opened(std::uint64_t epoch) {
  if (socket_epoch_ != epoch || phase_ != SessionPhase::Connecting) return;
  mark_stale_if_any();
  last_revision_.reset();
  client_seq_ = 0;
  leaving_ = false;
  resync_pending_ = false;
  const Duration now = clock_->now();
  // Both timers start at the opening; with times left from an earlier socket, the next poll could
  // time out at once.
  last_ping_at_ = now;
  last_pong_at_ = now;
  phase_ = SessionPhase::AwaitingSnapshot;
}

void SessionMachine::reconnect_later() {
  socket_epoch_.reset();
  schedule_reconnect();
}

SessionCommands SessionMachine::protocol_violation() {
  socket_epoch_.reset();
  schedule_reconnect();
  return {SessionCommand{SessionCommand::CloseSocket{}}};
}

// The size limit comes first, so oversized text is never parsed: 4096 bytes pass, 4097 end the
// connection. The pong is compared as raw text before parsing, so it need not be JSON. Text that
// isn't an object with a string type is a violation, while an unknown type or an unreadable known
// message is skipped and the socket stays up.
SessionCommands SessionMachine::server_text(std::uint64_t epoch, std::string_view text) {
  if (socket_epoch_ != epoch || (phase_ != SessionPhase::AwaitingSnapshot && phase_ != SessionPhase::Live)) return {};
  if (text.size() > kMaxServerText) return protocol_violation();
  if (parameters_ && text == parameters_->pong) {
    last_pong_at_ = clock_->now();
    return {};
  }
  auto value = base::parse_json(text);
  if (!value || !value->is_object()) return protocol_violation();
  auto type = value->find("type");
  if (type == value->end() || !type->is_string()) return protocol_violation();
  if (!protocol::is_server_message_type(type->get_ref<const std::string&>())) return {};
  auto message = protocol::read_server_message(*value);
  if (!message) return {};
  // Changes and emotes are dropped until a snapshot gives the roster a base; snapshots and errors
  // still pass.
  if (phase_ == SessionPhase::AwaitingSnapshot &&
      (std::holds_alternative<protocol::ServerMessage::PresenceChanged>(message->value) ||
       std::holds_alternative<protocol::ServerMessage::Emote>(message->value))) {
    return {};
  }
  return apply_server_message(std::move(*message));
}

SessionCommands SessionMachine::apply_server_message(protocol::ServerMessage message) {
  using SM = protocol::ServerMessage;
  if (auto* snapshot = std::get_if<SM::PresenceSnapshot>(&message.value)) {
    // A repeated or older snapshot changes nothing, not even resync_pending_.
    if (last_revision_ && snapshot->revision <= *last_revision_) return {};
    members_.clear();
    for (auto& m : snapshot->members) {
      if (is_own(m.ephemeral_id)) continue;
      members_.insert_or_assign(std::move(m.ephemeral_id), m.state);
    }
    members_stale_ = false;
    leaving_ = false;
    last_revision_ = snapshot->revision;
    resync_pending_ = false;
    reconnect_attempts_ = 0;
    reconnect_at_.reset();
    phase_ = SessionPhase::Live;
    stopped_reason_.clear();
    return {};
  }
  if (auto* changed = std::get_if<SM::PresenceChanged>(&message.value)) {
    if (resync_pending_) return {};
    // Live without a revision happens after clear_view; asking from 0 gets a new base instead of
    // applying changes to an empty roster.
    if (!last_revision_) {
      resync_pending_ = true;
      return {SessionCommand{SessionCommand::SendMessage{ClientMessage{ClientMessage::Resync{0}}}}};
    }
    // With last revision 7, a change numbered 7 is ignored, 8 is applied, and 9 reveals a gap and
    // sends Resync with 7. Until a newer snapshot arrives, further changes are dropped.
    if (changed->revision <= *last_revision_) return {};
    if (changed->revision != *last_revision_ + 1) return request_resync(*last_revision_);
    for (auto& change : changed->changes) {
      if (auto* left = std::get_if<protocol::PresenceChange::Left>(&change.value)) {
        if (auto it = members_.find(left->ephemeral_id); it != members_.end()) members_.erase(it);
        continue;
      }
      // Joined and State both insert or overwrite, so a repeated join or a state for an unknown
      // member is harmless. The own id never enters the roster.
      auto apply = [this](std::string& id, PresenceState state) {
        if (is_own(id)) return;
        members_.insert_or_assign(std::move(id), state);
      };
      if (auto* joined = std::get_if<protocol::PresenceChange::Joined>(&change.value)) {
        apply(joined->ephemeral_id, joined->state);
      } else if (auto* state = std::get_if<protocol::PresenceChange::State>(&change.value)) {
        apply(state->ephemeral_id, state->state);
      }
    }
    last_revision_ = changed->revision;
    return {};
  }
  if (auto* emote = std::get_if<SM::Emote>(&message.value)) {
    return {SessionCommand{SessionCommand::EmoteReceived{std::move(emote->ephemeral_id), emote->kind}}};
  }
  const auto& error = std::get<SM::Error>(message.value);
  // The leave was refused, so the socket is closed instead. The epoch and leaving_ stay set, so
  // socket_closed still matches and ends in Idle rather than reconnecting.
  if (error.code == protocol::PresenceErrorCode::SeqRejected && leaving_) {
    return {SessionCommand{SessionCommand::CloseSocket{}}};
  }
  return {};
}

SessionCommands SessionMachine::request_resync(std::uint64_t revision) {
  if (resync_pending_) return {};
  resync_pending_ = true;
  return {SessionCommand{SessionCommand::SendMessage{ClientMessage{ClientMessage::Resync{revision}}}}};
}

// A requested leave is tested first, so it ends in Idle whatever the code. Code 4001 does so only
// with the exact reason "superseded"; with another reason it reconnects like an ordinary close.
// Code 4003 drops the roster and keeps the reason. After poll or protocol_violation has disowned
// the socket, its close fails the epoch test and can't schedule a second back-off.
SessionCommands SessionMachine::socket_closed(std::uint64_t epoch, std::uint16_t code, std::string_view reason) {
  if (socket_epoch_ != epoch) return {};
  socket_epoch_.reset();
  mark_stale_if_any();
  if (leaving_) {
    leaving_ = false;
    reconnect_at_.reset();
    phase_ = SessionPhase::Idle;
    stopped_reason_.clear();
    return {};
  }
  if (code == 4001 && reason == "superseded") {
    phase_ = SessionPhase::Idle;
    stopped_reason_.clear();
    return {};
  }
  if (code == 4003) {
    members_.clear();
    members_stale_ = false;
    last_revision_.reset();
    resync_pending_ = false;
    reconnect_at_.reset();
    phase_ = SessionPhase::Stopped;
    stopped_reason_ = std::string(reason);
    return {};
  }
  schedule_reconnect();
  return {};
}

// Gives at most one command per call. The rejoin time is cleared as it fires, so it fires once.
// The pong timeout is tested before the heartbeat, so a dead connection gets no further ping:
// opened at 10 s with a 20 s interval and a 45 s timeout, unanswered pings go out at 30 and 50,
// and the close comes at 55.
SessionCommands SessionMachine::poll() {
  const Duration now = clock_->now();
  if (reconnect_at_ && now >= *reconnect_at_) {
    reconnect_at_.reset();
    return {SessionCommand{SessionCommand::Rejoin{}}};
  }
  if ((phase_ == SessionPhase::AwaitingSnapshot || phase_ == SessionPhase::Live) && parameters_) {
    if (now.saturating_sub(last_pong_at_) >= parameters_->pong_timeout) {
      socket_epoch_.reset();
      schedule_reconnect();
      return {SessionCommand{SessionCommand::CloseSocket{}}};
    }
    if (now.saturating_sub(last_ping_at_) >= parameters_->heartbeat_interval) {
      last_ping_at_ = now;
      return {SessionCommand{SessionCommand::SendText{parameters_->ping}}};
    }
  }
  return {};
}

// Needs protocol version 2 and a matching generation; a join without a generation matches no
// value. The sequence number is drawn after the checks, so a refused call uses none up.
std::optional<SessionCommand> SessionMachine::transfer_ready(std::uint64_t generation, std::string transfer_id) {
  if (phase_ != SessionPhase::Live || !parameters_ || parameters_->protocol_version != 2 ||
      parameters_->generation != generation) {
    return std::nullopt;
  }
  const std::uint64_t seq = next_client_seq();
  return SessionCommand{
      SessionCommand::SendMessage{ClientMessage{ClientMessage::TransferReady{std::move(transfer_id), seq}}}};
}

std::optional<SessionCommand> SessionMachine::state_message(PresenceState state) {
  if (phase_ != SessionPhase::Live) return std::nullopt;
  const std::uint64_t seq = next_client_seq();
  return SessionCommand{SessionCommand::SendMessage{ClientMessage{ClientMessage::StateChanged{seq, state}}}};
}

std::optional<SessionCommand> SessionMachine::emote_message(EmoteKind kind) {
  if (phase_ != SessionPhase::Live) return std::nullopt;
  return SessionCommand{SessionCommand::SendMessage{ClientMessage{ClientMessage::Emote{kind}}}};
}

// The phase stays Live; leaving_ only changes how the coming close or a SeqRejected error is
// handled.
std::optional<SessionCommand> SessionMachine::leave_message() {
  if (phase_ != SessionPhase::Live) return std::nullopt;
  const std::uint64_t seq = next_client_seq();
  leaving_ = true;
  return SessionCommand{SessionCommand::SendMessage{ClientMessage{ClientMessage::Leave{seq}}}};
}

// Rejoins at once, without back-off. The epoch is cleared first, so the old socket's close can't
// disturb the new join.
SessionCommands SessionMachine::resume_after_sleep() {
  socket_epoch_.reset();
  reconnect_at_.reset();
  mark_stale_if_any();
  last_revision_.reset();
  phase_ = SessionPhase::Joining;
  stopped_reason_.clear();
  return {SessionCommand{SessionCommand::CloseSocket{}}, SessionCommand{SessionCommand::Rejoin{}}};
}

// Forgets the roster and any planned rejoin but leaves the phase, socket epoch and parameters
// alone, so a live connection goes on and rebuilds its view through a resync.
void SessionMachine::clear_view() {
  members_.clear();
  members_stale_ = false;
  resync_pending_ = false;
  last_revision_.reset();
  reconnect_at_.reset();
}

// Ends in Idle, not Stopped, and issues no close command. epochs_issued_ is deliberately left out
// of the reset, so later sockets continue the count.
void SessionMachine::terminal_stop() {
  members_.clear();
  members_stale_ = false;
  leaving_ = false;
  resync_pending_ = false;
  last_revision_.reset();
  reconnect_at_.reset();
  socket_epoch_.reset();
  parameters_.reset();
  client_seq_ = 0;
  reconnect_attempts_ = 0;
  phase_ = SessionPhase::Idle;
  stopped_reason_.clear();
}

}  // namespace presence::session
