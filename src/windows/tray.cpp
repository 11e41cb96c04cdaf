/*
 * Builds the tray icon and its menu, and routes each chosen id to the window pair, a secondary
 * window, the update hooks or the exit. Outcomes of the pair and window actions are logged here
 * rather than returned to the menu. History and feedback share open_secondary, which switches the
 * activation policy before it shows anything; restore_if_last_closed switches it back after a
 * failure or a close, unless the other secondary window is still there.
 */
#include "windows/tray.hpp"

#include <atomic>
#include <memory>

#include "config/app_context.hpp"
#include "windows/pair.hpp"

namespace windows::tray {

using logging::LogEvent;
using logging::WindowOperation;

base::Result<void, std::string> create_tray(shell::App& app, UpdateItem update_item) {
  shell::TrayOptions options;
  options.id = kTrayId;
  options.title = kTrayTitle;
  options.icon_png = std::string(icon_png());
  for (const auto& entry : kMenu) options.items.push_back({std::string(entry.id), std::string(entry.text), true});
  // Shared because the menu callback outlives this call and std::function needs a copyable
  // capture, while this function still uses the hooks after the options are moved away.
  auto hooks = std::make_shared<const UpdateItem>(std::move(update_item));
  options.on_menu = [&app, hooks](const std::string& id) { handle_menu(app, id, *hooks); };
  options.on_unregistered = [] { logging::write(LogEvent::tray_unregistered()); };
  options.on_registered_late = [] { logging::write(LogEvent::tray_registered_late()); };
  auto tray = app.create_tray(std::move(options));
  if (!tray.ok()) return base::err(tray.error());
  auto item = tray.value()->item("check-for-updates");
  if (!item) return base::err(std::string("tray item not found: check-for-updates"));
  // An empty `attach` ends the creation with an error, whereas an empty `chosen` is accepted and
  // makes the click do nothing.
  if (!hooks->attach) return base::err(std::string("tray item has no owner: check-for-updates"));
  if (auto r = hooks->attach(item); !r.ok()) return r;
  logging::write(LogEvent::tray_initialized());
  return {};
}

namespace {

void log_failed(WindowOperation operation) { logging::write(LogEvent::window_operation_failed(operation)); }

// Reads the published word, so a hide that ends while another operation is in flight still reads
// pending and is not logged as hidden.
bool reads_hidden(const pair::WindowPair& pair) {
  return visibility::PairState::state_of(pair.pair_state.word()) == visibility::kStateHidden;
}

}  // namespace

void handle_menu(shell::App& app, std::string_view id, const UpdateItem& update_item) {
  // The user asks for the windows: a page left blank after crashing too
  // often is loaded again now, not after its wait.
  const bool blank_reloaded = (id == "toggle-visibility" || id == "open-settings") && app.reload_blank_pages();
  if (id == "toggle-visibility") {
    auto pair = app.try_state<pair::WindowPair>();
    if (!pair) return log_failed(WindowOperation::Toggle);
    // A pair that showed nothing is not hidden by the user's ask for it.
    auto showed = blank_reloaded ? visibility::ensure_pair_shown(*pair) : visibility::toggle_pair(*pair);
    if (!showed.ok()) return log_failed(WindowOperation::Toggle);
    // The line is written only when the state book confirms it: a show that was contradicted, or
    // that overlaps another operation, succeeds without being logged as shown.
    if (showed.value() && pair->pair_state.is_shown()) logging::write(LogEvent::window_pair_shown());
    if (!showed.value() && reads_hidden(*pair)) logging::write(LogEvent::window_pair_hidden());
  } else if (id == "open-settings") {
    auto pair = app.try_state<pair::WindowPair>();
    if (!pair) return log_failed(WindowOperation::OpenSettings);
    auto had_to_show = visibility::ensure_pair_shown(*pair);
    if (!had_to_show.ok()) return log_failed(WindowOperation::OpenSettings);
    if (had_to_show.value() && pair->pair_state.is_shown()) logging::write(LogEvent::window_pair_shown());
    // Written even when the pair was already on screen; only the shown line above depends on a
    // change.
    logging::write(LogEvent::settings_selected());
    // Events only queue here; delivery to a window that is gone is dropped.
    app.emit_to("capsule", kOpenSettingsEvent, base::Json(nullptr));
  } else if (id == "open-history") {
    if (!history::open_history_window(app, logging::HistoryEntrySurface::TrayMenu).ok()) {
      log_failed(WindowOperation::OpenHistory);
    }
  } else if (id == "open-feedback") {
    if (!feedback::open_feedback_window(app).ok()) log_failed(WindowOperation::OpenFeedback);
  } else if (id == "check-for-updates") {
    if (update_item.chosen) update_item.chosen();
  } else if (id == "quit-pelorine") {
    quit_app(app);
  }
}

void hide_pair_before_quit(shell::App& app) {
  if (auto pair = app.try_state<pair::WindowPair>()) {
    // A failed hide is logged and goes no further, so it cannot hold up the exit request that
    // follows in quit_app.
    if (!visibility::hide_pair(*pair).ok()) {
      log_failed(WindowOperation::HideBeforeQuit);
    } else if (reads_hidden(*pair)) {
      logging::write(LogEvent::window_pair_hidden());
    }
  }
}

void quit_app(shell::App& app) {
  hide_pair_before_quit(app);
  app.request_exit(0);
}

void app_quit(shell::App& app) { quit_app(app); }

}  // namespace windows::tray

namespace windows::secondary {

base::Result<void, std::string> activate(shell::App& app) {
  if (!app.set_activation_policy(shell::ActivationPolicy::Accessory)) {
    return base::err(std::string("the event loop is closed"));
  }
  return {};
}

void restore_if_last_closed(shell::App& app, std::string_view closing_label) {
  bool other_open;
  // The closing window is left out of the check because it can still be found by its label here,
  // as when showing an existing window fails. Counting it would keep the accessory policy with no
  // other window to need it. Closing "history" therefore asks only about "feedback", and the
  // reverse; a label that is neither asks about both.
  if (closing_label == "feedback") {
    other_open = app.window("history") != nullptr;
  } else if (closing_label == "history") {
    other_open = app.window("feedback") != nullptr;
  } else {
    other_open = app.window("history") != nullptr || app.window("feedback") != nullptr;
  }
  if (other_open) return;
  (void)app.set_activation_policy(shell::ActivationPolicy::Prohibited);
  logging::write(logging::LogEvent::activation_policy_prohibited());
}

namespace {

base::Result<void, std::string> open_secondary(shell::App& app, const std::string& label,
                                               const logging::LogEvent& opened) {
  // The policy changes before any window is touched, so each later failure path has to call
  // restore_if_last_closed.
  if (auto r = activate(app); !r.ok()) return r;
  // A window already registered under the label is reused, which keeps it to one per label; its
  // close callback was set when it was created.
  if (auto existing = app.window(label)) {
    auto shown = existing->show();
    // Focus is tried only after a successful show; otherwise the show's error is carried over and
    // is the one returned.
    auto focused = shown.ok() ? existing->set_focus() : base::Result<void, std::string>(shown);
    if (shown.ok() && focused.ok()) {
      logging::write(opened);
      return {};
    }
    restore_if_last_closed(app, label);
    return base::err(shown.ok() ? focused.error() : shown.error());
  }
  // The label must have a window definition, since the result is unwrapped without a check.
  auto options = config::window_definition(label).value();
  // The close bookkeeping runs once, whoever gets there first.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  options.on_closed = [&app, closed](const std::string& closing) {
    if (!closed->exchange(true)) restore_if_last_closed(app, closing);
  };
  auto created = app.create_window(options);
  if (!created.ok()) {
    restore_if_last_closed(app, label);
    return base::err(created.error());
  }
  if (auto r = created.value()->set_focus(); !r.ok()) {
    // The flag is taken before close(), so an on_closed set off by that close finds it set and
    // does not restore and log the policy a second time.
    if (!closed->exchange(true)) restore_if_last_closed(app, label);
    (void)created.value()->close();
    return r;
  }
  logging::write(opened);
  return {};
}

}  // namespace

}  // namespace windows::secondary

namespace windows::history {
// `entry` only tells the log where the request came from; the window opens the same way for each
// value.
base::Result<void, std::string> open_history_window(shell::App& app, logging::HistoryEntrySurface entry) {
  return secondary::open_secondary(app, "history", logging::LogEvent::history_window_opened(entry));
}
}  // namespace windows::history

namespace windows::feedback {
base::Result<void, std::string> open_feedback_window(shell::App& app) {
  return secondary::open_secondary(app, "feedback", logging::LogEvent::feedback_window_opened());
}
}  // namespace windows::feedback

namespace windows {
base::Result<void, std::string> open_history_window_command(shell::App& app, logging::HistoryEntrySurface entry) {
  return history::open_history_window(app, entry);
}
base::Result<void, std::string> open_feedback_window_command(shell::App& app) {
  return feedback::open_feedback_window(app);
}
}  // namespace windows
