// The command table as the page meets it: names, argument gathering and the
// answers of the commands whose subsystems are here.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>

#include "app/app.hpp"
#include "app/dispatch.hpp"
#include "base/presence/keychain/secret_service_keychain_store.hpp"
#include "privacy/browser.hpp"
#include "shell/headless.hpp"
#include "store/database.hpp"
#include "store/ipc.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_desktop.hpp"
#include "support/log_capture.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"
#include "windows/windows.hpp"

namespace {

using base::Json;

// The settled outcome of one command: ok tells a resolve from a reject, and value holds the result
// or the error. An error is either the shell's plain text or an object with a "code", and the
// tests below tell the two apart by this value.
struct Answer {
  bool ok = false;
  Json value;
};

// The tests go through call, or through call_on when they bring their own shell. Both turn the
// callback-style responder into a plain return value, so commands that answer inside the call and
// commands that answer later read alike. GoogleTest builds a new fixture object for each test, so
// no timer, store or managed window carries over from one test to the next.
class Dispatch : public ::testing::Test {
 protected:
  Answer call_on(shell::App& app, const std::string& command, Json args = Json::object(),
                 const std::string& label = "capsule") {
    // The promise is shared with the responder's callback, so it stays alive for as long as either
    // side holds it, also when the answer comes from another thread. It can be set once only; a
    // second answer to the same invocation would make set_value throw.
    auto p = std::make_shared<std::promise<Answer>>();
    auto f = p->get_future();
    shell::Invocation inv{command, std::move(args), label, &app, shell::Responder([p](bool ok, Json v) {
                            p->set_value(Answer{ok, std::move(v)});
                          })};
    // A false return means that the name is not routed and nobody has answered. The rejection here
    // settles the promise in that case; without it the get below would wait forever.
    if (!app::dispatch_command(inv)) inv.responder.reject(Json("Command " + command + " not found"));
    // Blocks without a time limit, so a routed command must settle its responder on every path,
    // including the failing ones.
    return f.get();
  }
  // Dispatches like the shell does; a name we do not route gets the shell's answer.
  Answer call(const std::string& command, Json args = Json::object(), const std::string& label = "capsule") {
    return call_on(fx_.app, command, std::move(args), label);
  }
  // The key is looked for with its surrounding backticks, so a longer key that merely begins with
  // it does not match: "record" is not found in a message about `recordSession`. A coded error is
  // an object, not a string, and therefore never counts as an argument error.
  static bool is_arg_error(const Answer& a, const std::string& key) {
    return !a.ok && a.value.is_string() && a.value.get<std::string>().find("`" + key + "`") != std::string::npos;
  }

  // A window pair of fake windows, for the commands that need one.
  void manage_fake_pair() {
    // Both windows write to this one log, which they keep alive through their shared pointers
    // after the helper returns.
    auto log = std::make_shared<testing_support::FakeDesktopLog>();
    auto make = [&](const char* label) {
      shell::WindowOptions o;
      o.label = label;
      return std::make_shared<testing_support::FakeWindow>(o, log);
    };
    // Commands find this state by its type. It has to be managed before the first window command
    // is called, or that command is rejected for the missing state before its arguments are looked
    // at.
    fx_.app.manage(std::make_shared<windows::WindowPair>(make("capsule"), make("overlay")));
    fx_.app.manage(std::make_shared<windows::PointerTrackingState>());
  }

  testing_support::AppFixture fx_;
};

// The commands of contract/wire.json, which both sides' wire tests hold to.
std::set<std::string> contract_commands() {
  // A stream that fails to open does not throw; a wrong source directory shows up as empty text
  // handed to the parser.
  std::ifstream in(std::filesystem::path(PELORINE_SOURCE_DIR) / "contract" / "wire.json");
  std::ostringstream text;
  text << in.rdbuf();
  const auto contract = Json::parse(text.str());
  std::set<std::string> out;
  // Only the names are taken; what the contract says about each command's arguments and answer is
  // not checked here.
  for (const auto& [name, entry] : contract.at("commands").items()) out.insert(name);
  return out;
}

// Comparing whole sets catches both directions: a contract command that is not routed and a routed
// command that the contract lacks. A name listed twice in the table would go unnoticed, because
// the set folds duplicates.
TEST_F(Dispatch, RecognisesExactlyTheContractsCommands) {
  const auto names = contract_commands();
  // An assertion rather than an expectation, so that a contract read as empty stops the test here
  // instead of letting the loop below pass without running once.
  ASSERT_TRUE(names.count("timer_start")) << "the contract's commands were not read";
  const auto routed = app::command_names();
  EXPECT_EQ(std::set<std::string>(routed.begin(), routed.end()), names);
  for (const auto& n : names) {
    EXPECT_TRUE(app::command_run_mode(n).has_value()) << n;
    // Each command really runs, with an empty argument object and in the set's alphabetical order.
    // Whether it succeeds does not matter; a missing argument or an unready subsystem is a fine
    // answer. Only the unknown-command text would show that the dispatcher did not take the name.
    EXPECT_NE(call(n).value, Json("Command " + n + " not found")) << n;
  }
  // open_privacy_policy reached the opener with the privacy page, and only it.
  EXPECT_EQ(fx_.opener->opened(), std::vector<std::string>{privacy::privacy_page_url()});
  // Names must match exactly: another case, a space on either side, a mere prefix and an extra
  // character are each left unrouted. The expected text comes from call_on, so seeing it proves
  // that dispatch_command returned false.
  for (const char* n : {"Timer_start", " timer_start", "timer_start ", "timer", "timer_start_"}) {
    auto a = call(n);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, Json(std::string("Command ") + n + " not found"));
  }
  // The optional is compared directly with a mode, and an empty one equals no mode, so these lines
  // also fail if the name is unknown.
  EXPECT_EQ(app::command_run_mode("store_delete_all"), app::RunMode::TaskAndPool);
  EXPECT_EQ(app::command_run_mode("presence_summary"), app::RunMode::TaskAndPool);
  EXPECT_EQ(app::command_run_mode("timer_start"), app::RunMode::Main);
}

// What the wire test compares with the contract: the keys each body asks
// for, noted past the first that fails, and before the answer leaves (an
// asynchronous command's too), so nothing is noted once the caller moved on.
TEST_F(Dispatch, AListingNotesEveryKeyABodyReadsPastTheFirstFailure) {
  // The listing must be open before the first call and still be open when the keys are read, since
  // notes are taken only during its lifetime.
  const app::ArgumentListing listing;
  // The empty object already fails at "minutes", yet six keys are expected below. A body therefore
  // has to ask for all of its arguments before it reports the first error.
  EXPECT_TRUE(is_arg_error(call("timer_start"), "minutes"));
  EXPECT_TRUE(is_arg_error(call("share_image", Json::parse(R"({"record":1})")), "record"));
  EXPECT_TRUE(call("timer_poll").ok);
  const auto keys = listing.keys();
  // The order is that of reading, not alphabetical, so moving a read in the body changes this
  // list. The four optional keys appear although the call sent none of them.
  EXPECT_EQ(keys.at("timer_start"), (std::vector<std::string>{"minutes", "recordSession", "generation?",
                                                              "entrySurface?", "breakMinutes?", "open?"}));
  EXPECT_EQ(keys.at("share_image"), (std::vector<std::string>{"record", "png"}));
  EXPECT_FALSE(keys.count("timer_poll")) << "a body that reads no argument notes none";
}

// When several arguments are bad, the error names the first in reading order. The timer_start rows
// show it: {} lacks both required keys and names "minutes"; once minutes is 25, the error moves on
// to "recordSession".
TEST_F(Dispatch, ArgumentsAreGatheredInTableOrderAndStrictly) {
  // The widget commands gather the window pair before their arguments. Without it their rows would
  // get the missing-state text, which names `pair` and not the expected key.
  manage_fake_pair();
  struct Case {
    const char* command;
    const char* args;
    const char* bad_key;  // the key the error must name
  };
  // Each row breaks one rule. Whole numbers are strict: -25, 25.0 and "1" are refused, not
  // converted. Null does not stand in for a required value. An error deep inside an object or list
  // names the outer argument, so the surplus "extra" is reported as "request" and a rectangle
  // without "r" as "rects". In the png row, 256 is one more than a byte can hold.
  const Case cases[] = {
      {"timer_start", R"({})", "minutes"},
      {"timer_start", R"({"minutes":25})", "recordSession"},
      {"timer_start", R"({"minutes":-25,"recordSession":true})", "minutes"},
      {"timer_start", R"({"minutes":25.0,"recordSession":true})", "minutes"},
      {"timer_start", R"({"minutes":25,"recordSession":"true"})", "recordSession"},
      {"timer_start", R"({"minutes":25,"recordSession":true,"entrySurface":"Onboarding"})", "entrySurface"},
      {"timer_start", R"({"minutes":25,"recordSession":true,"breakMinutes":1.5})", "breakMinutes"},
      {"timer_split", R"({})", "generation"},
      {"timer_split", R"({"generation":null})", "generation"},
      {"timer_pause", R"({"generation":"1"})", "generation"},
      {"measurement_set_enabled", R"({"enabled":1})", "enabled"},
      {"measurement_display_challenge",
       R"({"request":{"focusGeneration":1,"focusSequence":1,"presenceRevision":1,"extra":0}})", "request"},
      {"measurement_display_receipt", R"({"receipt":{"challenge":[1,2,3,4,5],"state":"drawn"}})", "receipt"},
      {"presence_change_state", R"({"state":"Focus"})", "state"},
      {"presence_send_emote", R"({"kind":"wave"})", "kind"},
      {"set_widget_surface", R"({"surface":"panel"})", "surface"},
      {"set_widget_surface", R"({"surface":"card","height":"12"})", "height"},
      {"set_widget_shape", R"({})", "rects"},
      {"set_widget_shape", R"({"rects":{"x":0,"y":0,"w":1,"h":1,"r":0}})", "rects"},
      {"set_widget_shape", R"({"rects":[{"x":0,"y":0,"w":"1","h":1,"r":0}]})", "rects"},
      {"set_widget_shape", R"({"rects":[{"x":0,"y":0,"w":1,"h":1}]})", "rects"},
      {"set_text_input_focus", R"({})", "focused"},
      {"set_text_input_focus", R"({"focused":1})", "focused"},
      {"open_history_window_command", R"({"entrySurface":"menu"})", "entrySurface"},
      {"share_image", R"({"record":{"kind":"today","completedSessions":1,"focusedMinutes":2},"png":[1,256]})", "png"},
      {"share_image", R"({"record":{"kind":"week","completedSessions":1,"focusedMinutes":2},"png":[]})", "record"},
      {"share_image", R"({"record":{"kind":"today","completedSessions":1},"png":[]})", "record"},
      {"send_feedback", R"({"message":null})", "message"},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked, so each args text in the table must itself be
    // valid JSON; a row can test wrong values, not broken syntax.
    auto a = call(c.command, *base::parse_json(c.args));
    EXPECT_TRUE(is_arg_error(a, c.bad_key)) << c.command << " " << c.args << " -> " << base::to_line(a.value);
  }
}

// The steps build on one visit: it starts as generation 1, is paused and resumed twice, refuses a
// stale caller and is then ended.
TEST_F(Dispatch, TimerCommandsReachTheTimerWithAbsentOptionalsAbsent) {
  auto start = call("timer_start", *base::parse_json(R"({"minutes":25,"recordSession":true})"));
  ASSERT_TRUE(start.ok) << base::to_line(start.value);
  EXPECT_EQ(start.value["state"], "running");
  EXPECT_EQ(start.value["generation"], 1);
  // Each round ends with a resume, which leaves the timer running for the next round's pause. An
  // absent and a null generation both act on the current visit.
  for (const char* args : {"{}", R"({"generation":null})"}) {
    auto pause = call("timer_pause", *base::parse_json(args));
    ASSERT_TRUE(pause.ok) << args << " " << base::to_line(pause.value);
    EXPECT_EQ(pause.value["state"], "paused");
    auto resume = call("timer_resume", *base::parse_json(args));
    ASSERT_TRUE(resume.ok) << base::to_line(resume.value);
  }
  // The current generation is 1, so 7 belongs to no running visit. The number decodes well, which
  // is why the answer is the timer's coded object and not an argument error. The visit survives
  // the refusal, as the successful end with generation 1 shows.
  auto stale = call("timer_pause", *base::parse_json(R"({"generation":7})"));
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(base::to_line(stale.value), R"({"code":"stale_visit"})");
  auto end = call("timer_end", *base::parse_json(R"({"generation":1})"));
  ASSERT_TRUE(end.ok);
  EXPECT_EQ(end.value["visit"], "absent");
  auto poll = call("timer_poll");
  ASSERT_TRUE(poll.ok);
  // Strictly greater: even a poll straight after the end carries a newer revision, so the page can
  // order the two answers.
  EXPECT_GT(poll.value["revision"].get<int>(), end.value["revision"].get<int>());
}

TEST_F(Dispatch, PresenceCommandsPassTheTimersGate) {
  // "dots" is an accepted kind, so the false below comes from the missing visit and not from
  // decoding.
  auto absent = call("presence_send_emote", *base::parse_json(R"({"kind":"dots"})"));
  EXPECT_TRUE(absent.ok);
  EXPECT_EQ(absent.value, Json(false)) << "no visit: false, not an error";
  // A visit has to be running before presence takes a state change; the same gate that answered
  // false above now answers true.
  ASSERT_TRUE(call("timer_start", *base::parse_json(R"({"minutes":25,"recordSession":true})")).ok);
  auto present = call("presence_change_state", *base::parse_json(R"({"state":"rest"})"));
  EXPECT_TRUE(present.ok);
  EXPECT_EQ(present.value, Json(true));
  auto retry = call("presence_retry_connection");
  EXPECT_EQ(retry.value, Json(true)) << "queued for presence's worker";
}

TEST_F(Dispatch, OptionalArgumentsMayBeMissingOrNull) {
  // Only the decoding is tested. No timer was started, so the pause itself may well be refused,
  // but not because of "generation". The third text shows that an unknown key is not held against
  // it.
  for (const char* args : {"{}", R"({"generation":null})", R"({"unknown":1})"}) {
    auto a = call("timer_pause", *base::parse_json(args));
    EXPECT_FALSE(is_arg_error(a, "generation")) << args;
  }
  // Needed for a meaningful check: without the pair the command would stop at the missing state,
  // and the expectation about "height" would hold without the argument ever being read.
  manage_fake_pair();
  auto a = call("set_widget_surface", *base::parse_json(R"({"surface":"capsule"})"));
  EXPECT_FALSE(is_arg_error(a, "height"));
}

// The page's parts reach the panel; the answer says whether they cut it (no
// compositor), which tells the page to paint them opaque.
TEST_F(Dispatch, TheShapeCommandHandsThePartsToThePanelAndAnswersTheMode) {
  manage_fake_pair();
  auto pair = fx_.app.try_state<windows::WindowPair>();
  // The cast is unchecked and relies on manage_fake_pair having put a FakeWindow here. The
  // reference stays valid while the pair is held.
  auto& capsule = static_cast<testing_support::FakeWindow&>(*pair->capsule);
  // The 9.5 is there on purpose: rounding to whole pixels on the way to the window would show in
  // the check of y below. The page's "r" arrives as radius.
  const auto args =
      *base::parse_json(R"({"rects":[{"x":8,"y":9.5,"w":100,"h":40,"r":20},{"x":1,"y":2,"w":3,"h":4,"r":0}]})");
  auto composited = call("set_widget_shape", args);
  ASSERT_TRUE(composited.ok) << base::to_line(composited.value);
  EXPECT_EQ(composited.value, Json(false));
  ASSERT_EQ(capsule.content_rects().size(), 2u);
  EXPECT_EQ(capsule.content_rects()[0].y, 9.5);
  EXPECT_EQ(capsule.content_rects()[0].radius, 20);
  pair->set_composited(false);
  // An empty list is a valid shape, not a missing argument. It replaces the two earlier parts, so
  // the window ends up with none.
  EXPECT_EQ(call("set_widget_shape", *base::parse_json(R"({"rects":[]})")).value, Json(true));
  EXPECT_TRUE(capsule.content_rects().empty());
}

TEST_F(Dispatch, WindowCommandsWithoutWindows) {
  testing_support::LogCapture log;
  // The pair's commands need its managed state, gathered before the arguments.
  for (const char* command : {"begin_window_drag", "set_widget_surface", "set_widget_shape"}) {
    // The arguments are bad as well: "nonsense" is no surface and "rects" is absent. Getting the
    // missing-state text all the same proves that state is gathered before arguments.
    auto a = call(command, *base::parse_json(R"({"surface":"nonsense"})"));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, Json(std::string("managed state WindowPair for parameter `pair` of command `") + command +
                            "` is not available"));
  }
  // The keyboard goes to the calling window, which this shell does not have.
  auto keys = call("set_text_input_focus", *base::parse_json(R"({"focused":true})"));
  // The label in the message is that of the invocation, which is "capsule" by default in call.
  EXPECT_FALSE(keys.ok);
  EXPECT_EQ(keys.value, Json("window not found: capsule"));
  // The opening commands answer the shell's window error and leave the
  // activation policy as they found it.
  for (const char* command : {"open_feedback_window_command", "open_history_window_command"}) {
    // The entry surface is a valid one, so the failure comes from opening the window and not from
    // the arguments.
    auto a = call(command, *base::parse_json(R"({"entrySurface":"capsule_dots"})"));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, Json("windows are not available in this shell")) << command;
  }
  EXPECT_EQ(fx_.app.activation_policy(), shell::ActivationPolicy::Prohibited);
  // One entry for each of the two failed openings. Taking the log also empties it, so the next
  // take shows only what quitting adds.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"activation_policy_prohibited", "activation_policy_prohibited"}));
  // Quitting hides nothing, logs nothing and asks for exit 0.
  auto quit = call("app_quit");
  EXPECT_TRUE(quit.ok);
  EXPECT_TRUE(quit.value.is_null());
  EXPECT_EQ(log.take(), std::vector<std::string>{});
  // Starts empty so that a run without any exit request fails the comparison with 0 below. The
  // quit was asked for before the loop ran, and the loop still has to deliver it.
  std::optional<int> code;
  fx_.app.set_setup_hook([](shell::App&) { return std::optional<std::string>{}; });
  auto outcome = fx_.app.run([&](shell::App&, shell::RunEvent& e) {
    if (e.kind == shell::RunEventKind::ExitRequested) code = e.exit_request->code();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(outcome.exit_code, 0);
}

TEST_F(Dispatch, DisplayCommandsAnswerNullFromAnyWindow) {
  // The accepted counterpart of the refused request in the table above: the same three fields
  // without the surplus one.
  Json stamp = *base::parse_json(R"({"request":{"focusGeneration":1,"focusSequence":2,"presenceRevision":3}})");
  for (const char* label : {"capsule", "overlay"}) {
    auto a = call("measurement_display_challenge", stamp, label);
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(a.value.is_null());
  }
  auto r = call("measurement_display_receipt",
                *base::parse_json(R"({"receipt":{"challenge":[1,2,3,4,5],"state":"hidden"}})"), "overlay");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
}

TEST_F(Dispatch, StoreCommandsNeedTheManagedStore) {
  // A shell with no managed state at all, unlike the fixture's application, which already has its
  // store, timer and presence.
  shell::HeadlessShell bare;
  for (const char* cmd : {"store_today_stats", "timer_poll", "presence_send_emote"}) {
    // "zz" is no valid emote kind, but presence_send_emote must still complain about the missing
    // state first; the other two commands are simply sent a key they do not need.
    auto missing = call_on(bare, cmd, *base::parse_json(R"({"kind":"zz"})"));
    EXPECT_FALSE(missing.ok) << cmd;
    EXPECT_NE(missing.value.get<std::string>().find("is not available"), std::string::npos) << cmd;
  }

  // Setting values travel as strings in both directions: "50" comes back as the text "50", not as
  // a number.
  auto set = call("store_settings_set", *base::parse_json(R"({"key":"focus_minutes","value":"50"})"));
  EXPECT_TRUE(set.ok) << base::to_line(set.value);
  auto get = call("store_settings_get", *base::parse_json(R"({"key":"focus_minutes"})"));
  EXPECT_TRUE(get.ok);
  EXPECT_EQ(get.value, Json("50"));
  // Setting keys are case-sensitive. The argument is a proper string, so gathering succeeds and
  // the refusal is the store's coded object.
  auto bad = call("store_settings_get", *base::parse_json(R"({"key":"Focus_minutes"})"));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(base::to_line(bad.value), R"({"code":"invalid_setting_key"})");
  auto today = call("store_today_stats");
  EXPECT_TRUE(today.ok);
  EXPECT_TRUE(today.value.contains("completedSessions")) << base::to_line(today.value);
}

// Arguments that cannot be gathered give the shell's text, naming key and command.
TEST_F(Dispatch, StoreArgumentsThatCannotBeGathered) {
  struct Bad {
    const char* command;
    const char* args;
    const char* key;
  };
  // The year 2147483648 is 2^31, one above the largest signed 32-bit value, so it is refused
  // instead of wrapping to a negative year. The last row sends a well-formed event that lacks a
  // field, and the error still names the outer argument "event".
  const Bad bad[] = {
      {"store_settings_get", "{}", "key"},
      {"store_settings_set", R"({"key":"strength"})", "value"},
      {"store_settings_set", R"({"key":1,"value":"x"})", "key"},
      {"store_month_stats", R"({"year":2026,"month":"4"})", "month"},
      {"store_month_stats", R"({"year":2026,"month":-4})", "month"},
      {"store_month_stats", R"({"year":2147483648,"month":4})", "year"},
      {"event_record", "{}", "event"},
      {"event_record", R"({"event":{"eventName":"app_opened","properties":{}}})", "event"},
  };
  for (const auto& b : bad) {
    auto a = call(b.command, *base::parse_json(b.args));
    ASSERT_FALSE(a.ok) << b.command << " " << b.args;
    ASSERT_TRUE(a.value.is_string()) << a.value;
    const auto msg = a.value.get<std::string>();
    EXPECT_NE(msg.find(std::string("`") + b.key + "`"), std::string::npos) << msg;
    EXPECT_NE(msg.find(b.command), std::string::npos) << msg;
  }
  // Index 7 is the last row, the event without its launch source. A row added before it shifts the
  // index, and this check would then read another case.
  auto refused = call("event_record", *base::parse_json(bad[7].args));
  EXPECT_NE(refused.value.get<std::string>().find("missing field `launchSource`"), std::string::npos);
}

TEST_F(Dispatch, MeasurementCommandsAnswerTheStatusOrItsCode) {
  // Must come before the activation: until then the command is routed and its state is found, but
  // it answers with a code.
  auto early = call("measurement_status");
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(base::to_line(early.value), R"({"code":"measurement_not_ready"})");
  ASSERT_TRUE(fx_.activate_measurement());

  auto on = call("measurement_set_enabled", *base::parse_json(R"({"enabled":true})"));
  EXPECT_TRUE(on.ok);
  // The answers are compared as serialized text, so the order of the fields counts as well as
  // their values.
  EXPECT_EQ(base::to_line(on.value),
            R"({"available":true,"enabled":true,"deletionStatus":"none","pendingDeletionCount":0})");
  const std::string off_status =
      R"({"available":true,"enabled":false,"deletionStatus":"pending","pendingDeletionCount":1})";
  auto off = call("measurement_set_enabled", *base::parse_json(R"({"enabled":false})"));
  EXPECT_TRUE(off.ok);
  EXPECT_EQ(base::to_line(off.value), off_status);
  // Asking again gives exactly what turning off had answered, so that answer was the real state
  // and the pending deletion is still counted.
  auto status = call("measurement_status");
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(base::to_line(status.value), off_status);

  fx_.measurement->begin_withdrawal();  // a delete-all holds its reservation
  auto refused = call("measurement_set_enabled", *base::parse_json(R"({"enabled":true})"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(base::to_line(refused.value), R"({"code":"measurement_withdrawal_pending"})");

  shell::HeadlessShell bare;
  // Missing state gives the shell's text naming the type, in contrast to the coded object for
  // state that exists but is not ready.
  auto missing = call_on(bare, "measurement_status");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.get<std::string>().find("ManagedMeasurement"), std::string::npos);
}

TEST_F(Dispatch, DeleteAllAnswersNullOrItsCodeFromTheBlockingPool) {
  // Held in a variable so that it lives through the calls below.
  auto worker = fx_.run_presence_worker();  // confirms presence's identity delete
  // GoogleTest prints failures to standard output too, so the answers are only collected while the
  // capture is on and are checked after it ends.
  testing::internal::CaptureStdout();
  // The order matters: this first call runs before measurement is active, so its part fails and
  // the code says so while local data is deleted. The same command after the activation answers
  // null.
  auto not_ready = call("store_delete_all");
  ASSERT_TRUE(fx_.activate_measurement());
  auto deleted = call("store_delete_all");
  shell::HeadlessShell bare;
  // Even without any managed state this command answers with one of its own codes, not with the
  // missing-state text that other commands give.
  auto failed = call_on(bare, "store_delete_all");
  (void)testing::internal::GetCapturedStdout();

  EXPECT_FALSE(not_ready.ok);
  EXPECT_EQ(base::to_line(not_ready.value), R"({"code":"local_data_deleted_measurement_delete_failed"})");
  EXPECT_TRUE(deleted.ok) << base::to_line(deleted.value);
  EXPECT_TRUE(deleted.value.is_null());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(base::to_line(failed.value), R"({"code":"local_delete_worker_unavailable"})")
      << "a task that cannot finish";
}

// A keyring that never answers (a wedged daemon, an unlock prompt nobody
// sees) costs delete-all one keychain bound and presence's wait, not a bound
// per keychain call. Measurement's recorder opens its store at once and so
// sits inside a keychain call, holding the lock measurement's turn-off needs;
// once that call has run out, neither the turn-off nor the store's deletion
// reaches the keyring. The page gets its answer, the delete reservation is
// released and a focus session can start again.
TEST_F(Dispatch, DeleteAllAnswersWithinOneKeychainBoundWhenTheKeyringNeverReplies) {
  testing_support::PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  // Declared after the bus it sits on and before the fixture that calls it. Destruction runs in
  // reverse, so the application goes first, then the override, the keyring and the bus.
  testing_support::UnresponsiveSecretService keyring(bus.address());
  ASSERT_TRUE(keyring.ready());
  testing_support::SessionBusOverride session(bus.address());

  // Slack for a loaded machine. The keychain bound is chosen so that one
  // bound, presence's wait and the slack stay clearly under two bounds at
  // any time scale.
  const auto slack = testing_support::scaled(std::chrono::milliseconds(250));
  const auto presence_wait = timer::ipc::TimerIpc::kIdentityDeleteWait;
  // The limit tested below is bound + wait + slack, which is 2 waits + 4 slacks. Two keychain
  // bounds would take 2 waits + 6 slacks. The 2 slacks between them, 500 ms unscaled, let the
  // upper check tell one bound from two.
  const auto bound = presence_wait + 3 * slack;
  auto keychain = [&](std::string_view service) {
    return std::make_shared<presence::keychain::SecretServiceKeychainStore>(std::string(service), bound);
  };
  testing_support::AppFixture stuck(true, keychain(presence::credential::kPresenceKeychainService),
                                    keychain(measurement::kProtectedService));
  // No presence worker runs: like one stuck on the same keyring, presence
  // never confirms its identity delete, so delete-all waits for it in full.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(stuck.activate_measurement());
  // Makes sure that the recorder is already inside its keychain call when delete-all begins;
  // otherwise the turn-off might get the lock first and the wait under test would not happen.
  ASSERT_TRUE(testing_support::eventually([&] { return keyring.calls() > 0; })) << "the recorder opens its store";

  testing::internal::CaptureStdout();
  auto deleted = call_on(stuck.app, "store_delete_all");
  const auto took = std::chrono::steady_clock::now() - started;
  (void)testing::internal::GetCapturedStdout();

  EXPECT_FALSE(deleted.ok);
  // One code reports both failures, measurement's and the credential's, and still says that local
  // data was deleted.
  EXPECT_EQ(base::to_line(deleted.value), R"({"code":"local_data_deleted_measurement_and_credential_delete_failed"})");
  EXPECT_GE(took, bound) << "the turn-off went on before the recorder's keychain call ended";
  EXPECT_LT(took, bound + presence_wait + slack) << "a later keychain call waited out a bound of its own";
  // Delete-all failed in part, yet a new session must be accepted; a reservation left in place
  // would block it.
  auto start = call_on(stuck.app, "timer_start", *base::parse_json(R"({"minutes":25,"recordSession":true})"));
  EXPECT_TRUE(start.ok) << base::to_line(start.value);
}

TEST_F(Dispatch, AsynchronousCommandsAnswerFromTheRuntime) {
  auto a = call("presence_summary");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, Json(false));
  // The fields are given by position in a list. The rejection also has to travel back from the
  // asynchronous side with the same text form as a synchronous one.
  auto b = call("share_image", *base::parse_json(R"({"record":[1,2],"png":[]})"));
  EXPECT_TRUE(is_arg_error(b, "record")) << "the record is tagged, not positional";
}

}  // namespace
