/*
 * Turns a JSON value into an AnalyticsEvent or a one-line error. read_event finds the kind from
 * eventName, read_properties picks the record for that kind, and Fields fills it member by member
 * with the small readers for enumerations, 16-bit numbers and booleans. Fields remembers the first
 * error and skips later reads, so the order of the calls decides which problem is reported.
 * AnalyticsEvent::make finally joins kind and record.
 */
#include "events/read.hpp"

#include <limits>
#include <string_view>

namespace events {
namespace {

using base::Json;
template <class T>
using R = base::Result<T, std::string>;

// For the string "25" where a number belongs, the text starts with: invalid type: string "25",
// expected u16.
std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + base::decode::describe(v) + ", expected " + std::string(expected);
}

// The match is exact, including case. A string outside the enumeration is answered with the list
// of accepted texts, while a value that is no string is reported by its type.
template <class E>
R<E> read_enum(const Json& v) {
  if (!v.is_string()) return base::err(invalid_type(v, "a string value of the enumeration"));
  const auto& text = v.get_ref<const std::string&>();
  if (auto e = parse_enum<E>(text)) return *e;
  return base::err(base::decode::unknown_variant(text, base::expected_texts<E>()));
}

// Only integer tokens count: 25.0 and 2.5e1 arrive as floating point and are
// refused like any other non-integer.
R<std::uint16_t> read_u16(const Json& v) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint16_t>::max();
  // Unsigned values are taken first because is_number_integer is true for them as well, and
  // reading a very large one as int64 could turn it negative. 65536 is refused here.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > kMax) return base::err("invalid value: integer `" + std::to_string(n) + "`, expected u16");
    return static_cast<std::uint16_t>(n);
  }
  // Negative numbers such as -1 end up here, as do non-negative ones stored as signed.
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > kMax) {
      return base::err("invalid value: integer `" + std::to_string(n) + "`, expected u16");
    }
    return static_cast<std::uint16_t>(n);
  }
  return base::err(invalid_type(v, "u16"));
}

// Numbers are not taken as truth values: 1 is refused as an invalid type.
R<bool> read_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return base::err(invalid_type(v, "a boolean"));
}

// Reads the record members of one properties object, stopping at the first
// problem. `field` looks a member up by key.
class Fields {
 public:
  explicit Fields(const Json& object) : object_(object) {}

  // Returns true only if the member was found and read. On failure out keeps its old value, and
  // once an error is stored later calls do nothing, so the first message survives.
  template <class T, class F>
  bool get(std::string_view key, F&& reader, T& out) {
    if (!error_.empty()) return false;
    auto it = object_.find(key);
    if (it == object_.end()) {
      error_ = "missing field `" + std::string(key) + "`";
      return false;
    }
    auto r = reader(*it);
    if (!r.ok()) {
      error_ = r.error();
      return false;
    }
    out = r.value();
    return true;
  }

  // The type of out selects the vocabulary, so a record member's own type decides which texts are
  // accepted.
  template <class E>
  bool enumeration(std::string_view key, E& out) {
    return get(key, read_enum<E>, out);
  }

  // Looks at the key alone, so a member holding null counts as present.
  bool has(std::string_view key) const { return object_.find(key) != object_.end(); }
  const std::string& error() const { return error_; }

 private:
  // Borrowed, so the JSON object has to outlive this reader.
  const Json& object_;
  // Empty means that nothing has failed so far; get relies on this, so a reader's error must never
  // be empty text.
  std::string error_;
};

// Each case stores its record even when a member failed. The check after the switch discards it
// then, so no half-filled record gets out.
R<EventProperties> read_properties(EventKind kind, const Json& v) {
  if (!v.is_object()) {
    return base::err(invalid_type(v, "struct " + std::string(to_string(kind)) + " properties"));
  }
  Fields f(v);
  EventProperties out;
  switch (kind) {
    case EventKind::AppOpened: {
      AppOpened p;
      f.enumeration("launchSource", p.launch_source);
      out = p;
      break;
    }
    case EventKind::OnboardingViewed: {
      OnboardingViewed p{};
      f.enumeration("step", p.step);
      out = p;
      break;
    }
    case EventKind::OnboardingCompleted: {
      OnboardingCompleted p{};
      f.enumeration("durationBucket", p.duration_bucket);
      out = p;
      break;
    }
    case EventKind::SessionStarted: {
      SessionStarted p{};
      // The result of the chain is dropped on purpose; failures are kept in f. Reading stops at
      // the first bad member.
      f.get("plannedMinutes", read_u16, p.planned_minutes) && f.enumeration("presenceBand", p.presence_band) &&
          f.enumeration("entrySurface", p.entry_surface);
      if (f.error().empty()) {
        // This is the one member that may be absent. If it is there, it must be valid, so null is
        // an error and does not become Unknown.
        if (f.has("startTrigger")) {
          f.enumeration("startTrigger", p.start_trigger);
        } else {
          p.start_trigger = StartTrigger::Unknown;
        }
      }
      out = p;
      break;
    }
    case EventKind::SessionCompleted: {
      SessionCompleted p{};
      f.get("elapsedMinutes", read_u16, p.elapsed_minutes) && f.get("presenceSeen", read_bool, p.presence_seen);
      out = p;
      break;
    }
    case EventKind::SessionAbandoned: {
      SessionAbandoned p{};
      f.enumeration("elapsedBucket", p.elapsed_bucket) && f.enumeration("reasonCategory", p.reason_category);
      out = p;
      break;
    }
    case EventKind::BreakStarted: {
      BreakStarted p{};
      f.get("plannedMinutes", read_u16, p.planned_minutes);
      out = p;
      break;
    }
    case EventKind::PresenceVisibilityChanged: {
      PresenceVisibilityChanged p{};
      f.enumeration("mode", p.mode);
      out = p;
      break;
    }
    case EventKind::ErrorObserved: {
      ErrorObserved p{};
      f.enumeration("errorCode", p.error_code) && f.enumeration("surface", p.surface);
      out = p;
      break;
    }
    case EventKind::PresenceConnected: {
      PresenceConnected p{};
      f.enumeration("latencyBucket", p.latency_bucket);
      out = p;
      break;
    }
    case EventKind::PresenceBandChanged: {
      PresenceBandChanged p{};
      f.enumeration("previousBand", p.previous_band) && f.enumeration("newBand", p.new_band);
      out = p;
      break;
    }
    case EventKind::RealPresenceSeen: {
      RealPresenceSeen p{};
      f.get("secondsFromStart", read_u16, p.seconds_from_start) && f.enumeration("countBucket", p.count_bucket);
      out = p;
      break;
    }
    // Both kinds yield the same record type, so the kind has to travel separately to make.
    case EventKind::AmbientSoundEnabled:
    case EventKind::AmbientSoundDisabled: {
      AmbientSoundChanged p{};
      f.enumeration("sound", p.sound);
      out = p;
      break;
    }
    case EventKind::EndChimeEnabled:
    case EventKind::EndChimeDisabled: {
      EndChimeChanged p{};
      f.enumeration("sound", p.sound);
      out = p;
      break;
    }
  }
  if (!f.error().empty()) return base::err(f.error());
  return out;
}

}  // namespace

// The name is settled before properties is looked at, so an unknown name is reported even if
// properties is missing too.
base::Result<AnalyticsEvent, std::string> read_event(const Json& value) {
  if (!value.is_object()) return base::err(invalid_type(value, "an analytics event object"));
  auto name = value.find("eventName");
  if (name == value.end()) return base::err(std::string("missing field `eventName`"));
  auto kind = read_enum<EventKind>(*name);
  if (!kind.ok()) return base::err(kind.error());
  auto props = value.find("properties");
  if (props == value.end()) return base::err(std::string("missing field `properties`"));
  auto record = read_properties(kind.value(), *props);
  if (!record.ok()) return base::err(record.error());
  auto event = AnalyticsEvent::make(kind.value(), record.value());
  // Reached only if read_properties and make disagree about which record belongs to a kind.
  if (!event) return base::err(std::string("properties do not match the event"));
  return *event;
}

base::Result<EntrySurface, std::string> read_entry_surface(const Json& value) { return read_enum<EntrySurface>(value); }

}  // namespace events
