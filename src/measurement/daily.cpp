/*
 * Builds and keys the daily usage records and converts them between structs and JSON. An
 * operation's start time is mapped to a Japan-time day, which goes into both its key and the zero
 * snapshot made by empty. Snapshots and operation states pass through paired write and read
 * helpers behind encode and decode, and upload_body reuses the same snapshot writer. Reading
 * relies on bit masks: each object read reports which listed members it saw, and a missing one
 * fails the whole decode. The name lists and the indexes used with them must therefore stay in
 * step.
 */
#include "measurement/daily.hpp"

#include <limits>

#include "config/app_context.hpp"
#include "measurement/civil.hpp"
#include "measurement/consent.hpp"

namespace measurement::daily {
namespace {

// Goes through a local string so that out keeps its old value when the JSON is not a string or the
// text names no enumerator.
template <base::TextEnum E>
bool read_enum(json::Reader& r, E& out) {
  std::string s;
  if (!r.string(s)) return false;
  auto value = base::parse_enum<E>(s);
  if (!value) return false;
  out = *value;
  return true;
}

// Plain ASCII ranges, independent of locale, so no byte of a multi-byte UTF-8 character passes as
// a digit or letter.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The low n bits set, one per listed member: n = 3 gives 8 - 1 = 7. n must stay below 64, since
// shifting a 64-bit value by 64 is undefined.
constexpr std::uint64_t all_bits(std::size_t n) { return (std::uint64_t{1} << n) - 1; }

// One shape for both connection and update; read_counts is its inverse.
void write_counts(json::Writer& w, const AttemptCounts& a) {
  w.begin_object();
  w.key("attempts").u64(a.attempts).key("succeeded").u64(a.succeeded).key("failed").u64(a.failed);
  w.end_object();
}

// The member names must match the lists in read_snapshot exactly, because record needs every one
// of them when a row is read back. A name added to the read list alone makes rows written without
// it undecodable.
void write_snapshot(json::Writer& w, const UsageDaySnapshot& s) {
  w.begin_object();
  w.key("schemaVersion").u64(s.schema_version);
  w.key("eventName").string(s.event_name);
  w.key("eventId").string(s.event_id);
  w.key("measurementId").string(s.measurement_id);
  w.key("consentVersion").string(s.consent_version);
  w.key("revision").u64(s.revision);
  w.key("jstDay").string(s.jst_day);
  w.key("appVersion").string(s.app_version);
  w.key("osFamily").string(text(s.os_family));
  w.key("architecture").string(text(s.architecture));
  w.key("channel").string(text(s.channel));
  w.key("subject").begin_object();
  w.key("startedAt").string(s.subject.started_at);
  w.key("expiresAt").string(s.subject.expires_at);
  w.key("entryAppVersion").string(s.subject.entry_app_version);
  w.key("entryOsFamily").string(text(s.subject.entry_os_family));
  w.key("origin").string(text(s.subject.origin));
  w.end_object();
  const Counters& c = s.counters;
  w.key("counters").begin_object();
  w.key("manualStarts").u64(c.manual_starts);
  w.key("automaticStarts").u64(c.automatic_starts);
  w.key("unknownStarts").u64(c.unknown_starts);
  w.key("completedSessions").u64(c.completed_sessions);
  w.key("abandonedSessions").u64(c.abandoned_sessions);
  w.key("copresentCompletedSessions").u64(c.copresent_completed_sessions);
  w.end_object();
  const CopresenceCounts& p = s.copresence;
  w.key("copresence").begin_object();
  w.key("within30s").u64(p.within30s);
  w.key("notReached").u64(p.not_reached);
  w.key("hidden").u64(p.hidden);
  w.key("connectionFailed").u64(p.connection_failed);
  w.key("unknown").u64(p.unknown);
  w.end_object();
  w.key("connection");
  write_counts(w, s.connection);
  w.key("update");
  write_counts(w, s.update);
  w.key("quality").begin_object();
  w.key("droppedCount").u64(s.quality.dropped_count);
  w.key("incomplete").boolean(s.quality.incomplete);
  w.end_object();
  w.end_object();
}

// A record whose members are all required, each read by `read(i)`.
template <class F>
bool record(json::Reader& r, std::initializer_list<std::string_view> names, F&& read) {
  // An empty result is a failed read; otherwise the mask must be full. With three names the target
  // is 7, so a record lacking the second one stops at 5 and fails.
  auto seen = r.object(names, std::forward<F>(read));
  return seen && *seen == all_bits(names.size());
}

bool read_counts(json::Reader& r, AttemptCounts& a) {
  return record(r, {"attempts", "succeeded", "failed"}, [&](std::size_t i) {
    // Pointers in the order of the name list, so the index picks the field directly. Reordering
    // one list without the other would swap counters with no error. The counter records in
    // read_snapshot use the same scheme.
    std::uint64_t* f[] = {&a.attempts, &a.succeeded, &a.failed};
    return r.u64(*f[i]);
  });
}

// Fills s as members are read, so s may be half filled after a false return; decode_snapshot then
// discards it. The case numbers are positions in the name list, 0 to 16, with quality handled by
// default.
bool read_snapshot(json::Reader& r, UsageDaySnapshot& s) {
  return record(
      r,
      {"schemaVersion", "eventName", "eventId", "measurementId", "consentVersion", "revision", "jstDay", "appVersion",
       "osFamily", "architecture", "channel", "subject", "counters", "copresence", "connection", "update", "quality"},
      [&](std::size_t i) {
        switch (i) {
          case 0: {
            std::uint64_t v = 0;
            // The bound of 255 keeps the narrowing cast lossless: without it 256 would wrap to 0.
            if (!r.u64(v, 255)) return false;
            s.schema_version = static_cast<std::uint8_t>(v);
            return true;
          }
          case 1:
            return r.string(s.event_name);
          case 2:
            return r.string(s.event_id);
          case 3:
            return r.string(s.measurement_id);
          case 4:
            return r.string(s.consent_version);
          case 5:
            return r.u64(s.revision);
          case 6:
            return r.string(s.jst_day);
          case 7:
            return r.string(s.app_version);
          case 8:
            return read_enum(r, s.os_family);
          case 9:
            return read_enum(r, s.architecture);
          case 10:
            return read_enum(r, s.channel);
          case 11:
            // A nested record has to fill its own mask, 31 for these five names, so a subject
            // lacking one member fails the whole snapshot.
            return record(r, {"startedAt", "expiresAt", "entryAppVersion", "entryOsFamily", "origin"},
                          [&](std::size_t j) {
                            switch (j) {
                              case 0:
                                return r.string(s.subject.started_at);
                              case 1:
                                return r.string(s.subject.expires_at);
                              case 2:
                                return r.string(s.subject.entry_app_version);
                              case 3:
                                return read_enum(r, s.subject.entry_os_family);
                              default:
                                return read_enum(r, s.subject.origin);
                            }
                          });
          case 12:
            return record(r,
                          {"manualStarts", "automaticStarts", "unknownStarts", "completedSessions", "abandonedSessions",
                           "copresentCompletedSessions"},
                          [&](std::size_t j) {
                            Counters& c = s.counters;
                            std::uint64_t* f[] = {&c.manual_starts,      &c.automatic_starts,
                                                  &c.unknown_starts,     &c.completed_sessions,
                                                  &c.abandoned_sessions, &c.copresent_completed_sessions};
                            return r.u64(*f[j]);
                          });
          case 13:
            return record(r, {"within30s", "notReached", "hidden", "connectionFailed", "unknown"}, [&](std::size_t j) {
              CopresenceCounts& c = s.copresence;
              std::uint64_t* f[] = {&c.within30s, &c.not_reached, &c.hidden, &c.connection_failed, &c.unknown};
              return r.u64(*f[j]);
            });
          case 14:
            return read_counts(r, s.connection);
          case 15:
            return read_counts(r, s.update);
          default:
            return record(r, {"droppedCount", "incomplete"}, [&](std::size_t j) {
              return j == 0 ? r.u64(s.quality.dropped_count) : r.boolean(s.quality.incomplete);
            });
        }
      });
}

void write_state(json::Writer& w, const OperationState& s) {
  const OperationData& o = s.operation;
  w.begin_object();
  w.key("operation").begin_object();
  w.key("id").string(o.id);
  w.key("interval").string(o.interval);
  w.key("started_at").i64(o.started_at);
  w.key("build");
  write(w, o.build);
  w.key("kind");
  // A session is written as an object carrying its trigger, such as {"Session":"manual"}, while
  // the other two kinds are bare strings. read_kind tells the forms apart by JSON type.
  switch (o.kind.tag) {
    case OperationKind::Tag::Session:
      w.begin_object().key("Session").string(text(o.kind.trigger)).end_object();
      break;
    case OperationKind::Tag::Connection:
      w.string("Connection");
      break;
    case OperationKind::Tag::Update:
      w.string("Update");
      break;
  }
  w.end_object();
  w.key("finished").boolean(s.finished);
  w.key("diagnosed").boolean(s.diagnosed);
  w.key("interrupted").boolean(s.interrupted);
  w.end_object();
}

// The string form is tried first, and only when that read fails is the value taken as a Session
// object. This relies on a failed string read leaving the reader on the same value.
bool read_kind(json::Reader& r, OperationKind& k) {
  std::string s;
  if (r.string(s)) {
    if (s == "Connection") {
      k = OperationKind::connection();
      return true;
    }
    if (s == "Update") {
      k = OperationKind::update();
      return true;
    }
    // A bare "Session" ends here too: a session is accepted only with its trigger.
    return false;
  }
  StartTrigger t = StartTrigger::Unknown;
  // The trigger stays local until the record is complete, so k is unchanged on failure.
  if (!record(r, {"Session"}, [&](std::size_t) { return read_enum(r, t); })) return false;
  k = OperationKind::session(t);
  return true;
}

// Unknown members of the state and the operation are skipped (a later
// version may add some); the build context stays strict.
bool read_state(json::Reader& r, OperationState& s) {
  auto seen = r.object(
      {"operation", "finished", "diagnosed", "interrupted"},
      [&](std::size_t i) {
        switch (i) {
          case 0: {
            OperationData& o = s.operation;
            auto inner = r.object(
                {"id", "interval", "started_at", "build", "kind"},
                [&](std::size_t j) {
                  switch (j) {
                    case 0:
                      return r.string(o.id);
                    case 1:
                      return r.string(o.interval);
                    case 2:
                      return r.i64(o.started_at);
                    case 3:
                      return read(r, o.build);
                    default:
                      return read_kind(r, o.kind);
                  }
                },
                true);
            // Skipping unknown members does not relax the known ones: all five must be seen here
            // (mask 31), and all four of the outer object (mask 15).
            return inner && *inner == all_bits(5);
          }
          case 1:
            return r.boolean(s.finished);
          case 2:
            return r.boolean(s.diagnosed);
          default:
            return r.boolean(s.interrupted);
        }
      },
      true);
  return seen && *seen == all_bits(4);
}

}  // namespace

}  // namespace measurement::daily

// These texts are what the writers put into stored and uploaded JSON, so changing a spelling also
// changes what read_enum has to recognise in rows already stored.
std::string_view measurement::daily::text(OsFamily v) { return base::to_string(v); }
std::string_view measurement::daily::text(Architecture v) { return base::to_string(v); }
std::string_view measurement::daily::text(Channel v) { return base::to_string(v); }
std::string_view measurement::daily::text(Origin v) { return base::to_string(v); }
std::string_view measurement::daily::text(StartTrigger v) { return base::to_string(v); }

namespace measurement::daily {

// Splits at the first hyphen, then checks the core group by group and the suffix character by
// character. "1.20.3-rc.1" gives the core "1.20.3" and the suffix "rc.1". Later hyphens belong to
// the suffix, so "1.0.0-a-b" passes.
bool BuildContext::valid() const {
  const std::string_view v = app_version;
  if (v.size() > 64) return false;
  const auto hyphen = v.find('-');
  // Without a hyphen the position is npos, and substr then takes the whole text as the core.
  const std::string_view core = v.substr(0, hyphen);
  std::size_t parts = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = core.find('.', start);
    // The last group has no dot after it, so npos takes the rest. "1.2." arrives here with an
    // empty third group and is refused.
    const std::string_view part = core.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || part.size() > 4) return false;
    for (char c : part) {
      if (!is_digit(c)) return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 3) return false;
  if (hyphen == std::string_view::npos) return true;
  const std::string_view pre = v.substr(hyphen + 1);
  if (pre.empty()) return false;
  // Characters since the last separator. Zero at a separator means an empty identifier, as in
  // "rc..1" or ".1"; zero at the end catches a trailing separator, as in "rc.".
  std::size_t run = 0;
  for (char c : pre) {
    if (c == '.' || c == '-') {
      if (run == 0) return false;
      run = 0;
    } else if (is_alnum(c)) {
      ++run;
    } else {
      return false;
    }
  }
  return run != 0;
}

}  // namespace measurement::daily

auto measurement::daily::this_build() -> BuildContext {
  return {std::string(config::kVersion), OsFamily::Macos, Architecture::X64};
}

auto measurement::daily::this_entry() -> EntryContext { return {this_build(), Origin::Unknown, Channel::Pilot}; }

std::int64_t measurement::daily::day_start(std::int64_t t) {
  // 128 bits keep the added offset from overflowing when t is near the int64 maximum.
  const __int128 shifted = static_cast<__int128>(t) + kJstOffset;
  __int128 q = shifted / kDaySeconds;
  // Division truncates toward zero, so a negative time needs one step down to reach its own day.
  // For t = -32401, shifted is -1 and q is 0; lowering q to -1 gives -118800, whereas -32400 would
  // lie after t.
  if (shifted % kDaySeconds != 0 && shifted < 0) --q;
  return static_cast<std::int64_t>(q * kDaySeconds - kJstOffset);
}

std::int64_t measurement::daily::deadline(std::int64_t start, std::int64_t expires_at) {
  // The sum is narrowed only when it is below expires_at, so the cast fits. With start 0, an
  // expires_at of 500000 is returned as it is, while 1000000 gives 691200.
  const __int128 end = static_cast<__int128>(start) + kAcceptWindow;
  return end < expires_at ? static_cast<std::int64_t>(end) : expires_at;
}

// Operations with the same interval, Japan-time day and version share a key, whatever their kind
// or id. Interval "a", start 0 and version "1.2.3" give "a:-32400:1.2.3:1".
std::string measurement::daily::key(const OperationData& operation) {
  std::string k = operation.interval;
  k += ':';
  k += std::to_string(day_start(operation.started_at));
  k += ':';
  k += operation.build.app_version;
  k += ":1";
  return k;
}

auto measurement::daily::utc(std::int64_t t) -> Result<std::string> {
  auto s = civil::rfc3339(t);
  if (!s) return fail(codes::kInvalidTime);
  return std::move(*s);
}

// For t = 54000, 15:00 UTC on 1 January 1970, day_start is 54000 itself; adding the offset gives
// 86400, which renders as "1970-01-02".
auto measurement::daily::jst_day(std::int64_t t) -> Result<std::string> {
  // The Japan-time midnight read as if it were UTC.
  const __int128 midnight = static_cast<__int128>(day_start(t)) + kJstOffset;
  // Checked while still 128 bits wide, before the value is narrowed for civil::rfc3339.
  if (midnight < civil::kMinSecond || midnight > civil::kMaxSecond) return fail(codes::kInvalidTime);
  auto s = civil::rfc3339(static_cast<std::int64_t>(midnight));
  if (!s) return fail(codes::kInvalidTime);
  // The first ten characters are the date; the time part is midnight by construction.
  return s->substr(0, 10);
}

// Each step that can fail runs before s is built, so the later moves take values already known to
// be present. The revision, counters and quality keep their zero defaults.
auto measurement::daily::empty(const OperationData& operation, const ActiveInterval& interval,
                               base::RandomSource& random) -> Result<UsageDaySnapshot> {
  // The channel and most of subject come from the entry context, so an interval without one cannot
  // give a snapshot.
  if (!interval.entry) return fail(codes::kMetadataMissing);
  auto event_id = random_id(random);
  if (!event_id) return fail(event_id.error());
  auto day = jst_day(operation.started_at);
  if (!day) return fail(day.error());
  auto started = utc(interval.started_at);
  if (!started) return fail(started.error());
  auto expires = utc(interval.expires_at);
  if (!expires) return fail(expires.error());
  UsageDaySnapshot s;
  s.event_id = std::move(event_id).value();
  s.measurement_id = interval.measurement_id;
  s.consent_version = interval.consent_version;
  s.jst_day = std::move(day).value();
  // The snapshot carries the operation's build, while subject carries the build from the
  // interval's entry. The two versions can differ within one interval.
  s.app_version = operation.build.app_version;
  s.os_family = operation.build.os_family;
  s.architecture = operation.build.architecture;
  s.channel = interval.entry->channel;
  s.subject = {std::move(started).value(), std::move(expires).value(), interval.entry->build.app_version,
               interval.entry->build.os_family, interval.entry->origin};
  return s;
}

auto measurement::daily::encode(const UsageDaySnapshot& snapshot) -> Result<std::string> {
  json::Writer w(1024);
  write_snapshot(w, snapshot);
  return w.str();
}

auto measurement::daily::encode(const OperationState& state) -> Result<std::string> {
  json::Writer w(256);
  write_state(w, state);
  return w.str();
}

auto measurement::daily::decode_snapshot(std::string_view text) -> Result<UsageDaySnapshot> {
  auto r = json::Reader::parse(text);
  UsageDaySnapshot s;
  // The order matters: a failed parse stops the test before r is dereferenced, and at_end refuses
  // text that goes on after a complete object. Each failure gives the same code, so a caller
  // cannot tell malformed JSON from a missing member.
  if (!r || !read_snapshot(*r, s) || !r->at_end()) return fail(codes::kStoreUnavailable);
  return s;
}

auto measurement::daily::decode_state(std::string_view text) -> Result<OperationState> {
  auto r = json::Reader::parse(text);
  OperationState s;
  if (!r || !read_state(*r, s) || !r->at_end()) return fail(codes::kStoreUnavailable);
  return s;
}

// The elements have the same form as a stored snapshot, since both come from write_snapshot. An
// empty span gives an empty array, not an error.
auto measurement::daily::upload_body(std::span<const UsageDaySnapshot> snapshots) -> Result<std::string> {
  json::Writer w(1024 * (snapshots.size() + 1));
  w.begin_array();
  for (const auto& s : snapshots) write_snapshot(w, s);
  w.end_array();
  return w.str();
}

// Used for operation states as well as entry contexts, so a changed member name here affects both,
// and the matching read must change with it.
void measurement::daily::write(json::Writer& w, const BuildContext& b) {
  w.begin_object();
  w.key("appVersion").string(b.app_version);
  w.key("osFamily").string(text(b.os_family));
  w.key("architecture").string(text(b.architecture));
  w.end_object();
}

void measurement::daily::write(json::Writer& w, const EntryContext& e) {
  w.begin_object();
  w.key("build");
  write(w, e.build);
  w.key("origin").string(text(e.origin));
  w.key("channel").string(text(e.channel));
  w.end_object();
}

// Checks the members and the enum texts but not the form of app_version, which valid tests
// separately.
bool measurement::daily::read(json::Reader& r, BuildContext& out) {
  return record(r, {"appVersion", "osFamily", "architecture"}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.string(out.app_version);
      case 1:
        return read_enum(r, out.os_family);
      default:
        return read_enum(r, out.architecture);
    }
  });
}

// out may be partly overwritten when this returns false, so its contents mean something only after
// true.
bool measurement::daily::read(json::Reader& r, EntryContext& out) {
  return record(r, {"build", "origin", "channel"}, [&](std::size_t i) {
    switch (i) {
      case 0:
        // The nested build has to fill its own mask of three before it counts as read here.
        return read(r, out.build);
      case 1:
        return read_enum(r, out.origin);
      default:
        return read_enum(r, out.channel);
    }
  });
}
