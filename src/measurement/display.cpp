#include "measurement/display.hpp"

#include <array>

namespace measurement::display {
namespace {

// Reads each member of a record as a u64, in order.
template <std::size_t N>
shell::Result<std::array<std::uint64_t, N>, std::string> u64_record(const shell::Json& v, std::string_view name,
                                                                    std::initializer_list<std::string_view> names) {
  auto members = shell::decode::record(v, name, names);
  if (!members.ok()) return shell::err(members.error());
  std::array<std::uint64_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto n = shell::decode::u64(members.value()[i]);
    if (!n.ok()) return shell::err(n.error());
    out[i] = n.value();
  }
  return out;
}

}  // namespace

shell::Result<ViewStamp, std::string> read_view_stamp(const shell::Json& v) {
  auto r = u64_record<3>(v, "ViewStamp", {"focusGeneration", "focusSequence", "presenceRevision"});
  if (!r.ok()) return shell::err(r.error());
  const auto& a = r.value();
  return ViewStamp{a[0], a[1], a[2]};
}

shell::Result<Challenge, std::string> read_challenge(const shell::Json& v) {
  auto r = u64_record<5>(v, "Challenge",
                         {"request", "focusGeneration", "focusSequence", "displayEpoch", "presenceRevision"});
  if (!r.ok()) return shell::err(r.error());
  const auto& a = r.value();
  return Challenge{a[0], a[1], a[2], a[3], a[4]};
}

shell::Result<Receipt, std::string> read_receipt(const shell::Json& v) {
  auto members = shell::decode::record(v, "Receipt", {"challenge", "state"});
  if (!members.ok()) return shell::err(members.error());
  auto challenge = read_challenge(members.value()[0]);
  if (!challenge.ok()) return shell::err(challenge.error());
  auto state = shell::decode::enumeration<DomState>(members.value()[1]);
  if (!state.ok()) return shell::err(state.error());
  return Receipt{challenge.value(), state.value()};
}

shell::Json to_json(const Challenge& c) {
  shell::Json j = shell::Json::object();
  j["request"] = c.request;
  j["focusGeneration"] = c.focus_generation;
  j["focusSequence"] = c.focus_sequence;
  j["displayEpoch"] = c.display_epoch;
  j["presenceRevision"] = c.presence_revision;
  return j;
}

}  // namespace measurement::display
