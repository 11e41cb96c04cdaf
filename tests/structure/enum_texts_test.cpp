// Every closed vocabulary that crosses the wire, through its one table: each
// enumerator has a text that reads back as that enumerator, in both forms a
// command argument may take, and nothing else reads as one of them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "events/event.hpp"
#include "logging/log.hpp"
#include "measurement/consent.hpp"
#include "measurement/daily.hpp"
#include "presence/driver/snapshot.hpp"
#include "presence/protocol.hpp"
#include "share/record.hpp"
#include "store/settings.hpp"
#include "timer/ipc.hpp"
#include "timer/snapshot.hpp"
#include "timer/timer.hpp"
#include "timer/timer_measurement.hpp"
#include "timer/timer_presence.hpp"
#include "timer/visit/visit_timer.hpp"
#include "windows/surface.hpp"

namespace {

using base::Json;

// Problems found with one vocabulary; empty when it round-trips.
template <class E>
std::vector<std::string> round_trip() {
  // Problems are gathered rather than stopping at the first, and returned as text so that this
  // template needs no test macros.
  std::vector<std::string> problems;
  const auto& table = base::texts_of<E>();
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Takes the enumerators to be numbered from 0 without gaps, up to the size of the table. The
    // order of the table's entries does not matter, as each text is looked up by value.
    const auto value = static_cast<E>(i);
    const std::string text(base::to_string(value));
    // After an empty text the loop goes on; text[0] below then reads the string's terminator,
    // which is allowed.
    if (text.empty()) problems.push_back("enumerator " + std::to_string(i) + " has no text");
    // A parse without a result counts as a problem too, since an empty optional differs from every
    // value.
    if (base::parse_enum<E>(text) != value) problems.push_back(text + " does not parse back");
    // The two forms of an argument: for "card", the plain string "card" and the object {"card":
    // null}.
    auto plain = base::decode::enumeration<E>(Json(text));
    auto tagged = base::decode::enumeration<E>(Json{{text, nullptr}});
    if (!plain.ok() || plain.value() != value) problems.push_back(text + " is not decoded as a string");
    if (!tagged.ok() || tagged.value() != value) problems.push_back(text + " is not decoded in its object form");
    // Near misses that must be refused: a trailing space, a leading space and a capital first
    // letter. Subtracting 32 turns a lowercase ASCII letter into its capital, so 'c' (99) becomes
    // 'C' (67) and "card" is tried as "Card".
    for (const std::string& near :
         {text + " ", " " + text, std::string(1, static_cast<char>(text[0] - 32)) + text.substr(1)}) {
      if (base::parse_enum<E>(near)) problems.push_back("'" + near + "' is accepted");
    }
  }
  return problems;
}

// The std::function hides the enumeration type, so that checks of different types fit in one
// array.
struct Vocabulary {
  const char* name;
  std::function<std::vector<std::string>()> check;
};

TEST(EnumTexts, EveryVocabularyRoundTrips) {
  // Listed by hand: a new vocabulary is checked only once it has a row here. Enumerations that
  // share a short name, such as the two StartTrigger types, are separate types with tables of
  // their own and need a row each.
  const Vocabulary all[] = {
      {"events::LaunchSource", round_trip<events::LaunchSource>},
      {"events::OnboardingStep", round_trip<events::OnboardingStep>},
      {"events::DurationBucket", round_trip<events::DurationBucket>},
      {"events::PresenceBand", round_trip<events::PresenceBand>},
      {"events::EntrySurface", round_trip<events::EntrySurface>},
      {"events::StartTrigger", round_trip<events::StartTrigger>},
      {"events::ElapsedBucket", round_trip<events::ElapsedBucket>},
      {"events::ReasonCategory", round_trip<events::ReasonCategory>},
      {"events::VisibilityMode", round_trip<events::VisibilityMode>},
      {"events::ErrorCode", round_trip<events::ErrorCode>},
      {"events::ErrorSurface", round_trip<events::ErrorSurface>},
      {"events::LatencyBucket", round_trip<events::LatencyBucket>},
      {"events::CountBucket", round_trip<events::CountBucket>},
      {"events::AmbientSoundKind", round_trip<events::AmbientSoundKind>},
      {"events::EndChimeKind", round_trip<events::EndChimeKind>},
      {"events::OsFamily", round_trip<events::OsFamily>},
      {"events::EventKind", round_trip<events::EventKind>},
      {"logging::HistoryEntrySurface", round_trip<logging::HistoryEntrySurface>},
      {"logging::LogErrorCode", round_trip<logging::LogErrorCode>},
      {"logging::PageWindow", round_trip<logging::PageWindow>},
      {"logging::PageLossReason", round_trip<logging::PageLossReason>},
      {"logging::PresenceActivateFailureReason", round_trip<logging::PresenceActivateFailureReason>},
      {"logging::PresenceJoinFailureReason", round_trip<logging::PresenceJoinFailureReason>},
      {"logging::PresenceTokenFailureReason", round_trip<logging::PresenceTokenFailureReason>},
      {"logging::SurfaceKind", round_trip<logging::SurfaceKind>},
      {"logging::SurfaceStage", round_trip<logging::SurfaceStage>},
      {"logging::UpdateTriggerLog", round_trip<logging::UpdateTriggerLog>},
      {"logging::UpdateFailureStageLog", round_trip<logging::UpdateFailureStageLog>},
      {"logging::WindowOperation", round_trip<logging::WindowOperation>},
      {"logging::LogEventKind", round_trip<logging::LogEventKind>},
      {"presence::PresenceState", round_trip<presence::PresenceState>},
      {"presence::EmoteKind", round_trip<presence::EmoteKind>},
      {"presence::protocol::PresenceErrorCode", round_trip<presence::protocol::PresenceErrorCode>},
      {"presence::driver::ConnectionStatus", round_trip<presence::driver::ConnectionStatus>},
      {"presence::driver::ConnectionFailure", round_trip<presence::driver::ConnectionFailure>},
      {"presence::visit::VisitPhase", round_trip<presence::visit::VisitPhase>},
      {"presence::visit::AwaitingReason", round_trip<presence::visit::AwaitingReason>},
      {"presence::visit::NoticeKind", round_trip<presence::visit::NoticeKind>},
      {"timer::TimerStateKind", round_trip<timer::TimerStateKind>},
      {"timer::EndReason", round_trip<timer::EndReason>},
      {"timer::TimerAction", round_trip<timer::TimerAction>},
      {"timer::ipc::RhythmMode", round_trip<timer::ipc::RhythmMode>},
      {"timer::ipc::TimerErrorCode", round_trip<timer::ipc::TimerErrorCode>},
      {"timer::ipc::DeleteRefusal", round_trip<timer::ipc::DeleteRefusal>},
      {"measurement::DomState", round_trip<measurement::DomState>},
      {"measurement::DeletionStatus", round_trip<measurement::DeletionStatus>},
      {"measurement::daily::OsFamily", round_trip<measurement::daily::OsFamily>},
      {"measurement::daily::Architecture", round_trip<measurement::daily::Architecture>},
      {"measurement::daily::Channel", round_trip<measurement::daily::Channel>},
      {"measurement::daily::Origin", round_trip<measurement::daily::Origin>},
      {"measurement::daily::StartTrigger", round_trip<measurement::daily::StartTrigger>},
      {"share::ShareRecordKind", round_trip<share::ShareRecordKind>},
      {"store::SettingKey", round_trip<store::SettingKey>},
  };
  for (const auto& v : all) {
    const auto problems = v.check();
    // Only the first problem of a vocabulary is printed, but a failure does not stop the loop, so
    // one run names every vocabulary that has one.
    EXPECT_TRUE(problems.empty()) << v.name << ": " << (problems.empty() ? "" : problems.front());
  }
}

// The decoder for enumerations answers exactly as the decoder for a list of
// names does, messages included.
TEST(EnumTexts, EnumerationDecoderMatchesVariantDecoder) {
  // Both names mean one type, so the decoder below uses the table already checked as
  // logging::SurfaceKind.
  static_assert(std::is_same_v<windows::WidgetSurface, logging::SurfaceKind>);
  // Both forms, then a wrong case, an unknown name, a tag with a value, two tags, an empty object
  // and other JSON types. The loop asks that the two decoders agree, not which inputs they accept.
  for (const char* text : {R"("capsule")", R"("card")", R"({"card":null})", R"("Card")", R"("menu")", R"(3)",
                           R"({"card":1})", R"({"card":null,"capsule":null})", R"({})", R"(["card"])", R"(null)"}) {
    const Json v = Json::parse(text);
    auto by_table = base::decode::enumeration<windows::WidgetSurface>(v);
    // The names have to stand in the order of the enumerators, because this decoder returns a
    // position: "capsule" is 0 and "card" is 1, compared with the enumerator's number below.
    auto by_names = base::decode::variant(v, {"capsule", "card"});
    // Fatal on purpose: the lines below read value() or error() from both results on the word of
    // the first one alone.
    ASSERT_EQ(by_table.ok(), by_names.ok()) << text;
    if (by_table.ok()) {
      EXPECT_EQ(static_cast<std::size_t>(by_table.value()), by_names.value()) << text;
    } else {
      EXPECT_EQ(by_table.error(), by_names.error()) << text;
    }
  }
  // Pins the exact wording, with the allowed names in it, which comparing the two decoders would
  // not: they could change together.
  EXPECT_EQ(base::decode::enumeration<logging::HistoryEntrySurface>(Json("menu")).error(),
            "unknown variant `menu`, expected `capsule_dots` or `tray_menu`");
}

// A small enumeration for trying out tables, Left being 0 and Right 1.
enum class Side : std::uint8_t { Left, Right };

TEST(EnumTexts, TablesNeedEachEnumeratorAndTextOnce) {
  using T = base::EnumText<Side>;
  // The entries may come in any order. These are all compile-time checks, so a broken rule stops
  // the build rather than failing at run time.
  static_assert(base::well_formed(std::array<T, 2>{{{Side::Right, "right"}, {Side::Left, "left"}}}));
  // Left appears twice and Right has no text.
  static_assert(!base::well_formed(std::array<T, 2>{{{Side::Left, "left"}, {Side::Left, "right"}}}));
  // With one text for both, "left" could not be read back as a single enumerator.
  static_assert(!base::well_formed(std::array<T, 2>{{{Side::Left, "left"}, {Side::Right, "left"}}}));
  // An empty text is refused even though it is different from the other.
  static_assert(!base::well_formed(std::array<T, 2>{{{Side::Left, "left"}, {Side::Right, ""}}}));
  // Right is 1, beyond the only index of a one-entry table; Left, which is 0, has no text.
  static_assert(!base::well_formed(std::array<T, 1>{{{Side::Right, "right"}}}));
}

}  // namespace
