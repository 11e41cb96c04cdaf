/*
 * Builds the snapshot of presence from the driver's flags, the session and the roster view, then
 * compares or serialises it. RosterView keeps display slots between rosters, so synchronize has to
 * run after a roster change and before build_snapshot, which lists only members holding a slot.
 * Emotes are recorded in the view and filtered by time and recovery when read. The measurement
 * revision and publication stamp are left at their defaults here.
 */
#include "presence/driver/snapshot.hpp"

#include <algorithm>
#include <limits>

namespace presence::driver {
std::string_view wire_name(ConnectionStatus status) { return base::to_string(status); }
std::string_view wire_name(ConnectionFailure failure) { return base::to_string(failure); }

// Lists the fields by hand to leave two out, so a new DriverSnapshot field must be added here or a
// change in it alone goes unnoticed.
bool differs_for_publication(const DriverSnapshot& a, const DriverSnapshot& b) {
  return a.connection_failure != b.connection_failure || a.connection_retryable != b.connection_retryable ||
         a.visit_generation != b.visit_generation || a.connection != b.connection ||
         a.visible_count != b.visible_count || a.members != b.members || a.received_emote != b.received_emote ||
         a.attempt_failed != b.attempt_failed || a.attempt_failed_changes != b.attempt_failed_changes ||
         a.socket_epoch != b.socket_epoch || a.last_revision != b.last_revision;
}

base::Json to_json(const DriverSnapshot& s) {
  base::Json j = base::Json::object();
  if (s.connection_failure) {
    j["connectionFailure"] = wire_name(*s.connection_failure);
    if (s.connection_retryable) j["connectionRetryable"] = *s.connection_retryable;
  }
  j["measurementRevision"] = s.measurement_revision;
  j["visitGeneration"] = s.visit_generation;
  j["connection"] = wire_name(s.connection);
  j["visibleCount"] = s.visible_count;
  base::Json members = base::Json::array();
  for (const auto& m : s.members) {
    base::Json member = base::Json::object();
    member["slot"] = m.slot;
    member["resting"] = m.resting;
    member["stale"] = m.stale;
    members.push_back(std::move(member));
  }
  j["members"] = std::move(members);
  if (s.received_emote) {
    base::Json e = base::Json::object();
    e["kind"] = protocol::wire_name(s.received_emote->kind);
    e["sequence"] = s.received_emote->sequence;
    e["slot"] = s.received_emote->slot;
    j["receivedEmote"] = std::move(e);
  } else {
    // An absent emote is written as null, whereas the failure keys above are left out altogether.
    j["receivedEmote"] = nullptr;
  }
  return j;
}

std::string to_text(const DriverSnapshot& s) { return base::to_line(to_json(s)); }

RosterView::RosterView() {
  for (std::uint64_t i = 0; i < kSlots; ++i) free_.push_back(i);
}

// Departures come first so that their slots can be handed out in the same call: with a to g seated
// and h waiting, c leaving frees slot 2 and h takes it. Each slot number is either in free_ or
// held in slots_, not both.
void RosterView::synchronize(const session::SessionMachine& session, bool stale_hint) {
  const auto& roster = session.members();
  // Departed members, in id order (the map's order).
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (!roster.contains(it->first)) {
      free_.push_back(it->second);
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [id, state] : roster) {
    // Members beyond the seventh stay without a slot until a later call finds one free.
    if (free_.empty()) break;
    if (slots_.contains(id)) continue;
    slots_.emplace(id, free_.front());
    free_.pop_front();
  }
  // The hint matters when a fresh roster has just ended staleness: the session no longer reports
  // it, yet the emote dates from before.
  if (last_emote_ && (stale_hint || session.members_stale() || !roster.contains(last_emote_->sender))) {
    last_emote_.reset();
  }
}

void RosterView::record_emote(std::string_view sender, EmoteKind kind, Duration now) {
  if (!slots_.contains(sender)) return;
  // The number stops at its maximum instead of wrapping to 0. Ignored emotes do not use one up.
  if (emote_sequence_ != std::numeric_limits<std::uint64_t>::max()) ++emote_sequence_;
  last_emote_ = LastEmote{std::string(sender), now.saturating_add(kEmoteDisplay), emote_sequence_, kind};
}

std::optional<std::uint64_t> RosterView::slot_of(std::string_view id) const {
  auto it = slots_.find(id);
  if (it == slots_.end()) return std::nullopt;
  return it->second;
}

std::vector<DriverMember> RosterView::members(const session::Roster& roster, bool all_stale) const {
  std::vector<DriverMember> out;
  out.reserve(std::min<std::size_t>(roster.size(), kSlots));
  for (const auto& [id, state] : roster) {
    auto slot = slot_of(id);
    if (!slot) continue;
    out.push_back(DriverMember{*slot, state == protocol::PresenceState::Rest, all_stale});
  }
  return out;
}

std::optional<ReceivedEmote> RosterView::received_emote(bool in_recovery, Duration now) const {
  // The deadline itself is excluded. An expired emote stays stored and is merely no longer
  // returned.
  if (!last_emote_ || in_recovery || now >= last_emote_->deadline) return std::nullopt;
  auto slot = slot_of(last_emote_->sender);
  if (!slot) return std::nullopt;
  return ReceivedEmote{last_emote_->kind, last_emote_->sequence, *slot};
}

// The first matching rule wins, so the order is the behaviour: a final failure beats recovery, and
// recovery beats a stop or a missing origin.
ConnectionStatus connection_status(const ConnectionFlags& f) {
  using session::SessionPhase;
  if (f.failed_out || f.credential_gave_up || f.transfer_ended) return ConnectionStatus::Offline;
  if (f.in_recovery) return ConnectionStatus::Reconnecting;
  if (!f.has_origin || f.stopped || !f.wanted) return ConnectionStatus::Offline;
  if (f.phase == SessionPhase::Stopped) return ConnectionStatus::Offline;
  if (f.phase == SessionPhase::Live && f.been_live) return ConnectionStatus::Connected;
  if (f.nothing_in_progress) return ConnectionStatus::Offline;
  return f.been_live ? ConnectionStatus::Reconnecting : ConnectionStatus::Connecting;
}

DriverSnapshot build_snapshot(const SnapshotInputs& in, const session::SessionMachine& session, const RosterView& view,
                              Duration now) {
  DriverSnapshot s;
  // Staleness applies to the whole roster, so visible_count is either 0 or the number of listed
  // members.
  const bool all_stale = session.members_stale() || in.flags.in_recovery;
  s.members = view.members(session.members(), all_stale);
  s.received_emote = view.received_emote(in.flags.in_recovery, now);
  s.connection_failure = in.failure;
  // Retryable is set only beside a failure; a stop forces false, otherwise it follows wanted.
  if (in.failure) s.connection_retryable = in.flags.stopped ? false : in.flags.wanted;
  s.visit_generation = in.visit_generation.value_or(0);
  s.connection = connection_status(in.flags);
  s.visible_count = static_cast<std::uint64_t>(
      std::count_if(s.members.begin(), s.members.end(), [](const DriverMember& m) { return !m.stale; }));
  s.attempt_failed = in.attempt_failed;
  s.attempt_failed_changes = in.attempt_failed_changes;
  s.socket_epoch = session.socket_epoch();
  s.last_revision = session.last_revision();
  return s;
}

}  // namespace presence::driver
