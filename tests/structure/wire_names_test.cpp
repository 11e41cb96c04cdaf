// The names the page and the native side use for commands and events are
// written in two languages (and the commands once more in the README). These
// checks read the sources and fail when one side renames or forgets a name.
// The argument keys, the shared vocabularies and the analytics events are
// held to contract/wire.json, which the page's tests hold the page to.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/dispatch.hpp"
#include "events/event.hpp"
#include "logging/log.hpp"
#include "measurement/consent.hpp"
#include "measurement/daily.hpp"
#include "presence/driver/snapshot.hpp"
#include "shell/json.hpp"
#include "store/settings.hpp"
#include "timer/snapshot.hpp"
#include "timer/timer.hpp"
#include "timer/timer_measurement.hpp"
#include "timer/timer_presence.hpp"
#include "timer/visit/visit_timer.hpp"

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

// The README's list after "The page's commands:", up to the blank line.
Names readme_commands(const std::string& md) {
  const auto start = md.find("The page's commands:");
  if (start == std::string::npos) return {};
  const auto end = md.find("\n\n", start);
  return matches(md.substr(start, end - start), std::regex(R"re(`([a-z_]+)`)re"));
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
const Names kNotSentNatively = {"pelorine-surface-remeasure"};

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

TEST(WireNames, CommandsAgreeInDispatcherPageAndReadme) {
  const auto dispatcher = dispatcher_commands(read_text(kRoot / "src/app/dispatch.cpp"));
  const auto page = page_commands(read_text(kRoot / "frontend/src/ports/shell.ts"));
  const auto readme = readme_commands(read_text(kRoot / "README.md"));
  EXPECT_EQ(dispatcher.size(), 30u);
  EXPECT_TRUE(differences(dispatcher, "the dispatcher", page, "the page's ports").empty())
      << joined(differences(dispatcher, "the dispatcher", page, "the page's ports"));
  EXPECT_TRUE(differences(dispatcher, "the dispatcher", readme, "the README").empty())
      << joined(differences(dispatcher, "the dispatcher", readme, "the README"));
}

TEST(WireNames, EventsAgreeBetweenNativeSideAndPage) {
  const auto ts = read_text(kRoot / "frontend/src/ports/shell.ts");
  const auto native = native_events(native_sources());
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
  const std::string md = "Intro `not_this`.\n\nThe page's commands: `timer_start`,\n`app_quit`.\n\nLater `x_y`.\n";

  EXPECT_EQ(dispatcher_commands(cpp), (Names{"app_quit", "store_delete_all", "timer_start"}));
  EXPECT_EQ(readme_commands(md), (Names{"app_quit", "timer_start"}));
  EXPECT_EQ(differences(dispatcher_commands(cpp), "the dispatcher", page_commands(ts), "the page's ports"),
            (std::vector<std::string>{"store_delete_all is in the dispatcher but not in the page's ports",
                                      "store_delete_all_now is in the page's ports but not in the dispatcher"}));
  EXPECT_EQ(differences(dispatcher_commands(cpp), "a", readme_commands(md), "b"),
            (std::vector<std::string>{"store_delete_all is in a but not in b"}));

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

shell::Json wire_contract() { return shell::Json::parse(read_text(kRoot / "contract/wire.json")); }

TextMap section(const shell::Json& contract, const char* name) {
  TextMap out;
  for (const auto& [key, texts] : contract.at(name).items()) out[key] = texts.get<Texts>();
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
  for (const auto& row : shell::texts_of<E>()) out.emplace_back(row.text);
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
  for (const auto& row : shell::texts_of<events::EventKind>()) {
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
  TextMap dispatcher;
  for (const auto& c : app::command_arguments()) dispatcher[std::string(c.name)] = Texts(c.keys.begin(), c.keys.end());
  const auto found = text_differences(section(wire_contract(), "commands"), dispatcher);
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

}  // namespace
