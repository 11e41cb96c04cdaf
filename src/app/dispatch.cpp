// Routes each page command by its exact name: gathers its parameters in a
// fixed order (managed state, then JSON arguments), calls the owning
// subsystem, and answers exactly once.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/delete_all.hpp"
#include "app/dispatch.hpp"
#include "events/read.hpp"
#include "logging/log.hpp"
#include "measurement/display.hpp"
#include "measurement/managed.hpp"
#include "presence/runtime.hpp"
#include "presence/summary/summary.hpp"
#include "privacy/browser.hpp"
#include "report/report.hpp"
#include "share/record.hpp"
#include "share/share.hpp"
#include "store/ipc.hpp"
#include "store/shell_commands.hpp"
#include "timer/ipc.hpp"
#include "windows/surface.hpp"
#include "windows/tray.hpp"
#include "windows/windows.hpp"

namespace app {
namespace {

using base::Json;
using shell::Invocation;

// Guards both `open_listing` and the keys inside the listing it points to, because commands can
// run on different threads while a listing is open.
std::mutex listing_mutex;
// Null when nobody is listing. The listing owns itself; this pointer is set by its constructor and
// cleared by its destructor.
ArgumentListing* open_listing = nullptr;

// A body reads every argument before it asks ok(). Gathering stops at the
// first parameter that cannot be gathered, and ok() then answers its failure;
// each key asked for after it is still noted in an open listing, so the keys
// a listing holds are all the body reads whatever the call sent.
class Gather {
 public:
  // Keeps a reference, so the Invocation has to outlive the Gather; in the bodies below both last
  // until the body returns.
  explicit Gather(Invocation& inv) : inv_(inv) {}
  // A copy would carry its own `answered_` flag and could answer the same failure a second time.
  Gather(const Gather&) = delete;
  Gather& operator=(const Gather&) = delete;
  // A body that left before asking still answers its failure.
  ~Gather() {
    // Destructors are noexcept by default, so an exception from the responder would end the
    // process if it got out of here.
    try {
      (void)ok();
    } catch (...) {
    }
  }

  template <class T>
  std::shared_ptr<T> state(std::string_view param, std::string_view type_name) {
    // Null after an earlier failure or when the state is not managed, so a body must ask ok()
    // before it uses the pointer. State is not an argument and is not noted in a listing.
    if (failed_) return nullptr;
    auto s = inv_.app->try_state<T>();
    if (!s) {
      fail("managed state " + std::string(type_name) + " for parameter `" + std::string(param) + "` of command `" +
           inv_.command + "` is not available");
    }
    return s;
  }

  // The result type is what the decoder yields for a Json; the decltype only looks at the call and
  // does not run it.
  template <class F>
  auto required(std::string_view key, F&& decoder) -> std::optional<std::decay_t<decltype(decoder(Json()).value())>> {
    // Noted before the failure check: the key then shows up in a listing even when an earlier
    // parameter has already failed.
    note(key, false);
    if (failed_) return std::nullopt;
    auto r = base::required_arg(inv_.args, inv_.command, key, decoder);
    if (!r.ok()) {
      fail(r.error());
      return std::nullopt;
    }
    return std::move(r).value();
  }

  // The outer optional is empty when gathering failed; the inner one when
  // the argument is absent.
  template <class F>
  auto optional(std::string_view key, F&& decoder)
      -> std::optional<std::optional<std::decay_t<decltype(decoder(Json()).value())>>> {
    // For example, with "generation" absent the outer optional is set and the inner one empty, so
    // after ok() `*generation` is an empty optional that can be passed straight on. The decoder's
    // failure for a value that is present empties the outer one.
    note(key, true);
    if (failed_) return std::nullopt;
    auto r = base::optional_arg(inv_.args, inv_.command, key, decoder);
    if (!r.ok()) {
      fail(r.error());
      return std::nullopt;
    }
    return std::move(r).value();
  }

  // Can be asked repeatedly, as the destructor does after each body. `answered_` is set before the
  // reject, so a reject that throws is not tried again with the text already moved out.
  bool ok() {
    if (failed_ && !answered_) {
      answered_ = true;
      inv_.responder.reject(Json(std::move(failure_)));
    }
    return !failed_;
  }

 private:
  void fail(std::string message) {
    // The first failure is kept, so the page hears about the earliest parameter in the body's
    // order.
    if (failed_) return;
    failed_ = true;
    failure_ = std::move(message);
  }
  void note(std::string_view key, bool optional) {
    const std::lock_guard lock(listing_mutex);
    // An optional key is listed with a question mark: `generation` appears as "generation?" for
    // timer_pause but as "generation" for timer_split, which requires it.
    if (open_listing) open_listing->note(inv_.command, optional ? std::string(key) + "?" : std::string(key));
  }
  Invocation& inv_;
  bool failed_ = false;
  bool answered_ = false;
  std::string failure_;
};

// For commands whose two outcomes are already Json; the result is taken by value so that either
// side can be moved out.
void answer(Invocation& inv, base::Result<Json, Json> r) {
  if (r.ok()) {
    inv.responder.resolve(std::move(r).value());
  } else {
    inv.responder.reject(std::move(r).error());
  }
}

// ---- decoders for the closed values of other subsystems

using base::decode::enumeration;
base::Result<events::EntrySurface, std::string> entry_surface(const Json& v) { return events::read_entry_surface(v); }

// ---- the commands

using Body = void (*)(Invocation&);

using timer::ipc::TimerIpc;
using MeasurementState = measurement::shell_commands::ManagedMeasurement;
using presence::runtime::ManagedPresence;

// Both the snapshot and the error are turned into Json by their own to_json overloads, found
// through the argument's namespace. The error travels as a rejection with that object, not as
// plain text.
void answer_timer(Invocation& inv, const timer::ipc::CommandResult<timer::ipc::TimerSnapshotDto>& r) {
  Json out;
  if (r.ok()) {
    to_json(out, r.value());
    inv.responder.resolve(std::move(out));
  } else {
    to_json(out, r.error());
    inv.responder.reject(std::move(out));
  }
}

// The order of the lines decides which failure is answered: if "minutes" is missing and
// "generation" is malformed, the page hears about "minutes", while a listing still gets all six
// keys.
void timer_start(Invocation& inv) {
  Gather g(inv);
  auto timer = g.state<TimerIpc>("timer", "TimerIpc");
  auto minutes = g.required("minutes", base::decode::u64);
  auto record = g.required("recordSession", base::decode::boolean);
  auto generation = g.optional("generation", base::decode::u64);
  auto entry = g.optional("entrySurface", entry_surface);
  auto break_minutes = g.optional("breakMinutes", base::decode::u64);
  auto open = g.optional("open", base::decode::boolean);
  if (!g.ok()) return;
  // The dereferences are valid only after ok() answered true; for the optional arguments they give
  // the inner optional, so an absent value reaches the timer as empty.
  answer_timer(inv, timer::ipc::shell_commands::timer_start(*timer, *minutes, *record, *generation, *entry,
                                                            *break_minutes, *open));
}

// The TimerIpc method is a template argument, so each use in the table becomes a plain function
// that fits Body. It suits operations that take nothing but an optional generation.
template <timer::ipc::CommandResult<timer::ipc::TimerSnapshotDto> (TimerIpc::*Op)(std::optional<std::uint64_t>)>
void timer_optional_generation(Invocation& inv) {
  Gather g(inv);
  auto timer = g.state<TimerIpc>("timer", "TimerIpc");
  auto generation = g.optional("generation", base::decode::u64);
  if (g.ok()) answer_timer(inv, ((*timer).*Op)(*generation));
}

// Unlike pause, resume and end, a split without a generation is rejected while gathering and does
// not reach the timer.
void timer_split(Invocation& inv) {
  Gather g(inv);
  auto timer = g.state<TimerIpc>("timer", "TimerIpc");
  auto generation = g.required("generation", base::decode::u64);
  if (g.ok()) answer_timer(inv, timer->split_visit(*generation));
}

void timer_poll(Invocation& inv) {
  Gather g(inv);
  auto timer = g.state<TimerIpc>("timer", "TimerIpc");
  if (g.ok()) answer_timer(inv, timer->poll());
}

using store::ipc::StoreIpc;

void store_today_stats(Invocation& inv) {
  Gather g(inv);
  auto store = g.state<StoreIpc>("store", "StoreIpc");
  if (g.ok()) answer(inv, store::shell_commands::store_today_stats(*store));
}

void store_month_stats(Invocation& inv) {
  Gather g(inv);
  auto store = g.state<StoreIpc>("store", "StoreIpc");
  auto year = g.required("year", base::decode::i32);
  auto month = g.required("month", base::decode::u32);
  if (g.ok()) answer(inv, store::shell_commands::store_month_stats(*store, *year, *month));
}

void store_settings_get(Invocation& inv) {
  Gather g(inv);
  auto store = g.state<StoreIpc>("store", "StoreIpc");
  auto key = g.required("key", base::decode::string);
  if (g.ok()) answer(inv, store::shell_commands::store_settings_get(*store, *key));
}

void store_settings_set(Invocation& inv) {
  Gather g(inv);
  auto store = g.state<StoreIpc>("store", "StoreIpc");
  auto key = g.required("key", base::decode::string);
  auto value = g.required("value", base::decode::string);
  if (g.ok()) answer(inv, store::shell_commands::store_settings_set(*store, *key, *value));
}

// The whole event is checked by read_event while gathering, so a malformed one is rejected before
// the store is called.
void event_record(Invocation& inv) {
  Gather g(inv);
  auto store = g.state<StoreIpc>("store", "StoreIpc");
  auto event = g.required("event", events::read_event);
  if (g.ok()) answer(inv, store::shell_commands::event_record(*store, std::move(*event)));
}

// Shared by the two ways the worker can let the page down: the job could not be queued, or it
// threw while running.
void delete_worker_unavailable(Invocation& inv) {
  inv.responder.reject(store::ipc::StoreCommandError{store::ipc::codes::kLocalDeleteWorkerUnavailable}.to_json());
}

// The work waits for presence for up to two seconds and touches files and
// the keychain: it runs on the blocking pool, which answers. Whatever it
// holds (the reservation, presence's lock, the store's lock) is released by
// unwinding when it throws.
void store_delete_all(Invocation& inv) {
  // Two handlers are needed because the job runs on the pool: the outer one covers queueing it,
  // the inner one what the work itself throws. Neither would see the other's exceptions.
  try {
    // The Invocation is captured by copy, since the job may still run after this function has
    // returned; `mutable` lets it use the responder of that copy.
    inv.app->spawn_blocking([inv]() mutable {
      try {
        auto r = store::shell_commands::store_delete_all(*inv.app);
        if (r.ok()) {
          inv.responder.resolve(Json(nullptr));
        } else {
          inv.responder.reject(r.error().to_json());
        }
      } catch (...) {
        delete_worker_unavailable(inv);
      }
    });
  } catch (...) {
    delete_worker_unavailable(inv);
  }
}

// Both measurement commands answer through here, so the page gets the same status object whether
// it asks for the status or changes the setting.
void answer_measurement(Invocation& inv, const measurement::Result<measurement::MeasurementStatus>& r) {
  if (r.ok()) {
    inv.responder.resolve(measurement::to_json(r.value()));
  } else {
    inv.responder.reject(measurement::to_command_error(r.error()));
  }
}

void measurement_status(Invocation& inv) {
  Gather g(inv);
  auto measurement = g.state<MeasurementState>("measurement", "ManagedMeasurement");
  if (g.ok()) answer_measurement(inv, measurement->status());
}

void measurement_set_enabled(Invocation& inv) {
  Gather g(inv);
  auto measurement = g.state<MeasurementState>("measurement", "ManagedMeasurement");
  auto enabled = g.required("enabled", base::decode::boolean);
  if (g.ok()) answer_measurement(inv, measurement->set_enabled(*enabled));
}

void measurement_display_challenge(Invocation& inv) {
  Gather g(inv);
  auto timer = g.state<TimerIpc>("timer", "TimerIpc");
  auto measurement = g.state<MeasurementState>("measurement", "ManagedMeasurement");
  auto stamp = g.required("request", measurement::display::read_view_stamp);
  if (!g.ok()) return;
  // Checked after gathering, so a malformed request is rejected from any window, while a
  // well-formed one from a window other than the overlay gets null and does not reach the timer.
  if (inv.label != "overlay") {
    inv.responder.resolve(Json(nullptr));
    return;
  }
  auto challenge = timer->with_measurement_snapshot(*measurement, inv.label, *stamp);
  // A null answer also covers an overlay for which no challenge was produced; the page cannot tell
  // the two cases apart.
  inv.responder.resolve(challenge ? measurement::display::to_json(*challenge) : Json(nullptr));
}

void measurement_display_receipt(Invocation& inv) {
  Gather g(inv);
  auto timer = g.state<TimerIpc>("timer", "TimerIpc");
  auto measurement = g.state<MeasurementState>("measurement", "ManagedMeasurement");
  auto receipt = g.required("receipt", measurement::display::read_receipt);
  if (!g.ok()) return;
  // The result is dropped on purpose of the answer: a well-formed receipt gets null whether it was
  // taken, turned down or sent from another window.
  if (inv.label == "overlay") (void)timer->with_measurement_snapshot(*measurement, inv.label, *receipt);
  inv.responder.resolve(Json(nullptr));
}

void presence_change_state(Invocation& inv) {
  Gather g(inv);
  auto presence = g.state<ManagedPresence>("presence", "ManagedPresence");
  // The decoded value is not kept, but the call still matters: a missing or unknown state fails
  // the gathering and is rejected below.
  g.required("state", enumeration<presence::PresenceState>);  // checked; the timer's phase decides what is sent
  auto timer = g.state<TimerIpc>("timer", "TimerIpc");
  if (!g.ok()) return;
  // Answers true when the timer let the change through and false otherwise; a refusal is not a
  // rejection.
  inv.responder.resolve(Json(timer->while_present(*presence, timer::ipc::ChangePresenceState{}).ok()));
}

void presence_send_emote(Invocation& inv) {
  Gather g(inv);
  auto timer = g.state<TimerIpc>("timer", "TimerIpc");
  auto presence = g.state<ManagedPresence>("presence", "ManagedPresence");
  auto kind = g.required("kind", enumeration<presence::EmoteKind>);
  if (!g.ok()) return;
  auto r = timer->while_present(*presence, timer::ipc::SendEmote{*kind});
  // Reports whether the timer let the emote pass; what presence itself answered is not looked at
  // here, unlike in the retry below.
  inv.responder.resolve(Json(r.ok()));
}

void presence_retry_connection(Invocation& inv) {
  Gather g(inv);
  auto timer = g.state<TimerIpc>("timer", "TimerIpc");
  auto presence = g.state<ManagedPresence>("presence", "ManagedPresence");
  if (!g.ok()) return;
  auto r = timer->while_present(*presence, timer::ipc::RetryPresenceConnection{});
  // True needs both: the timer admitted the call and presence answered true. The order of the &&
  // matters, as value() may be read only on success.
  inv.responder.resolve(Json(r.ok() && r.value().presence_answer));
}

// The window commands answer the window system's message as a plain string.
void answer_window(Invocation& inv, const base::Result<void, std::string>& r) {
  if (r.ok()) {
    inv.responder.resolve(Json(nullptr));
  } else {
    inv.responder.reject(Json(r.error()));
  }
}

// Needs no Gather, because it reads neither arguments nor managed state here. The answer goes out
// after the quit call has returned.
void app_quit(Invocation& inv) {
  windows::tray::app_quit(*inv.app);
  inv.responder.resolve(Json(nullptr));
}

void begin_window_drag(Invocation& inv) {
  Gather g(inv);
  auto pair = g.state<windows::WindowPair>("pair", "WindowPair");
  if (g.ok()) answer_window(inv, windows::begin_window_drag(*inv.app, *pair));
}

// An absent height is passed on as an empty optional, so set_widget_surface can tell "not given"
// from a height of 0.
void set_widget_surface(Invocation& inv) {
  Gather g(inv);
  auto pair = g.state<windows::WindowPair>("pair", "WindowPair");
  auto pointer = g.state<windows::PointerTrackingState>("pointerTracking", "PointerTrackingState");
  auto surface = g.required("surface", enumeration<windows::WidgetSurface>);
  auto height = g.optional("height", base::decode::f64);
  if (g.ok()) answer_window(inv, windows::set_widget_surface(*inv.app, *pair, *pointer, *surface, *height));
}

// The page's visible parts, each {x, y, w, h, r}: logical pixels of the
// window and a corner radius. A page of ours shows a handful at a time.
constexpr std::size_t kMaxShapeRects = 64;

// All or nothing: one bad entry refuses the whole list, so no partly read shape reaches the
// window. An empty list is accepted and gives an empty vector.
base::Result<std::vector<shell::ShapeRect>, std::string> shape_rects(const Json& v) {
  if (!v.is_array()) return base::err(std::string("invalid type: expected a list of rectangles"));
  // 64 rectangles pass and 65 are refused. The check comes before the reserve, so the page cannot
  // make it set aside room for a longer list.
  if (v.size() > kMaxShapeRects) return base::err("more than " + std::to_string(kMaxShapeRects) + " rectangles");
  std::vector<shell::ShapeRect> out;
  out.reserve(v.size());
  for (const auto& part : v) {
    if (!part.is_object()) return base::err(std::string("invalid type: expected a rectangle {x, y, w, h, r}"));
    double member[5] = {};
    // The order has to match ShapeRect's members, because the values are handed over by position
    // below.
    const char* const keys[] = {"x", "y", "w", "h", "r"};
    for (int i = 0; i < 5; ++i) {
      auto it = part.find(keys[i]);
      // Whole and fractional numbers both pass and become doubles; a string such as "3" is refused
      // with the member's name. Members beyond these five are ignored.
      if (it == part.end() || !it->is_number()) {
        return base::err(std::string("a rectangle's ") + keys[i] + " is missing or not a number");
      }
      member[i] = it->get<double>();
    }
    out.push_back(shell::ShapeRect{member[0], member[1], member[2], member[3], member[4]});
  }
  return out;
}

void set_widget_shape(Invocation& inv) {
  Gather g(inv);
  auto pair = g.state<windows::WindowPair>("pair", "WindowPair");
  auto rects = g.required("rects", shape_rects);
  // Answers with the value that set_widget_shape returns instead of null, so the page learns the
  // outcome.
  if (g.ok()) inv.responder.resolve(Json(windows::set_widget_shape(*pair, std::move(*rects))));
}

void set_text_input_focus(Invocation& inv) {
  Gather g(inv);
  auto focused = g.required("focused", base::decode::boolean);
  // The window's label goes along, as the command can come from more than one window.
  if (g.ok()) answer_window(inv, windows::set_text_input_focus(*inv.app, inv.label, *focused));
}

void open_history_window_command(Invocation& inv) {
  Gather g(inv);
  auto entry = g.required("entrySurface", enumeration<logging::HistoryEntrySurface>);
  if (g.ok()) answer_window(inv, windows::open_history_window_command(*inv.app, *entry));
}

void open_feedback_window_command(Invocation& inv) {
  answer_window(inv, windows::open_feedback_window_command(*inv.app));
}

// Answers `error` unless the job answered first: a job that throws or is
// dropped unrun still gets its own failure code to the page.
struct AnswerOnDrop {
  // Takes its own copy of the responder, because the job may end after the Invocation that the
  // page's call came with.
  AnswerOnDrop(shell::Responder r, Json e) : responder(std::move(r)), error(std::move(e)) {}
  // The bodies share one guard through a shared_ptr; with copies, the first one destroyed would
  // answer the error while the job was still running.
  AnswerOnDrop(const AnswerOnDrop&) = delete;
  AnswerOnDrop& operator=(const AnswerOnDrop&) = delete;
  // Runs when the last owner lets go, also after a job that has answered. It relies on the
  // responder taking the first answer and ignoring later ones.
  ~AnswerOnDrop() { responder.reject(error); }
  shell::Responder responder;
  Json error;
};

// The summary never errs: a task that dies before answering still says false.
struct FalseOnDrop {
  explicit FalseOnDrop(shell::Responder r) : responder(std::move(r)) {}
  FalseOnDrop(const FalseOnDrop&) = delete;
  FalseOnDrop& operator=(const FalseOnDrop&) = delete;
  // Works like AnswerOnDrop, but resolves: after a real answer this second one has to be without
  // effect.
  ~FalseOnDrop() { responder.resolve(Json(false)); }
  shell::Responder responder;
};

// Up to ten seconds of network wait: on the blocking pool, never on one of
// the runtime's threads.
void presence_summary(Invocation& inv) {
  // Held both here and by the job. If queueing fails, the empty handler lets this function return,
  // the last owner goes and the page gets false.
  auto guard = std::make_shared<FalseOnDrop>(inv.responder);
  try {
    inv.app->spawn_blocking([guard] { guard->responder.resolve(Json(presence::summary::presence_summary())); });
  } catch (...) {
  }
}

void share_image(Invocation& inv) {
  Gather g(inv);
  auto record = g.required("record", share::read_share_record);
  auto png = g.required("png", base::decode::bytes);
  if (!g.ok()) return;
  // The outcome comes through a callback, so the responder is captured by copy and does not depend
  // on the Invocation still being there. The image bytes are moved, which saves copying them.
  share::share_image(*inv.app, inv.label, record->completed_sessions, record->focused_minutes, std::move(*png),
                     [responder = inv.responder](share::ShareOutcome outcome) mutable {
                       if (outcome.ok()) {
                         responder.resolve(outcome.value().to_json());
                       } else {
                         responder.reject(Json(outcome.error()));
                       }
                     });
}

void open_privacy_policy(Invocation& inv) {
  // Made before the job is queued: if spawn_blocking throws, unwinding destroys the guard before
  // run_guarded's handler runs, so "privacy_open_failed" is answered ahead of the general message.
  auto guard = std::make_shared<AnswerOnDrop>(inv.responder, Json("privacy_open_failed"));
  // Null when the app manages no Browser; the job then uses the overload without one. The shared
  // pointer is captured, so a managed Browser lives at least as long as the job.
  auto stand_in = inv.app->try_state<privacy::Browser>();
  inv.app->spawn_blocking([guard, label = inv.label, stand_in] {
    auto r = stand_in ? privacy::open_privacy_policy(label, *stand_in) : privacy::open_privacy_policy(label);
    if (r.ok()) {
      guard->responder.resolve(Json(nullptr));
    } else {
      guard->responder.reject(Json(r.error()));
    }
  });
}

// Gives an error the form {"code":"delivery_failed"}, so the page reads a field where other
// commands here reject with a bare string.
Json code_object(const std::string& code) {
  Json j = Json::object();
  j["code"] = code;
  return j;
}

// The network wait runs on the blocking pool so that it never holds a
// runtime thread for its time-out.
void send_feedback(Invocation& inv) {
  Gather g(inv);
  auto message = g.required("message", base::decode::string);
  if (!g.ok()) return;
  // Made only after gathering has succeeded; until then Gather is the one that answers, and a
  // guard would add a second failure.
  auto guard = std::make_shared<AnswerOnDrop>(inv.responder, code_object("delivery_failed"));
  // The text is moved out of the gathered optional into the job. Gather's destructor still runs on
  // return, but does nothing as it holds no failure.
  inv.app->spawn_blocking([guard, message = std::move(*message)] {
    auto r = report::send_feedback(message, report::system_env());
    if (r.ok()) {
      guard->responder.resolve(Json(nullptr));
    } else {
      guard->responder.reject(code_object(r.error()));
    }
  });
}

void report_issue(Invocation& inv) {
  auto guard = std::make_shared<AnswerOnDrop>(inv.responder, code_object("export_failed"));
  inv.app->spawn_blocking([guard] {
    auto r = report::report_issue(report::system_env());
    if (r.ok()) {
      // Success carries the value that report_issue returned, whereas feedback answers null.
      guard->responder.resolve(Json(r.value()));
    } else {
      guard->responder.reject(code_object(r.error()));
    }
  });
}

// One row per page command: its exact name, where its body runs, and the body itself.
struct Command {
  std::string_view name;
  RunMode mode;
  Body body;
};

// Searched from the top by name, so names have to be unique: a second row with the same name would
// not be reached. The order otherwise shows only in command_names().
constexpr Command kCommands[] = {
    {"timer_start", RunMode::Main, timer_start},
    {"timer_pause", RunMode::Main, timer_optional_generation<&TimerIpc::pause_visit>},
    {"timer_resume", RunMode::Main, timer_optional_generation<&TimerIpc::resume_visit>},
    {"timer_split", RunMode::Main, timer_split},
    {"timer_end", RunMode::Main, timer_optional_generation<&TimerIpc::end_visit>},
    {"timer_poll", RunMode::Main, timer_poll},
    {"store_today_stats", RunMode::Main, store_today_stats},
    {"store_month_stats", RunMode::Main, store_month_stats},
    {"store_settings_get", RunMode::Main, store_settings_get},
    {"store_settings_set", RunMode::Main, store_settings_set},
    {"store_delete_all", RunMode::TaskAndPool, store_delete_all},
    {"event_record", RunMode::Main, event_record},
    {"measurement_status", RunMode::Main, measurement_status},
    {"measurement_set_enabled", RunMode::Main, measurement_set_enabled},
    {"measurement_display_challenge", RunMode::Main, measurement_display_challenge},
    {"measurement_display_receipt", RunMode::Main, measurement_display_receipt},
    {"presence_change_state", RunMode::Main, presence_change_state},
    {"presence_send_emote", RunMode::Main, presence_send_emote},
    {"presence_retry_connection", RunMode::Main, presence_retry_connection},
    {"presence_summary", RunMode::TaskAndPool, presence_summary},
    {"app_quit", RunMode::Main, app_quit},
    {"begin_window_drag", RunMode::Main, begin_window_drag},
    {"set_widget_surface", RunMode::Main, set_widget_surface},
    {"set_widget_shape", RunMode::Main, set_widget_shape},
    {"set_text_input_focus", RunMode::Main, set_text_input_focus},
    {"open_history_window_command", RunMode::Main, open_history_window_command},
    {"open_feedback_window_command", RunMode::Main, open_feedback_window_command},
    {"open_privacy_policy", RunMode::TaskAndPool, open_privacy_policy},
    {"share_image", RunMode::TaskAndPool, share_image},
    {"send_feedback", RunMode::Task, send_feedback},
    {"report_issue", RunMode::Task, report_issue},
};

// The last catch for what a body throws before its work is handed to a pool, so that the page gets
// a rejection. Jobs on the blocking pool run outside it and need their own handler or guard.
void run_guarded(Body body, Invocation& inv) {
  try {
    body(inv);
  } catch (const std::exception& e) {
    inv.responder.reject(Json(std::string("command ") + inv.command + " failed: " + e.what()));
  } catch (...) {
    // For thrown values that do not derive from std::exception and so have no text to add.
    inv.responder.reject(Json(std::string("command ") + inv.command + " failed"));
  }
}

}  // namespace

}  // namespace app

// The views point at the string literals of the constant table, so they stay valid after the call.
auto app::command_names() -> std::vector<std::string_view> {
  std::vector<std::string_view> out;
  for (const auto& c : kCommands) out.push_back(c.name);
  return out;
}

app::ArgumentListing::ArgumentListing() {
  const std::lock_guard lock(listing_mutex);
  // The newest listing takes over; an older one still alive keeps its keys but gets no further
  // ones.
  open_listing = this;
}

app::ArgumentListing::~ArgumentListing() {
  const std::lock_guard lock(listing_mutex);
  // The check protects a newer listing: if A is opened, then B, destroying A leaves B in place.
  // Destroying B leaves none open, even if A is still alive.
  if (open_listing == this) open_listing = nullptr;
}

// Gather calls this with listing_mutex already held, so it must not lock it again: std::mutex is
// not recursive and the thread would block itself.
void app::ArgumentListing::note(const std::string& command, std::string key) {
  auto& keys = keys_[command];
  // A key is kept once, in the order it was first asked for, however often the command runs.
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
}

auto app::ArgumentListing::keys() const -> std::map<std::string, std::vector<std::string>> {
  // The copy is made under the lock, so a command noting a key at the same moment cannot change
  // the map during it.
  const std::lock_guard lock(listing_mutex);
  return keys_;
}

// An unknown name gives nullopt, which is distinct from any mode.
auto app::command_run_mode(std::string_view name) -> std::optional<RunMode> {
  for (const auto& c : kCommands) {
    if (c.name == name) return c.mode;
  }
  return std::nullopt;
}

// True means that the name was found and its body run or queued, not that the command succeeded;
// the outcome goes to the page through the responder.
bool app::dispatch_command(shell::Invocation& invocation) {
  for (const auto& c : kCommands) {
    if (c.name != invocation.command) continue;
    if (c.mode == RunMode::Main) {
      // Runs on the caller's thread before this function returns, so the caller's Invocation can
      // be used directly.
      run_guarded(c.body, invocation);
    } else {
      // The task may start after this function has returned, so it takes its own copy of the
      // Invocation; `mutable` is needed because a body takes it by non-const reference.
      // run_guarded goes inside the task, where the body's exceptions arise.
      invocation.app->spawn([body = c.body, inv = invocation]() mutable { run_guarded(body, inv); });
    }
    return true;
  }
  // No answer has been sent in this case, so the caller has to deal with the unknown name itself.
  return false;
}
