#pragma once
// The desktop shell as the rest of the program sees it: managed state by type,
// a main loop, commands with one-shot responders, events to windows, exit
// requests that a run-event handler can hold back, and the async runtime.
// Backends (headless, GTK) supply the main loop and event delivery.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/json.hpp"
#include "shell/clipboard.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

// Only the executor's name here: Asio's thread pool costs every unit that
// includes this header seconds of compile time, so app.cpp owns it.
namespace boost::asio {
class thread_pool;
}

namespace shell {

class App;

// Answers one invocation exactly once, from any thread. Copies share the
// answer; when the last copy goes away unanswered, the page gets an error so
// that it never waits forever.
class Responder {
 public:
  using Sink = std::function<void(bool ok, base::Json value)>;
  explicit Responder(Sink sink);

  // Each returns false when the invocation was already answered.
  bool resolve(base::Json value);
  bool reject(base::Json error);
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;
  base::Json args;    // the argument object (an empty object when none was sent)
  std::string label;  // the calling window, as the shell knows it
  App* app = nullptr;
  Responder responder;
};

// Returns true when it took the invocation; false leaves it to the shell,
// which answers "Command <name> not found".
using CommandHandler = std::function<bool(Invocation&)>;

class ExitRequest {
 public:
  ExitRequest(std::optional<int> code, bool restart) : code_(code), restart_(restart) {}
  std::optional<int> code() const { return code_; }
  bool is_restart() const { return restart_; }
  void prevent_exit() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  std::optional<int> code_;
  bool restart_;
  bool prevented_ = false;
};

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind;
  ExitRequest* exit_request = nullptr;  // set for ExitRequested
  int exit_code = 0;                    // set for Exit
};

using RunEventHandler = std::function<void(App&, RunEvent&)>;
// The setup hook: nullopt on success, else the error text.
using SetupHook = std::function<std::optional<std::string>(App&)>;

enum class ActivationPolicy { Regular, Accessory, Prohibited };

struct Emitted {
  std::string event;
  base::Json payload;
  std::optional<std::string> target;  // none: every window
  // The payload as JSON text, when the emitter wrote it directly (then
  // `payload` is null): the pages get this text as it is.
  std::shared_ptr<const std::string> payload_json;
};

// How run() ended.
struct RunOutcome {
  int exit_code = 0;
  bool restart = false;
  std::optional<std::string> setup_error;
};

class App {
 public:
  App();
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- managed state: one instance per type, lives until the app is destroyed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // --- main loop
  virtual void post(std::function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;
  virtual void run_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;

  // --- events: only enqueue; delivery happens on the main loop.
  void emit_all(std::string event, base::Json payload);
  void emit_to(std::string label, std::string event, base::Json payload);
  // To every window, with the payload already written as JSON text by our
  // own writer (a hot path that skips building a JSON value).
  void emit_all_json(std::string event, std::string payload_json);

  // While alive, this thread's emits to this app are held and then posted
  // to the main loop as one task, so they reach the pages in the same turn
  // (one script call per window) however the threads are scheduled. A group
  // opened inside another on the same thread adds to the outer one.
  class EmitGroup {
   public:
    explicit EmitGroup(App& app);
    ~EmitGroup();
    EmitGroup(const EmitGroup&) = delete;
    EmitGroup& operator=(const EmitGroup&) = delete;

   private:
    friend class App;
    App& app_;
    EmitGroup* outer_;
    std::vector<Emitted> held_;
  };

  // --- exit
  void request_exit(std::optional<int> code);
  // An exit after which the process starts again (when the exit passes).
  void request_restart(std::optional<int> code = std::nullopt);

  // --- loss of the display connection (desktop backend). The handler runs on
  // whichever thread noticed the loss, inside the display library, and the
  // main loop never runs again: it does what the exit needs without the
  // loop and answers the exit status; the process then ends.
  void set_display_lost_handler(std::function<int()> handler);
  // For the backend: the handler's status, or 1 without a handler.
  int run_display_lost_handler();

  // --- activation policy (recorded; there is no Linux counterpart). False
  // once the main loop has stopped.
  bool set_activation_policy(ActivationPolicy policy);
  ActivationPolicy activation_policy() const { return policy_.load(); }

  // --- windows. The headless backend has none: creation fails and lookups
  // find nothing.
  virtual bool has_windows() const { return false; }
  // Main thread only.
  virtual base::Result<std::shared_ptr<Window>, std::string> create_window(const WindowOptions& options);
  virtual std::shared_ptr<Window> window(std::string_view label) const;
  // The primary monitor's work area; none when no monitor is known.
  virtual base::Result<std::optional<WorkArea>, std::string> primary_work_area();
  // Main thread. Whether a compositing manager draws the screen (only then
  // are the clear parts of a transparent window see-through); none without
  // a screen. The handler runs on the main thread whenever that changes.
  virtual std::optional<bool> screen_composited() { return std::nullopt; }
  virtual void on_composited_changed(std::function<void(bool composited)> handler) { (void)handler; }
  // Main thread. The shell keeps the tray until exit; no tray host is not an
  // error (the icon simply does not show).
  virtual base::Result<std::shared_ptr<Tray>, std::string> create_tray(TrayOptions options);
  // Main thread: the user asked for the program's windows. Pages left blank
  // after crashing too often are loaded again at once; answers whether any was.
  virtual bool reload_blank_pages() { return false; }

  // --- the clipboard; none without a display (headless).
  virtual std::shared_ptr<Clipboard> clipboard() { return nullptr; }

  // --- async runtime and blocking pool
  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> task);
  boost::asio::thread_pool& runtime();

  // --- commands: called by the backend on the main thread for each message.
  void set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }
  void set_setup_hook(SetupHook hook) { setup_hook_ = std::move(hook); }
  void invoke(std::string label, std::string command, base::Json args, Responder::Sink answer);

  // Runs the main loop until an exit passes the run-event handler.
  RunOutcome run(RunEventHandler handler);
  bool running() const { return running_.load(); }

 protected:
  // Backend: block running posted work and timers until stop_loop().
  virtual void run_loop() = 0;
  virtual void stop_loop() = 0;
  // Backend: hand one event to the pages (main thread).
  virtual void deliver(const Emitted& e) = 0;
  // Stops the runtime threads; backends call it from their destructor first.
  void shutdown_runtime();

 private:
  void handle_exit_request(std::optional<int> code, bool restart);
  void enqueue(Emitted e);

  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  CommandHandler command_handler_;
  SetupHook setup_hook_;
  RunEventHandler run_handler_;
  std::atomic<ActivationPolicy> policy_{ActivationPolicy::Regular};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};
  RunOutcome outcome_;
  std::mutex display_lost_mutex_;
  std::function<int()> display_lost_;
  struct Pools;
  std::unique_ptr<Pools> pools_;
};

}  // namespace shell
