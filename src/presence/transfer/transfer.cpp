/*
 * Turns a socket text or a parsed recovery reply into a typed transfer message, and builds the
 * body of a recovery request. Both readers pass through read_tagged, which finds the kind in a
 * table and gathers its members by position; a switch on the kind's index then picks the typed
 * reader. Member tables, kind tables, switch cases and the m[i] indices therefore have to change
 * together. A message is built only once all its members have been read, so a failure yields
 * nothing and not a half-filled value.
 */
#include "presence/transfer/transfer.hpp"

#include <array>
#include <limits>
#include <span>
#include <vector>

namespace presence::transfer {
namespace {

using base::Json;

// One row of a kind table. The span refers to a constant array below and owns nothing.
struct Kind {
  std::string_view tag;
  std::span<const std::string_view> members;  // in declaration order
};

// The order here is both the array form's order on the wire and the index order in read_offer, so
// m[3] is ready_expires_at_ms.
constexpr std::array<std::string_view, 5> kOfferMembers{"transfer_id", "source_generation", "destination_pool_id",
                                                        "ready_expires_at_ms", "recovery_grant"};
// Shared by the transfer_ticket frame and the assignment outcome; read_assignment takes these by
// index.
constexpr std::array<std::string_view, 9> kAssignmentMembers{
    "transfer_id",       "protocol_version",     "pool_id",       "ephemeral_id",   "generation",
    "assignment_ticket", "ticket_expires_at_ms", "websocket_url", "connection_auth"};
constexpr std::array<std::string_view, 2> kCancelledMembers{"transfer_id", "source_generation"};
constexpr std::array<std::string_view, 2> kRetainedMembers{"transfer_id", "source_generation"};
constexpr std::array<std::string_view, 2> kPendingMembers{"transfer_id", "retry_after_ms"};
constexpr std::array<std::string_view, 1> kEndedMembers{"transfer_id"};

// A kind's position is its case number in parse_frame, where the last one is the default. A kind
// added at the end without its own case would be read as a cancellation.
constexpr std::array<Kind, 3> kFrameKinds{Kind{"transfer_offer", kOfferMembers},
                                          Kind{"transfer_ticket", kAssignmentMembers},
                                          Kind{"transfer_cancelled", kCancelledMembers}};
// Positions match the cases in read_recover_response: 0 retained, 1 pending, 2 assignment, and
// ended as the default.
constexpr std::array<Kind, 4> kOutcomeKinds{Kind{"source_retained", kRetainedMembers}, Kind{"pending", kPendingMembers},
                                            Kind{"assignment", kAssignmentMembers}, Kind{"ended", kEndedMembers}};

// The pointers borrow from the JSON value that was read, so that value must outlive this one.
struct Tagged {
  std::size_t kind = 0;
  std::vector<const Json*> members;  // declaration order, all present
};

// The object form (tag anywhere, unknown members ignored) or the array form
// (tag first, then exactly the members in declaration order).
template <std::size_t N>
std::optional<Tagged> read_tagged(const Json& v, std::string_view tag_name, const std::array<Kind, N>& kinds) {
  // Stays null for a scalar, an empty array or an object without the tag; all of these end as no
  // result.
  const Json* tag = nullptr;
  if (v.is_object()) {
    auto it = v.find(tag_name);
    if (it != v.end()) tag = &*it;
  } else if (v.is_array() && !v.empty()) {
    tag = &v[0];
  }
  if (tag == nullptr || !tag->is_string()) return std::nullopt;
  const auto& name = tag->get_ref<const std::string&>();
  for (std::size_t k = 0; k < N; ++k) {
    if (kinds[k].tag != name) continue;
    Tagged out{k, {}};
    const auto& members = kinds[k].members;
    if (v.is_array()) {
      // The extra one is the tag: an offer has 5 members, so its array must have exactly 6
      // elements. Neither a shorter nor a longer one is accepted.
      if (v.size() != members.size() + 1) return std::nullopt;
      for (std::size_t i = 0; i < members.size(); ++i) out.members.push_back(&v[i + 1]);
    } else {
      for (auto m : members) {
        auto it = v.find(m);
        // Only presence is checked here. A member that is present but null gets through and is
        // turned down by its typed reader.
        if (it == v.end()) return std::nullopt;
        out.members.push_back(&*it);
      }
    }
    return out;
  }
  return std::nullopt;
}

// Copies the text out, so the message does not depend on the parsed JSON staying alive.
std::optional<std::string> read_string(const Json* v) {
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A non-negative integer token within u64: no sign, fraction or exponent.
std::optional<std::uint64_t> read_u64(const Json* v) {
  // The parser stores 4 as unsigned, -1 as signed, and 1.5 or a number beyond u64 as floating
  // point, so this one test enforces the whole rule. A value built in code from a signed int fails
  // too, even when positive.
  if (!v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::optional<ConnectionAuth> read_auth(const Json* v) {
  if (!v->is_string()) return std::nullopt;
  return base::parse_enum<ConnectionAuth>(v->get_ref<const std::string&>());
}

// Needs the five members in kOfferMembers order. All are read before any is checked, and they are
// moved out only after all have passed.
std::optional<TransferOffer> read_offer(const std::vector<const Json*>& m) {
  auto id = read_string(m[0]);
  auto generation = read_u64(m[1]);
  auto pool = read_string(m[2]);
  auto expires = read_u64(m[3]);
  auto grant = read_string(m[4]);
  if (!id || !generation || !pool || !expires || !grant) return std::nullopt;
  return TransferOffer{std::move(*id), *generation, std::move(*pool), *expires, SecretText(std::move(*grant))};
}

std::optional<TransferAssignment> read_assignment(const std::vector<const Json*>& m) {
  auto id = read_string(m[0]);
  auto version = read_u64(m[1]);
  auto pool = read_string(m[2]);
  auto ephemeral = read_string(m[3]);
  auto generation = read_u64(m[4]);
  auto ticket = read_string(m[5]);
  auto expires = read_u64(m[6]);
  auto url = read_string(m[7]);
  auto auth = read_auth(m[8]);
  // The version's range is checked before the cast below, which would otherwise turn 65536 into 0.
  // The test for a missing version must come first, since the comparison dereferences it.
  if (!id || !version || *version > std::numeric_limits<std::uint16_t>::max() || !pool || !ephemeral || !generation ||
      !ticket || !expires || !url || !auth) {
    return std::nullopt;
  }
  TransferAssignment a;
  a.transfer_id = std::move(*id);
  a.protocol_version = static_cast<std::uint16_t>(*version);
  a.pool_id = std::move(*pool);
  a.ephemeral_id = std::move(*ephemeral);
  a.generation = *generation;
  a.assignment_ticket = SecretText(std::move(*ticket));
  a.ticket_expires_at_ms = *expires;
  a.websocket_url = std::move(*url);
  a.connection_auth = *auth;
  return a;
}

// The transfer id and one u64 beside it (cancelled, retained, pending).
std::optional<std::pair<std::string, std::uint64_t>> read_id_and_number(const std::vector<const Json*>& m) {
  auto id = read_string(m[0]);
  auto n = read_u64(m[1]);
  if (!id || !n) return std::nullopt;
  return std::pair{std::move(*id), *n};
}

}  // namespace

}  // namespace presence::transfer

std::string_view presence::transfer::wire_name(RecoverAction action) { return base::to_string(action); }

std::string_view presence::transfer::wire_name(ConnectionAuth auth) { return base::to_string(auth); }

auto presence::transfer::parse_frame(std::string_view text) -> std::optional<TransferFrame> {
  // Counts bytes: 4096 are parsed, 4097 are not. Checking first keeps an oversized text from
  // costing any parsing.
  if (text.size() > kMaxFrameBytes) return std::nullopt;
  // Read straight from the text: a repeated member fails the frame.
  auto value = base::parse_json_unique_keys(text);
  if (!value) return std::nullopt;
  // The result points into value, which has to stay in scope until the switch has copied the
  // members out.
  auto tagged = read_tagged(*value, "type", kFrameKinds);
  if (!tagged) return std::nullopt;
  switch (tagged->kind) {
    case 0:
      if (auto offer = read_offer(tagged->members)) return TransferFrame{std::move(*offer)};
      return std::nullopt;
    case 1:
      if (auto assignment = read_assignment(tagged->members)) return TransferFrame{std::move(*assignment)};
      return std::nullopt;
    // Index 2, transfer_cancelled, is the only kind left here.
    default:
      if (auto p = read_id_and_number(tagged->members)) {
        return TransferFrame{TransferCancelled{std::move(p->first), p->second}};
      }
      return std::nullopt;
  }
}

namespace presence::transfer {

base::Json RecoverRequest::body() const {
  // Members are set in name order, the order in which the body is meant to be written.
  Json body = Json::object();
  body["action"] = wire_name(action);
  body["operation_id"] = operation_id;
  body["transfer_id"] = transfer_id;
  return body;
}

}  // namespace presence::transfer

// Takes JSON that is already parsed, so neither the length limit nor the repeated-member check of
// parse_frame applies here.
auto presence::transfer::read_recover_response(const base::Json& body) -> std::optional<RecoverResponse> {
  auto tagged = read_tagged(body, "outcome", kOutcomeKinds);
  if (!tagged) return std::nullopt;
  switch (tagged->kind) {
    case 0:
      if (auto p = read_id_and_number(tagged->members)) {
        return RecoverResponse{RecoverResponse::SourceRetained{std::move(p->first), p->second}};
      }
      return std::nullopt;
    case 1:
      // Same shape as case 0, but the number is a wait in milliseconds and not a generation.
      // Swapping the two cases would still compile.
      if (auto p = read_id_and_number(tagged->members)) {
        return RecoverResponse{RecoverResponse::Pending{std::move(p->first), p->second}};
      }
      return std::nullopt;
    case 2:
      if (auto a = read_assignment(tagged->members)) return RecoverResponse{std::move(*a)};
      return std::nullopt;
    default:
      // Index 0 exists because read_tagged returns only when all members of the kind, here one,
      // were found.
      if (auto id = read_string(tagged->members[0])) return RecoverResponse{RecoverResponse::Ended{std::move(*id)}};
      return std::nullopt;
  }
}
