// The names the page and the native side use for commands and events are
// written in two languages. These checks read the sources and fail when one
// side renames or forgets a name.
// Each command's typed arguments and reply, the shared vocabularies, the
// analytics events and the members of every payload are held to
// contract/wire.json, which the page's tests hold the page to; the arguments
// and the replies the dispatcher writes itself are held there by running it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/dispatch.hpp"
#include "base/json.hpp"
#include "events/event.hpp"
#include "logging/log.hpp"
#include "measurement/consent.hpp"
#include "measurement/daily.hpp"
#include "measurement/display.hpp"
#include "presence/driver/snapshot.hpp"
#include "report/report.hpp"
#include "share/record.hpp"
#include "share/share.hpp"
#include "store/settings.hpp"
#include "store/stats.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_desktop.hpp"
#include "timer/snapshot.hpp"
#include "timer/timer.hpp"
#include "timer/timer_measurement.hpp"
#include "timer/timer_presence.hpp"
#include "timer/visit/visit_timer.hpp"
#include "windows/pointer.hpp"
#include "windows/windows.hpp"

namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

const fs::path kRoot = PELORINE_SOURCE_DIR;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

Names matches(const std::string& text, const std::regex& re) {
  Names out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

// The dispatcher's command table: {"name", RunMode::...}.
Names dispatcher_commands(const std::string& cpp) {
  return matches(cpp, std::regex(R"re(\{\s*"([a-z_]+)"\s*,\s*RunMode::)re"));
}

// Commands the page's ports invoke, through the bridge or the port helpers.
Names page_commands(const std::string& ts) {
  return matches(ts, std::regex(R"re(\b(?:invoke|call|orPoll|run|fireAndForget)\(\s*(?:bridge\s*,\s*)?'([a-z_]+)')re"));
}

// Events the native side sends to windows: emit_all(event, ...),
// emit_all_json(event, ...) and emit_to(label, event, ...), the event given as a text or as a named
// constant ("constexpr ... kName = "text""), looked up wherever it is
// declared. An event argument the scan cannot resolve to one text is listed
// as unresolved, so that no native sender escapes the comparison.
struct NativeEvents {
  Names names;
  Names unresolved;
};

NativeEvents native_events(const std::string& sources) {
  std::map<std::string, Names> constants;
  const std::regex constant(R"re(\bconstexpr\b[^;={]*?\b(\w+)\s*(?:=\s*|\{\s*)"([^"]*)")re");
  for (std::sregex_iterator it(sources.begin(), sources.end(), constant), end; it != end; ++it) {
    constants[(*it)[1]].insert((*it)[2]);
  }
  NativeEvents out;
  // The event argument is a text, or a (qualified) name followed by the
  // payload's comma; declarations ("std::string event,") and forwarded
  // values ("std::move(...)") are neither.
  const std::regex call(R"re(\bemit_(?:all(?:_json)?\(|to\([^,;]*,)\s*(?:"([a-z-]+)"|((?:\w+::)*\w+)\s*,))re");
  for (std::sregex_iterator it(sources.begin(), sources.end(), call), end; it != end; ++it) {
    if ((*it)[1].matched) {
      out.names.insert((*it)[1]);
      continue;
    }
    const std::string qualified = (*it)[2];
    const auto found = constants.find(qualified.substr(qualified.rfind(':') + 1));
    if (found != constants.end() && found->second.size() == 1) {
      out.names.insert(*found->second.begin());
    } else {
      out.unresolved.insert(qualified);
    }
  }
  return out;
}

Names page_listened_events(const std::string& ts) { return matches(ts, std::regex(R"re(\.listen\(\s*'([a-z-]+)')re")); }
Names page_sent_events(const std::string& ts) {
  return matches(ts, std::regex(R"re(\.emitTo\(\s*'[a-z]+'\s*,\s*'([a-z-]+)')re"));
}

// Events the page listens for that the native side does not send.
const Names kNotSentNatively = {};

// Lines naming what one side has and the other lacks.
std::vector<std::string> differences(const Names& a, const std::string& a_name, const Names& b,
                                     const std::string& b_name) {
  std::vector<std::string> out;
  for (const auto& n : a) {
    if (!b.count(n)) out.push_back(n + " is in " + a_name + " but not in " + b_name);
  }
  for (const auto& n : b) {
    if (!a.count(n)) out.push_back(n + " is in " + b_name + " but not in " + a_name);
  }
  return out;
}

std::vector<std::string> event_differences(const Names& native, const Names& listened, const Names& page_sent,
                                           const Names& not_native) {
  std::vector<std::string> out;
  for (const auto& n : native) {
    if (!listened.count(n)) out.push_back(n + " is sent natively but the page does not listen for it");
    if (not_native.count(n)) out.push_back(n + " is sent natively: take it off the list of events it does not send");
  }
  for (const auto& n : listened) {
    if (!native.count(n) && !page_sent.count(n) && !not_native.count(n)) {
      out.push_back(n + " is listened for but nothing sends it");
    }
  }
  for (const auto& n : page_sent) {
    if (!listened.count(n)) out.push_back(n + " is sent by the page but no page listens for it");
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Sources and headers: event constants are declared in headers.
std::string native_sources() {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(kRoot / "src")) {
    const auto name = entry.path().filename().string();
    const auto ext = entry.path().extension();
    if ((ext != ".cpp" && ext != ".hpp") || name.ends_with("_test.cpp")) continue;
    all += read_text(entry.path());
  }
  return all;
}

// The scan of the whole tree takes seconds under the sanitizers: done once.
const NativeEvents& scanned_native_events() {
  static const NativeEvents scanned = native_events(native_sources());
  return scanned;
}

Names contract_commands(const base::Json& contract);

TEST(WireNames, CommandsAgreeInDispatcherPageAndContract) {
  const auto dispatcher = dispatcher_commands(read_text(kRoot / "src/app/dispatch.cpp"));
  const auto page = page_commands(read_text(kRoot / "frontend/src/ports/shell.ts"));
  const auto contract = contract_commands(base::Json::parse(read_text(kRoot / "contract/wire.json")));
  EXPECT_TRUE(dispatcher.count("timer_start")) << "the scan no longer finds the dispatcher's rows";
  EXPECT_TRUE(differences(dispatcher, "the dispatcher", page, "the page's ports").empty())
      << joined(differences(dispatcher, "the dispatcher", page, "the page's ports"));
  EXPECT_TRUE(differences(dispatcher, "the dispatcher", contract, "the contract").empty())
      << joined(differences(dispatcher, "the dispatcher", contract, "the contract"));
}

TEST(WireNames, EventsAgreeBetweenNativeSideAndPage) {
  const auto ts = read_text(kRoot / "frontend/src/ports/shell.ts");
  const auto& native = scanned_native_events();
  EXPECT_TRUE(native.names.count("timer-snapshot")) << "the scan no longer finds the native emitters";
  EXPECT_TRUE(native.names.count("pelorine-pointer-over")) << "the scan no longer resolves named event constants";
  EXPECT_TRUE(native.unresolved.empty()) << "events sent through names the scan cannot resolve: "
                                         << joined(std::vector<std::string>(native.unresolved.begin(),
                                                                            native.unresolved.end()));
  const auto found = event_differences(native.names, page_listened_events(ts), page_sent_events(ts), kNotSentNatively);
  EXPECT_TRUE(found.empty()) << joined(found);
}

TEST(WireNames, ScansFindRenamedAndForgottenNames) {
  const std::string cpp = R"(
    constexpr std::array<Command, 3> kCommands = {{
        {"timer_start", RunMode::Main, timer_start},
        {"store_delete_all", RunMode::TaskAndPool, store_delete_all},
        { "app_quit", RunMode::Main, window_unavailable},
    }};
    inline constexpr const char* kOverEvent = "pelorine-pointer-over";
    constexpr std::string_view kMoveEvent{"pelorine-pointer-mvoe"};
    constexpr const char* kTwice = "pelorine-a";
    constexpr const char* kTwice = "pelorine-b";
    app.emit_all("timer-snapshot", payload);
    app.emit_all_json("pelorine-field-state", text);
    app.emit_to("capsule", windows::kOverEvent, Json(over));
    app.emit_to("capsule", kMoveEvent, to_json(p));
    app.emit_all(kTwice, Json());
    app.emit_all(event_name, Json());
    void emit_to(std::string label, std::string event, Json payload);
    self->emit_to(std::move(emit->target), std::move(emit->event), std::move(emit->payload));
  )";
  const std::string ts = R"(
    await invoke(bridge, 'timer_start', args);
    fireAndForget(bridge, 'app_quit');
    bridge.invoke('store_delete_all_now');
    bridge.listen('timer-snapshot', f);
    bridge.listen('pelorine-field-state', f);
    bridge.emitTo('overlay', 'pelorine-field-state', held);
    bridge.listen('pelorine-surface-remeasure', f);
    bridge.listen('pelorine-presense-state', f);
    bridge.listen('pelorine-pointer-over', f);
    bridge.listen('pelorine-pointer-move', f);
  )";
  EXPECT_EQ(dispatcher_commands(cpp), (Names{"app_quit", "store_delete_all", "timer_start"}));
  EXPECT_EQ(differences(dispatcher_commands(cpp), "the dispatcher", page_commands(ts), "the page's ports"),
            (std::vector<std::string>{"store_delete_all is in the dispatcher but not in the page's ports",
                                      "store_delete_all_now is in the page's ports but not in the dispatcher"}));

  // A constant renamed on one side is found through its text; a name with no
  // single text is reported rather than skipped.
  const auto native = native_events(cpp);
  EXPECT_EQ(native.names,
            (Names{"pelorine-field-state", "pelorine-pointer-mvoe", "pelorine-pointer-over", "timer-snapshot"}));
  EXPECT_EQ(native.unresolved, (Names{"event_name", "kTwice"}));
  EXPECT_EQ(event_differences(native.names, page_listened_events(ts), page_sent_events(ts),
                              {"pelorine-surface-remeasure", "pelorine-pointer-over"}),
            (std::vector<std::string>{
                "pelorine-pointer-mvoe is sent natively but the page does not listen for it",
                "pelorine-pointer-over is sent natively: take it off the list of events it does not send",
                "pelorine-pointer-move is listened for but nothing sends it",
                "pelorine-presense-state is listened for but nothing sends it",
            }));
}

// ---- the contract file

using Texts = std::vector<std::string>;
using TextMap = std::map<std::string, Texts>;

base::Json wire_contract() { return base::Json::parse(read_text(kRoot / "contract/wire.json")); }

Names contract_commands(const base::Json& contract) {
  Names out;
  for (const auto& [name, entry] : contract.at("commands").items()) out.insert(name);
  return out;
}

TextMap section(const base::Json& contract, const char* name) {
  TextMap out;
  for (const auto& [key, texts] : contract.at(name).items()) out[key] = texts.get<Texts>();
  return out;
}

// Each command's argument names as the contract writes them, "name?" for an optional one.
TextMap contract_argument_keys(const base::Json& contract) {
  TextMap out;
  for (const auto& [name, entry] : contract.at("commands").items()) {
    auto& keys = out[name];
    for (const auto& [key, type] : entry.at("args").items()) keys.push_back(key);
  }
  return out;
}

TextMap dispatcher_argument_keys();

// Each command's reply type, by name.
base::Json contract_replies(const base::Json& contract) {
  base::Json out = base::Json::object();
  for (const auto& [name, entry] : contract.at("commands").items()) out[name] = entry.at("reply");
  return out;
}

Texts sorted(Texts texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Lines naming each entry whose texts differ, or that one side lacks.
std::vector<std::string> text_differences(const TextMap& contract, const TextMap& native) {
  std::vector<std::string> out;
  for (const auto& [name, texts] : contract) {
    const auto found = native.find(name);
    if (found == native.end()) {
      out.push_back(name + " is in the contract but not here");
    } else if (sorted(found->second) != sorted(texts)) {
      std::string line = name + " differs: here";
      for (const auto& t : sorted(found->second)) line += " " + t;
      line += "; contract";
      for (const auto& t : sorted(texts)) line += " " + t;
      out.push_back(line);
    }
  }
  for (const auto& [name, texts] : native) {
    if (!contract.count(name)) out.push_back(name + " is here but not in the contract");
  }
  return out;
}

template <class E>
Texts texts_of() {
  Texts out;
  for (const auto& row : base::texts_of<E>()) out.emplace_back(row.text);
  return out;
}

// Which table spells which vocabulary of the contract. The twin OsFamily and
// StartTrigger of the daily records and of the events are both held to one
// entry, so they cannot drift apart while they stay two types.
std::vector<std::pair<std::string, Texts>> native_vocabularies() {
  return {
      {"timer_state", texts_of<timer::TimerStateKind>()},
      {"timer_end_reason", texts_of<timer::EndReason>()},
      {"rhythm_mode", texts_of<timer::ipc::RhythmMode>()},
      {"visit_phase", texts_of<presence::visit::VisitPhase>()},
      {"awaiting_reason", texts_of<presence::visit::AwaitingReason>()},
      {"end_notice_kind", texts_of<presence::visit::NoticeKind>()},
      {"entry_surface", texts_of<events::EntrySurface>()},
      {"emote_kind", texts_of<presence::EmoteKind>()},
      {"presence_state", texts_of<presence::PresenceState>()},
      {"presence_connection", texts_of<presence::driver::ConnectionStatus>()},
      {"presence_failure", texts_of<presence::driver::ConnectionFailure>()},
      {"widget_surface", texts_of<logging::SurfaceKind>()},
      {"visibility_mode", texts_of<events::VisibilityMode>()},
      {"deletion_status", texts_of<measurement::DeletionStatus>()},
      {"display_state", texts_of<measurement::DomState>()},
      {"setting_key", texts_of<store::SettingKey>()},
      {"os_family", texts_of<events::OsFamily>()},
      {"os_family", texts_of<measurement::daily::OsFamily>()},
      {"start_trigger", texts_of<events::StartTrigger>()},
      {"start_trigger", texts_of<measurement::daily::StartTrigger>()},
      {"launch_source", texts_of<events::LaunchSource>()},
      {"onboarding_step", texts_of<events::OnboardingStep>()},
      {"duration_bucket", texts_of<events::DurationBucket>()},
      {"presence_band", texts_of<events::PresenceBand>()},
      {"elapsed_bucket", texts_of<events::ElapsedBucket>()},
      {"reason_category", texts_of<events::ReasonCategory>()},
      {"error_code", texts_of<events::ErrorCode>()},
      {"error_surface", texts_of<events::ErrorSurface>()},
      {"latency_bucket", texts_of<events::LatencyBucket>()},
      {"count_bucket", texts_of<events::CountBucket>()},
      {"ambient_sound_kind", texts_of<events::AmbientSoundKind>()},
      {"end_chime_kind", texts_of<events::EndChimeKind>()},
      {"history_entry_surface", texts_of<logging::HistoryEntrySurface>()},
      {"share_record_kind", texts_of<share::ShareRecordKind>()},
  };
}

// Each event kind with the property names its record writes.
template <std::size_t... I>
events::EventProperties default_record(std::size_t index, std::index_sequence<I...>) {
  events::EventProperties out;
  ((index == I ? (out.template emplace<I>(), 0) : 0), ...);
  return out;
}

TextMap native_event_properties() {
  TextMap out;
  for (const auto& row : base::texts_of<events::EventKind>()) {
    const auto record = default_record(events::record_index(row.value),
                                       std::make_index_sequence<std::variant_size_v<events::EventProperties>>());
    const auto event = events::AnalyticsEvent::make(row.value, record);
    Texts keys;
    if (event) {
      const auto written = events::to_json(*event);
      for (const auto& [key, value] : written.at("properties").items()) keys.push_back(key);
    }
    out[std::string(row.text)] = keys;
  }
  return out;
}

TEST(WireContract, DispatcherReadsTheArgumentKeysOfTheContract) {
  const auto found = text_differences(contract_argument_keys(wire_contract()), dispatcher_argument_keys());
  EXPECT_TRUE(found.empty()) << joined(found);
}

TEST(WireContract, SharedVocabulariesAreSpelledAsTheContractSpellsThem) {
  const auto contract = section(wire_contract(), "vocabularies");
  std::vector<std::string> found;
  TextMap paired;
  for (const auto& [name, texts] : native_vocabularies()) {
    // A twin is compared on its own, not folded into its partner.
    for (const auto& line :
         text_differences({{name, contract.count(name) ? contract.at(name) : Texts{}}}, {{name, texts}})) {
      found.push_back(line);
    }
    paired[name] = contract.count(name) ? contract.at(name) : Texts{};
    if (!contract.count(name)) found.push_back(name + " is paired here but not in the contract");
  }
  for (const auto& [name, texts] : contract) {
    if (!paired.count(name)) found.push_back(name + " is in the contract but paired with no table here");
  }
  EXPECT_TRUE(found.empty()) << joined(found);
}

TEST(WireContract, AnalyticsEventsAndTheirPropertiesMatchTheContract) {
  const auto native = native_event_properties();
  EXPECT_EQ(native.at("session_started").size(), 4u) << "the records no longer write their properties";
  const auto found = text_differences(section(wire_contract(), "analyticsEvents"), native);
  EXPECT_TRUE(found.empty()) << joined(found);
}

TEST(WireContract, DifferencesNameTheEntryAndBothSpellings) {
  const TextMap contract = {{"timer_start", {"breakMinutes", "minutes"}}, {"timer_poll", {}}};
  const TextMap here = {{"timer_start", {"minutes", "breakMinute"}}, {"timer_stop", {}}};
  EXPECT_EQ(text_differences(contract, here),
            (std::vector<std::string>{"timer_poll is in the contract but not here",
                                      "timer_start differs: here breakMinute minutes; contract breakMinutes minutes",
                                      "timer_stop is here but not in the contract"}));
  EXPECT_TRUE(text_differences(contract, {{"timer_start", {"minutes", "breakMinutes"}}, {"timer_poll", {}}}).empty());
}

// ---- payload shapes

// A type in the contract is "string", "integer", "number", "boolean",
// "null" or "object" (an object whose members are listed elsewhere); a
// vocabulary's name (one of its texts); a shape's name; types joined by "|";
// an object of members (a name ending in "?" may be absent or null); or a
// one-element array (each element of that type).
class ShapeCheck {
 public:
  explicit ShapeCheck(const base::Json& contract)
      : shapes_(contract.at("shapes")), vocabularies_(contract.at("vocabularies")) {}

  // Lines naming each member whose name or type differs from the contract,
  // for a value written with every optional member present.
  std::vector<std::string> differences(const std::string& path, const base::Json& type, const base::Json& value) const {
    std::vector<std::string> out;
    check(path, type, value, out);
    return out;
  }

 private:
  static std::string kind_of(const base::Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "boolean";
    if (v.is_number_integer()) return "integer";
    if (v.is_number()) return "number";
    if (v.is_string()) return "string";
    return v.is_array() ? "array" : "object";
  }

  void check(const std::string& path, const base::Json& type, const base::Json& value,
             std::vector<std::string>& out) const {
    if (type.is_object()) return check_object(path, type, value, out);
    if (type.is_array()) return check_array(path, type, value, out);
    const auto text = type.get<std::string>();
    if (text.find('|') != std::string::npos) return check_alternatives(path, text, value, out);
    if (shapes_.contains(text)) return check(path, shapes_.at(text), value, out);
    const auto written = kind_of(value);
    if (vocabularies_.contains(text)) {
      const auto& texts = vocabularies_.at(text);
      if (!value.is_string() || std::find(texts.begin(), texts.end(), value) == texts.end()) {
        out.push_back(path + " is written as " + value.dump() + ", which is not in the vocabulary " + text);
      }
      return;
    }
    static const Names kScalars = {"boolean", "integer", "null", "number", "object", "string"};
    if (!kScalars.count(text)) {
      out.push_back(path + ": the contract names the unknown type " + text);
    } else if (written != text && !(text == "number" && value.is_number())) {
      out.push_back(path + " is written as " + written + " but the contract says " + text);
    }
  }

  // The value matches one of the types; when it matches none, the lines of
  // the first type other than null say why.
  void check_alternatives(const std::string& path, const std::string& text, const base::Json& value,
                          std::vector<std::string>& out) const {
    std::vector<std::string> why;
    for (std::size_t start = 0; start <= text.size();) {
      const auto end = std::min(text.find('|', start), text.size());
      const auto one = text.substr(start, end - start);
      std::vector<std::string> lines;
      check(path, base::Json(one), value, lines);
      if (lines.empty()) return;
      if (why.empty() && one != "null") why = std::move(lines);
      start = end + 1;
    }
    if (value.is_null() || why.empty()) {
      out.push_back(path + " is written as " + kind_of(value) + " but the contract says " + text);
    } else {
      out.insert(out.end(), why.begin(), why.end());
    }
  }

  void check_object(const std::string& path, const base::Json& type, const base::Json& value,
                    std::vector<std::string>& out) const {
    if (!value.is_object()) {
      out.push_back(path + " is written as " + kind_of(value) + " but the contract says an object");
      return;
    }
    Names named;
    for (const auto& [key, member] : type.items()) {
      const bool optional = key.ends_with('?');
      const auto name = optional ? key.substr(0, key.size() - 1) : key;
      const auto at = path + "." + name;
      named.insert(name);
      if (!value.contains(name) || (optional && value.at(name).is_null())) {
        out.push_back(at + " is in the contract but not written");
      } else {
        check(at, member, value.at(name), out);
      }
    }
    for (const auto& [key, member] : value.items()) {
      if (!named.count(key)) out.push_back(path + "." + key + " is written but not in the contract");
    }
  }

  void check_array(const std::string& path, const base::Json& type, const base::Json& value,
                   std::vector<std::string>& out) const {
    if (!value.is_array()) {
      out.push_back(path + " is written as " + kind_of(value) + " but the contract says an array");
    } else if (type.size() != 1) {
      out.push_back(path + ": the contract's array type has " + std::to_string(type.size()) + " elements, not one");
    } else if (value.empty()) {
      out.push_back(path + " is written empty, so its elements go unchecked");
    } else {
      for (const auto& element : value) check(path + "[]", type.at(0), element, out);
    }
  }

  const base::Json& shapes_;
  const base::Json& vocabularies_;
};

using Written = std::vector<std::pair<std::string, base::Json>>;

// A snapshot with every optional member present.
timer::ipc::TimerSnapshotDto full_timer_snapshot() {
  timer::ipc::TimerSnapshotDto s;
  s.outcome = timer::ipc::SessionOutcomeDto{};
  s.awaiting = timer::ipc::AwaitingDto{};
  s.end_notice = timer::ipc::EndNoticeDto{};
  return s;
}

base::Json timer_reply() {
  base::Json j;
  to_json(j, full_timer_snapshot());
  return j;
}

// The payloads of the events the native side sends, through their writers.
Written written_events() {
  presence::driver::DriverSnapshot presence;
  presence.connection_failure = presence::driver::ConnectionFailure::RateLimited;
  presence.connection_retryable = true;
  presence.members = {presence::driver::DriverMember{}};
  presence.received_emote = presence::driver::ReceivedEmote{};
  return {
      // The event goes out through the hand-written text writer, the replies through to_json.
      {"timer-snapshot", base::Json::parse(timer::ipc::to_json_text(full_timer_snapshot()))},
      {"pelorine-presence-state", presence::driver::to_json(presence)},
      {"pelorine-pointer-over", base::Json(true)},  // the tracker's bool, sent as it is
      {"pelorine-pointer-move", windows::pointer::to_json(windows::pointer::PointerPosition{12.5, 3.25})},
  };
}

// The replies written through their subsystems' writers. The replies the
// dispatcher writes itself come from running it (dispatched_replies below).
Written written_replies() {
  const store::DailyStats day{"2026-03-01", 2, 50};
  measurement::Challenge challenge{};
  Written out = {
      {"store_today_stats", store::to_json(store::TodayStats{2, 50, {day}})},
      {"store_month_stats", store::to_json(store::MonthStats{{day}, 2, 50})},
      {"measurement_status", measurement::to_json(measurement::MeasurementStatus{})},
      {"measurement_set_enabled", measurement::to_json(measurement::MeasurementStatus{})},
      {"measurement_display_challenge", measurement::display::to_json(challenge)},
      {"share_image", share::ShareResult{false, "pelorine-2026-03-01.png", true}.to_json()},
  };
  for (const char* c : {"timer_start", "timer_pause", "timer_resume", "timer_split", "timer_end", "timer_poll"}) {
    out.emplace_back(c, timer_reply());
  }
  return out;
}

// Lines naming each payload the contract lacks, each it has that is not
// written here (unless the page writes it), and each member that differs.
std::vector<std::string> payload_differences(const base::Json& contract, const char* section, const Written& written,
                                             const Names& written_by_the_page = {}) {
  const ShapeCheck check(contract);
  const auto types = std::string(section) == "replies" ? contract_replies(contract) : contract.at(section);
  std::vector<std::string> out;
  Names seen;
  for (const auto& [name, value] : written) {
    seen.insert(name);
    if (!types.contains(name)) {
      out.push_back(name + " is written here but not in the contract's " + section);
      continue;
    }
    for (auto& line : check.differences(name, types.at(name), value)) out.push_back(std::move(line));
  }
  for (const auto& [name, type] : types.items()) {
    if (!seen.count(name) && !written_by_the_page.count(name)) {
      out.push_back(name + " is in the contract's " + section + " but not written here");
    }
  }
  return out;
}

// The field state travels from one page to another; the shell only relays it.
const Names kEventsThePageWrites = {"pelorine-field-state"};
// Events that only signal: their payload is null.
const Names kSignals = {"pelorine-keyboard-refused", "pelorine-open-settings", "pelorine-surface-remeasure"};

TEST(WireShapes, EventPayloadsHaveTheContractsMembersAndTypes) {
  const auto contract = wire_contract();
  const auto found = payload_differences(contract, "events", written_events(), kEventsThePageWrites);
  EXPECT_TRUE(found.empty()) << joined(found);

  // An event sent with a payload has its shape in the contract.
  for (const auto& name : scanned_native_events().names) {
    EXPECT_TRUE(contract.at("events").contains(name) || kSignals.count(name))
        << name << " is sent natively but its payload is not in the contract";
  }
}

TEST(WireShapes, ARenamedOrRetypedMemberIsNamed) {
  const auto contract = wire_contract();
  const ShapeCheck check(contract);
  const auto& snapshot = contract.at("events").at("timer-snapshot");
  const auto written = base::Json::parse(timer::ipc::to_json_text(full_timer_snapshot()));
  ASSERT_TRUE(check.differences("timer-snapshot", snapshot, written).empty());

  struct Case {
    const char* what;
    std::function<void(base::Json&)> change;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a one-sided rename",
       [](base::Json& j) {
         j["focusPlanned"] = j.at("focus_planned");
         j["breakPlanned"] = j.at("break_planned");
         j.erase("focus_planned");
         j.erase("break_planned");
       },
       {"timer-snapshot.focus_planned is in the contract but not written",
        "timer-snapshot.break_planned is in the contract but not written",
        "timer-snapshot.focusPlanned is written but not in the contract",
        "timer-snapshot.breakPlanned is written but not in the contract"}},
      {"a nested rename",
       [](base::Json& j) {
         j["end_notice"]["heard"] = j["end_notice"]["audible"];
         j["end_notice"].erase("audible");
       },
       {"timer-snapshot.end_notice.audible is in the contract but not written",
        "timer-snapshot.end_notice.heard is written but not in the contract"}},
      {"an optional member left out",
       [](base::Json& j) { j["awaiting"] = nullptr; },
       {"timer-snapshot.awaiting is in the contract but not written"}},
      {"a required member written as null",
       [](base::Json& j) { j["revision"] = nullptr; },
       {"timer-snapshot.revision is written as null but the contract says integer"}},
      {"a number written as a text",
       [](base::Json& j) { j["planned"] = "1500"; },
       {"timer-snapshot.planned is written as string but the contract says integer"}},
      {"a fraction where a whole number belongs",
       [](base::Json& j) { j["outcome"]["focused"] = 1.5; },
       {"timer-snapshot.outcome.focused is written as number but the contract says integer"}},
      {"a text outside its vocabulary",
       [](base::Json& j) { j["state"] = "stopped"; },
       {R"(timer-snapshot.state is written as "stopped", which is not in the vocabulary timer_state)"}},
      {"an object where a text belongs",
       [](base::Json& j) { j["mode"] = base::Json::object(); },
       {"timer-snapshot.mode is written as {}, which is not in the vocabulary rhythm_mode"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto changed = written;
    c.change(changed);
    EXPECT_EQ(check.differences("timer-snapshot", snapshot, changed), c.lines);
  }
}

TEST(WireShapes, ArraysAlternativesAndPayloadListsAreChecked) {
  const auto contract = wire_contract();
  const ShapeCheck check(contract);
  const auto today = contract.at("shapes").at("TodayStats");
  auto stats = store::to_json(store::TodayStats{1, 25, {store::DailyStats{"2026-03-01", 1, 25}}});
  EXPECT_TRUE(check.differences("today", today, stats).empty());
  stats["recentDays"][0]["minutes"] = 25;
  EXPECT_EQ(check.differences("today", today, stats),
            (std::vector<std::string>{"today.recentDays[].minutes is written but not in the contract"}));
  stats["recentDays"] = base::Json::array();
  EXPECT_EQ(check.differences("today", today, stats),
            (std::vector<std::string>{"today.recentDays is written empty, so its elements go unchecked"}));

  const base::Json nullable("DisplayChallenge|null");
  EXPECT_TRUE(check.differences("c", nullable, base::Json(nullptr)).empty());
  EXPECT_EQ(check.differences("c", nullable, base::Json("x")),
            (std::vector<std::string>{"c is written as string but the contract says an object"}));
  EXPECT_EQ(check.differences("c", base::Json("string|null"), base::Json(1)),
            (std::vector<std::string>{"c is written as integer but the contract says string"}));
  EXPECT_EQ(check.differences("c", base::Json("Challenge"), base::Json(1)),
            (std::vector<std::string>{"c: the contract names the unknown type Challenge"}));

  EXPECT_EQ(payload_differences(contract, "events",
                                {{"timer-snapshot", base::Json::parse(timer::ipc::to_json_text(full_timer_snapshot()))},
                                 {"pelorine-pointer-out", base::Json(true)}},
                                {"pelorine-presence-state", "pelorine-pointer-over", "pelorine-pointer-move"}),
            (std::vector<std::string>{"pelorine-pointer-out is written here but not in the contract's events",
                                      "pelorine-field-state is in the contract's events but not written here"}));
}

// ---- the commands, through the real dispatcher

// A headless program with every managed state and a pair of fake windows
// (a pointer button held on the capsule, as a drag starts); each call
// dispatches as the shell does and waits for the one answer.
class Dispatcher {
 public:
  Dispatcher() {
    auto log = std::make_shared<testing_support::FakeDesktopLog>();
    auto make = [&](const char* label) {
      shell::WindowOptions o;
      o.label = label;
      return std::make_shared<testing_support::FakeWindow>(o, log);
    };
    auto capsule = make("capsule");
    capsule->press_held = true;
    fx_.app.manage(std::make_shared<windows::WindowPair>(capsule, make("overlay")));
    fx_.app.manage(std::make_shared<windows::PointerTrackingState>());
  }

  struct Answer {
    bool ok = false;
    base::Json value;
  };

  Answer call(const std::string& command, const base::Json& args, const std::string& label) {
    auto p = std::make_shared<std::promise<Answer>>();
    auto f = p->get_future();
    shell::Invocation inv{command, args, label, &fx_.app, shell::Responder([p](bool ok, base::Json v) {
                            p->set_value(Answer{ok, std::move(v)});
                          })};
    if (!app::dispatch_command(inv)) inv.responder.reject(base::Json("Command " + command + " not found"));
    return f.get();
  }

  testing_support::AppFixture& fixture() { return fx_; }

 private:
  testing_support::AppFixture fx_;
};

// The argument the dispatcher's answer says it could not gather, if any.
std::optional<std::string> argument_refused(const Dispatcher::Answer& a) {
  static const std::string kPrefix = "invalid args `";
  if (a.ok || !a.value.is_string()) return std::nullopt;
  const auto text = a.value.get<std::string>();
  if (!text.starts_with(kPrefix)) return std::nullopt;
  return text.substr(kPrefix.size(), text.find('`', kPrefix.size()) - kPrefix.size());
}

// Holds a command's decoders to the contract's argument types, both ways:
// arguments written as the contract says are gathered, and each argument
// left out, null or written as another type is refused exactly when the
// contract says it must be. Values the command then refuses for their
// meaning (a blank text, a window this shell lacks) do not matter here.
class ArgumentCheck {
 public:
  using Run = std::function<Dispatcher::Answer(const std::string& command, const base::Json& args)>;

  // `samples`: a valid value for a shape whose members alone cannot make one.
  ArgumentCheck(const base::Json& contract, Run run, std::map<std::string, base::Json> samples)
      : shapes_(contract.at("shapes")),
        vocabularies_(contract.at("vocabularies")),
        run_(std::move(run)),
        samples_(std::move(samples)) {}

  std::vector<std::string> differences(const std::string& command, const base::Json& args) const {
    std::vector<std::string> out;
    const auto base = sample(args);
    if (auto key = argument_refused(run_(command, base))) {
      out.push_back(command + "." + *key + " is refused when written as the contract says");
      return out;
    }
    for (const auto& [key, type] : args.items()) {
      probe(command, base, base::Json::json_pointer("/" + name_of(key)), command + "." + name_of(key), type,
            key.ends_with('?'), out);
    }
    return out;
  }

  // A value of the type with every optional member present.
  base::Json sample(const base::Json& type) const {
    if (type.is_object()) {
      base::Json out = base::Json::object();
      for (const auto& [key, member] : type.items()) out[name_of(key)] = sample(member);
      return out;
    }
    if (type.is_array()) return base::Json::array({sample(type.at(0))});
    const auto text = first_alternative(type.get<std::string>());
    if (samples_.count(text)) return samples_.at(text);
    if (shapes_.contains(text)) return sample(shapes_.at(text));
    if (vocabularies_.contains(text)) return vocabularies_.at(text).at(0);
    if (text == "integer") return 1;
    if (text == "number") return 1.5;
    if (text == "boolean") return true;
    if (text == "object") return base::Json::object();
    if (text == "null") return nullptr;
    // A blank text: the commands that act on a text refuse it before acting,
    // so no feedback leaves the machine.
    return " ";
  }

 private:
  static std::string name_of(const std::string& key) {
    return key.ends_with('?') ? key.substr(0, key.size() - 1) : key;
  }

  static std::string first_alternative(const std::string& text) {
    for (std::size_t start = 0; start <= text.size();) {
      const auto end = std::min(text.find('|', start), text.size());
      const auto one = text.substr(start, end - start);
      if (one != "null") return one;
      start = end + 1;
    }
    return "null";
  }

  // The members of an object type, a shape's name resolved; null otherwise.
  base::Json members_of(const base::Json& type) const {
    if (type.is_object()) return type;
    if (!type.is_string()) return nullptr;
    const auto text = first_alternative(type.get<std::string>());
    return shapes_.contains(text) ? shapes_.at(text) : base::Json();
  }

  // Values of another type than the contract's.
  std::vector<base::Json> wrong(const base::Json& type) const {
    if (!type.is_string()) return {"x"};
    const auto text = first_alternative(type.get<std::string>());
    if (text == "integer") return {"1", 1.5};
    if (text == "number") return {"1"};
    if (text == "boolean") return {1};
    if (text == "string") return {1};
    if (vocabularies_.contains(text)) return {"??", 1};
    return {"x"};
  }

  bool refuses(const std::string& command, const base::Json& args, const base::Json::json_pointer& at) const {
    const auto key = argument_refused(run_(command, args));
    return key && *key == at.to_string().substr(1, at.to_string().find('/', 1) - 1);
  }

  void probe(const std::string& command, const base::Json& base, const base::Json::json_pointer& at,
             const std::string& path, const base::Json& type, bool optional, std::vector<std::string>& out,
             bool element = false) const {
    if (!element) {
      auto without = base;
      without[at.parent_pointer()].erase(at.back());
      const bool refused = refuses(command, without, at);
      if (optional && refused) out.push_back(path + " is optional in the contract but the shell requires it");
      if (!optional && !refused) out.push_back(path + " is required in the contract but the shell goes on without it");
      auto null = base;
      null[at] = nullptr;
      if (optional && refuses(command, null, at))
        out.push_back(path + " may be null in the contract but the shell refuses null");
    }
    for (const auto& value : wrong(type)) {
      auto with = base;
      with[at] = value;
      if (!refuses(command, with, at)) {
        out.push_back(path + " written as " + value.dump() + " is not refused, though the contract says " +
                      type.dump());
      }
    }
    const auto members = members_of(type);
    if (members.is_object()) {
      for (const auto& [key, member] : members.items()) {
        probe(command, base, at / name_of(key), path + "." + name_of(key), member, key.ends_with('?'), out);
      }
    } else if (type.is_array()) {
      probe(command, base, at / 0, path + "[]", type.at(0), false, out, true);
    }
  }

  const base::Json& shapes_;
  const base::Json& vocabularies_;
  Run run_;
  std::map<std::string, base::Json> samples_;
};

// An analytics event takes its properties from its name: one the shell records.
std::map<std::string, base::Json> argument_samples() {
  auto event = events::AnalyticsEvent::make(events::EventKind::AppOpened, events::AppOpened{});
  return {{"AnalyticsEvent", events::to_json(*event)}};
}

// From a window that may not share, so no argument check leaves an image behind.
constexpr const char* kProbeWindow = "probe";

ArgumentCheck argument_check(const base::Json& contract, Dispatcher& dispatcher) {
  return ArgumentCheck(
      contract, [&](const std::string& c, const base::Json& a) { return dispatcher.call(c, a, kProbeWindow); },
      argument_samples());
}

// The keys each command's body reads: every command of the dispatcher run
// once with no arguments under a listing (a body asks for each key, the
// missing ones too, before it answers). Run once: it starts a program.
TextMap dispatcher_argument_keys() {
  static const TextMap listed = [] {
    Dispatcher dispatcher;
    const app::ArgumentListing listing;
    TextMap out;
    for (const auto name : app::command_names()) {
      out[std::string(name)];
      (void)dispatcher.call(std::string(name), base::Json::object(), kProbeWindow);
    }
    for (auto& [name, keys] : listing.keys()) out[name] = keys;
    return out;
  }();
  return listed;
}

TEST(WireContract, DispatcherDecodesTheArgumentTypesOfTheContract) {
  const auto contract = wire_contract();
  Dispatcher dispatcher;
  const auto check = argument_check(contract, dispatcher);
  std::vector<std::string> found;
  Names probed;
  for (const auto& [name, entry] : contract.at("commands").items()) {
    if (entry.at("args").empty()) continue;
    probed.insert(name);
    for (auto& line : check.differences(name, entry.at("args"))) found.push_back(std::move(line));
  }
  Names reading;
  for (const auto& [name, keys] : dispatcher_argument_keys()) {
    if (!keys.empty()) reading.insert(name);
  }
  EXPECT_EQ(probed, reading) << "the commands probed are those whose bodies read arguments";
  EXPECT_TRUE(found.empty()) << joined(found);
}

// Each fault in the contract's entry for timer_start, against the real
// dispatcher: what the key lists and the argument check say.
TEST(WireContract, ARenamedRetypedOrMissingArgumentIsNamed) {
  const auto contract = wire_contract();
  Dispatcher dispatcher;
  const auto check = argument_check(contract, dispatcher);
  struct Case {
    const char* what;
    std::function<void(base::Json&)> change;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a renamed argument",
       [](base::Json& args) {
         args.erase("minutes");
         args["minute"] = "integer";
       },
       {"timer_start differs: here breakMinutes? entrySurface? generation? minutes open? recordSession; contract "
        "breakMinutes? entrySurface? generation? minute open? recordSession",
        "timer_start.minutes is refused when written as the contract says"}},
      {"a renamed optional argument",
       [](base::Json& args) {
         args.erase("breakMinutes?");
         args["breakMinute?"] = "integer";
       },
       {"timer_start differs: here breakMinutes? entrySurface? generation? minutes open? recordSession; contract "
        "breakMinute? entrySurface? generation? minutes open? recordSession",
        R"(timer_start.breakMinute written as "1" is not refused, though the contract says "integer")",
        R"(timer_start.breakMinute written as 1.5 is not refused, though the contract says "integer")"}},
      {"a wrong argument type",
       [](base::Json& args) { args["recordSession"] = "string"; },
       {"timer_start.recordSession is refused when written as the contract says"}},
      {"a fraction where the shell reads a whole number",
       [](base::Json& args) { args["breakMinutes?"] = "number"; },
       {"timer_start.breakMinutes is refused when written as the contract says"}},
      {"a required argument left out",
       [](base::Json& args) { args.erase("recordSession"); },
       {"timer_start differs: here breakMinutes? entrySurface? generation? minutes open? recordSession; contract "
        "breakMinutes? entrySurface? generation? minutes open?",
        "timer_start.recordSession is refused when written as the contract says"}},
      {"a required argument marked optional",
       [](base::Json& args) {
         args.erase("minutes");
         args["minutes?"] = "integer";
       },
       {"timer_start differs: here breakMinutes? entrySurface? generation? minutes open? recordSession; contract "
        "breakMinutes? entrySurface? generation? minutes? open? recordSession",
        "timer_start.minutes is optional in the contract but the shell requires it",
        "timer_start.minutes may be null in the contract but the shell refuses null"}},
      {"an optional argument marked required",
       [](base::Json& args) {
         args.erase("generation?");
         args["generation"] = "integer";
       },
       {"timer_start differs: here breakMinutes? entrySurface? generation? minutes open? recordSession; contract "
        "breakMinutes? entrySurface? generation minutes open? recordSession",
        "timer_start.generation is required in the contract but the shell goes on without it"}},
  };
  const auto keys = [](const base::Json& args) {
    Texts out;
    for (const auto& [key, type] : args.items()) out.push_back(key);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto args = contract.at("commands").at("timer_start").at("args");
    c.change(args);
    auto lines = text_differences({{"timer_start", keys(args)}},
                                  {{"timer_start", dispatcher_argument_keys().at("timer_start")}});
    for (auto& line : check.differences("timer_start", args)) lines.push_back(std::move(line));
    EXPECT_EQ(lines, c.lines);
  }
}

// Commands this headless shell cannot answer with their reply: they need a
// window it lacks or a remote host. Their replies are written as the
// dispatcher writes them (the window commands answer null once the window
// system agrees; the issue report answers the text report_issue gives).
Written replies_not_dispatched() {
  using Report = decltype(report::report_issue(std::declval<const report::ReportEnv&>()).value());
  static_assert(std::is_same_v<std::decay_t<Report>, std::string>, "report_issue answers a text");
  return {
      {"set_text_input_focus", base::Json(nullptr)},
      {"open_history_window_command", base::Json(nullptr)},
      {"open_feedback_window_command", base::Json(nullptr)},
      {"send_feedback", base::Json(nullptr)},
      {"report_issue", base::Json("sent")},
  };
}

// Arguments the command needs to succeed, where the contract's types alone
// give one it refuses for its meaning.
const std::map<std::string, base::Json> kSucceedingArguments = {
    {"store_settings_get", {{"key", "strength"}}},
    {"store_settings_set", {{"key", "strength"}, {"value", "weak"}}},
};

// The commands whose reply the dispatcher writes itself (no shape of the
// contract in it), run from the capsule with arguments as the contract types them.
Written dispatched_replies(const base::Json& contract, Dispatcher& dispatcher, std::vector<std::string>& failures) {
  const auto check = argument_check(contract, dispatcher);
  Names skipped;
  for (const auto& [name, reply] : replies_not_dispatched()) skipped.insert(name);
  Written out;
  std::vector<std::string> order;  // the deletion last: it deletes what the others wrote
  for (const auto& [name, entry] : contract.at("commands").items()) {
    const auto reply = entry.at("reply").get<std::string>();
    bool scalar = true;
    for (const auto& [shape, members] : contract.at("shapes").items()) {
      if (("|" + reply + "|").find("|" + shape + "|") != std::string::npos) scalar = false;
    }
    if (!scalar || skipped.count(name)) continue;
    order.push_back(name);
  }
  std::stable_partition(order.begin(), order.end(), [](const std::string& n) { return n != "store_delete_all"; });
  auto& fx = dispatcher.fixture();
  auto worker = fx.run_presence_worker();  // confirms presence's part of the deletion
  if (!fx.activate_measurement()) failures.push_back("measurement could not be activated");
  testing::internal::CaptureStdout();
  for (const auto& name : order) {
    const auto& entry = contract.at("commands").at(name);
    const auto args = kSucceedingArguments.count(name) ? kSucceedingArguments.at(name) : check.sample(entry.at("args"));
    auto answer = dispatcher.call(name, args, "capsule");
    if (answer.ok) {
      out.emplace_back(name, std::move(answer.value));
    } else {
      failures.push_back(name + " answered no reply: " + answer.value.dump());
    }
  }
  (void)testing::internal::GetCapturedStdout();
  return out;
}

TEST(WireShapes, CommandRepliesHaveTheContractsMembersAndTypes) {
  const auto contract = wire_contract();
  Dispatcher dispatcher;
  std::vector<std::string> failures;
  auto written = written_replies();
  for (auto& reply : dispatched_replies(contract, dispatcher, failures)) written.push_back(std::move(reply));
  EXPECT_TRUE(failures.empty()) << joined(failures);
  for (auto& reply : replies_not_dispatched()) written.push_back(std::move(reply));
  const auto found = payload_differences(contract, "replies", written);
  EXPECT_TRUE(found.empty()) << joined(found);
}

}  // namespace
