/*
 * Turns parsed server JSON into typed messages and typed client messages into JSON text. Reading
 * goes top down: the type tag picks a branch, which pulls its members through small typed readers,
 * and a missing or mistyped member gives nothing at each level, so a caller never gets a half-read
 * message. Writing appends to one string, with the type first and each further member led by its
 * comma. Enumeration spellings go through base::parse_enum one way and base::to_string the other.
 */
#include "presence/protocol.hpp"

#include <charconv>

namespace presence::protocol {
namespace {

using base::Json;

template <base::TextEnum E>
std::optional<E> read_enum(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return base::parse_enum<E>(v.get_ref<const std::string&>());
}

// A declared member; nullptr when absent.
const Json* member(const Json& object, std::string_view name) {
  // The pointer reaches into `object` and holds only while that value lives unchanged.
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Only an unsigned-integer token: no sign, fraction or exponent, and within u64
// (a larger number is parsed as floating point).
std::optional<std::uint64_t> read_u64(const Json* v) {
  // A null pointer stands for an absent member, so callers can pass member()'s answer straight in.
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::optional<std::string> read_string(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<PresenceMember> read_member(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto id = read_string(member(v, "ephemeral_id"));
  const Json* state_value = member(v, "state");
  // An empty id passes; only its absence or another type is refused.
  if (!id || state_value == nullptr) return std::nullopt;
  auto state = read_presence_state(*state_value);
  if (!state) return std::nullopt;
  return PresenceMember{std::move(*id), *state};
}

std::optional<PresenceChange> read_change(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const Json* event = member(v, "event");
  if (event == nullptr || !event->is_string()) return std::nullopt;
  const auto& tag = event->get_ref<const std::string&>();
  auto id = read_string(member(v, "ephemeral_id"));
  if (!id) return std::nullopt;
  // Settled before `state` is looked at, so a `left` change needs no state and one that is present
  // is ignored, whatever its value.
  if (tag == "left") return PresenceChange{PresenceChange::Left{std::move(*id)}};
  if (tag != "joined" && tag != "state") return std::nullopt;
  const Json* state_value = member(v, "state");
  if (state_value == nullptr) return std::nullopt;
  auto state = read_presence_state(*state_value);
  if (!state) return std::nullopt;
  if (tag == "joined") return PresenceChange{PresenceChange::Joined{std::move(*id), *state}};
  return PresenceChange{PresenceChange::State{std::move(*id), *state}};
}

template <class T, class F>
std::optional<std::vector<T>> read_list(const Json* v, F&& read_one) {
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<T> out;
  out.reserve(v->size());
  for (const auto& element : *v) {
    auto one = read_one(element);
    // One bad element discards the list, and with it the whole message.
    if (!one) return std::nullopt;
    out.push_back(std::move(*one));
  }
  return out;
}

void append_u64(std::string& out, std::uint64_t n) {
  // The largest u64, 18446744073709551615, has 20 digits, so the number fits and the error code
  // can be ignored. There is no terminating null; the end pointer gives the length.
  char buf[20];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out.append(buf, end);
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and pass for a control
    // character below 0x20.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xF]);
        } else {
          // Bytes from 0x80 up are copied as they are, so the output is valid UTF-8 only when the
          // input is.
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Starts with a comma, so it fits only after an earlier member. The name goes in unescaped and
// must need no escaping.
void append_member(std::string& out, std::string_view name) {
  out.push_back(',');
  out.push_back('"');
  out += name;
  out += "\":";
}

}  // namespace

}  // namespace presence::protocol

std::string_view presence::protocol::wire_name(PresenceState state) { return base::to_string(state); }
std::string_view presence::protocol::wire_name(EmoteKind kind) { return base::to_string(kind); }
std::string_view presence::protocol::wire_name(PresenceErrorCode code) { return base::to_string(code); }

// The trailing return type is looked up inside presence::protocol, which is why PresenceState
// stands unqualified here.
auto presence::protocol::read_presence_state(const Json& value) -> std::optional<PresenceState> {
  return read_enum<PresenceState>(value);
}

auto presence::protocol::read_emote_kind(const Json& value) -> std::optional<EmoteKind> {
  return read_enum<EmoteKind>(value);
}

// Must list the same tags as the branches of read_server_message.
bool presence::protocol::is_server_message_type(std::string_view type) {
  return type == "presence_snapshot" || type == "presence_changed" || type == "emote" || type == "error";
}

auto presence::protocol::read_server_message(const Json& value) -> std::optional<ServerMessage> {
  if (!value.is_object()) return std::nullopt;
  auto type = read_string(member(value, "type"));
  if (!type) return std::nullopt;

  if (*type == "presence_snapshot") {
    auto revision = read_u64(member(value, "revision"));
    if (!revision) return std::nullopt;
    auto members = read_list<PresenceMember>(member(value, "members"), read_member);
    if (!members) return std::nullopt;
    return ServerMessage{ServerMessage::PresenceSnapshot{*revision, std::move(*members)}};
  }
  if (*type == "presence_changed") {
    auto revision = read_u64(member(value, "revision"));
    if (!revision) return std::nullopt;
    auto changes = read_list<PresenceChange>(member(value, "changes"), read_change);
    if (!changes) return std::nullopt;
    return ServerMessage{ServerMessage::PresenceChanged{*revision, std::move(*changes)}};
  }
  if (*type == "emote") {
    auto id = read_string(member(value, "ephemeral_id"));
    const Json* kind_value = member(value, "kind");
    if (!id || kind_value == nullptr) return std::nullopt;
    auto kind = read_emote_kind(*kind_value);
    if (!kind) return std::nullopt;
    return ServerMessage{ServerMessage::Emote{std::move(*id), *kind}};
  }
  if (*type == "error") {
    const Json* code_value = member(value, "code");
    const Json* retryable = member(value, "retryable");
    // The null tests come first because the third test dereferences the pointer.
    if (code_value == nullptr || retryable == nullptr || !retryable->is_boolean()) return std::nullopt;
    auto code = read_enum<PresenceErrorCode>(*code_value);
    if (!code) return std::nullopt;
    std::optional<std::string> message;
    // Absent and null both leave the message unset, while "" is kept as a present empty string;
    // another type refuses the whole message.
    if (const Json* m = member(value, "message"); m != nullptr && !m->is_null()) {
      if (!m->is_string()) return std::nullopt;
      message = m->get<std::string>();
    }
    return ServerMessage{ServerMessage::Error{*code, retryable->get<bool>(), std::move(message)}};
  }
  return std::nullopt;
}

std::string presence::protocol::write_client_message(const ClientMessage& message) {
  std::string out;
  out.reserve(64);
  out += "{\"type\":";
  // The branches are chosen at compile time. The last one takes whatever alternative is left, now
  // Emote, so a new alternative needs its own branch before it.
  std::visit(
      [&out](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ClientMessage::TransferReady>) {
          out += "\"transfer_ready\"";
          append_member(out, "transfer_id");
          append_string(out, m.transfer_id);
          append_member(out, "client_seq");
          append_u64(out, m.client_seq);
        } else if constexpr (std::is_same_v<T, ClientMessage::StateChanged>) {
          out += "\"state_changed\"";
          append_member(out, "client_seq");
          append_u64(out, m.client_seq);
          append_member(out, "state");
          append_string(out, wire_name(m.state));
        } else if constexpr (std::is_same_v<T, ClientMessage::Resync>) {
          out += "\"resync\"";
          append_member(out, "revision");
          append_u64(out, m.revision);
        } else if constexpr (std::is_same_v<T, ClientMessage::Leave>) {
          out += "\"leave\"";
          append_member(out, "client_seq");
          append_u64(out, m.client_seq);
        } else {
          out += "\"emote\"";
          append_member(out, "kind");
          append_string(out, wire_name(m.kind));
        }
      },
      message.value);
  // Closes the object; Leave with client_seq 7 is now {"type":"leave","client_seq":7}.
  out.push_back('}');
  return out;
}
