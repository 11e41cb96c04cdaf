/*
 * Runs the shell's backend-independent work: one-shot answers, event queueing, command dispatch
 * and exits. Emits and exit requests can start on other threads but go through post(), so delivery
 * and exit decisions happen on the main loop. run() posts setup and Ready, then blocks in
 * run_loop(). An exit request that is not held back sets stopped_, fills outcome_ and stops the
 * loop, and run() returns that outcome.
 */
#include "shell/app.hpp"

#include <cstdio>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace shell {

struct Responder::State {
  Sink sink;
  std::atomic<bool> answered{false};
  ~State() {
    // Runs on whichever thread drops the last copy, so the sink can be called off the main thread.
    // The sink is tested because calling an empty std::function throws, and a throw from a
    // destructor ends the program.
    if (!answered.load() && sink) sink(false, base::Json("command handler ended without an answer"));
  }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

bool Responder::resolve(base::Json value) {
  // The exchange settles races: of two simultaneous calls one reads false and owns the sink, the
  // other reads true and leaves. It comes before the sink call, so even a throwing sink gets no
  // second answer from the destructor.
  if (state_->answered.exchange(true)) return false;
  state_->sink(true, std::move(value));
  return true;
}

bool Responder::reject(base::Json error) {
  if (state_->answered.exchange(true)) return false;
  state_->sink(false, std::move(error));
  return true;
}

bool Responder::answered() const { return state_->answered.load(); }

struct App::Pools {
  boost::asio::thread_pool runtime{2};
  boost::asio::thread_pool blocking{4};
};

App::App() : pools_(std::make_unique<Pools>()) {}
App::~App() { shutdown_runtime(); }

void App::spawn(std::function<void()> task) { boost::asio::post(pools_->runtime, std::move(task)); }
void App::spawn_blocking(std::function<void()> task) { boost::asio::post(pools_->blocking, std::move(task)); }
boost::asio::thread_pool& App::runtime() { return pools_->runtime; }

void App::shutdown_runtime() {
  // Both pools are told to stop before either is joined, so queued tasks are dropped and join()
  // waits only for running ones. A pool task must not call this, as it would wait for itself.
  pools_->runtime.stop();
  pools_->blocking.stop();
  pools_->runtime.join();
  pools_->blocking.join();
}

namespace {
thread_local App::EmitGroup* open_group = nullptr;
}

App::EmitGroup::EmitGroup(App& app) : app_(app), outer_(open_group) { open_group = this; }

App::EmitGroup::~EmitGroup() {
  open_group = outer_;
  if (held_.empty()) return;
  // Groups for different apps share one chain per thread. With groups opened for A, B and A again,
  // the innermost skips B and appends to the outer A behind the events already there, which keeps
  // emit order.
  for (EmitGroup* g = outer_; g != nullptr; g = g->outer_) {
    if (&g->app_ == &app_) {
      for (auto& e : held_) g->held_.push_back(std::move(e));
      return;
    }
  }
  app_.post([app = &app_, held = std::move(held_)] {
    // One failing event must not take the rest of the group with it.
    for (const auto& e : held) {
      try {
        app->deliver(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "event %s not delivered: %s\n", e.event.c_str(), x.what());
      }
    }
  });
}

void App::enqueue(Emitted e) {
  for (EmitGroup* g = open_group; g != nullptr; g = g->outer_) {
    if (&g->app_ == this) {
      g->held_.push_back(std::move(e));
      return;
    }
  }
  post([this, e = std::move(e)] { deliver(e); });
}

void App::emit_all(std::string event, base::Json payload) {
  enqueue(Emitted{std::move(event), std::move(payload), std::nullopt, nullptr});
}

void App::emit_all_json(std::string event, std::string payload_json) {
  enqueue(Emitted{std::move(event), base::Json(), std::nullopt,
                  std::make_shared<const std::string>(std::move(payload_json))});
}

void App::emit_to(std::string label, std::string event, base::Json payload) {
  enqueue(Emitted{std::move(event), std::move(payload), std::move(label), nullptr});
}

base::Result<std::shared_ptr<Window>, std::string> App::create_window(const WindowOptions&) {
  return base::err(std::string("windows are not available in this shell"));
}

std::shared_ptr<Window> App::window(std::string_view) const { return nullptr; }

base::Result<std::optional<WorkArea>, std::string> App::primary_work_area() { return std::optional<WorkArea>{}; }

base::Result<std::shared_ptr<Tray>, std::string> App::create_tray(TrayOptions) {
  return base::err(std::string("a tray is not available in this shell"));
}

void App::request_exit(std::optional<int> code) {
  post([this, code] { handle_exit_request(code, false); });
}

void App::request_restart(std::optional<int> code) {
  post([this, code] { handle_exit_request(code, true); });
}

void App::set_display_lost_handler(std::function<int()> handler) {
  std::lock_guard lock(display_lost_mutex_);
  display_lost_ = std::move(handler);
}

int App::run_display_lost_handler() {
  std::function<int()> handler;
  {
    std::lock_guard lock(display_lost_mutex_);
    // Copied under the lock but called after its release, so a handler that sets a new handler
    // does not deadlock on the mutex.
    handler = display_lost_;
  }
  return handler ? handler() : 1;
}

bool App::set_activation_policy(ActivationPolicy policy) {
  if (stopped_.load()) return false;
  policy_.store(policy);
  return true;
}

void App::handle_exit_request(std::optional<int> code, bool restart) {
  // The first request to pass wins: after request_exit(3) and then request_exit(0), the second
  // task returns here and the exit code stays 3.
  if (stopped_.load()) return;
  ExitRequest request(code, restart);
  if (run_handler_) {
    RunEvent ev{RunEventKind::ExitRequested, &request, 0};
    run_handler_(*this, ev);
  }
  if (request.prevented()) return;
  stopped_.store(true);
  outcome_.exit_code = code.value_or(0);
  outcome_.restart = restart;
  if (run_handler_) {
    RunEvent ev{RunEventKind::Exit, nullptr, outcome_.exit_code};
    run_handler_(*this, ev);
  }
  stop_loop();
}

void App::invoke(std::string label, std::string command, base::Json args, Responder::Sink answer) {
  Invocation inv{std::move(command), args.is_null() ? base::Json::object() : std::move(args), std::move(label), this,
                 Responder(std::move(answer))};
  bool taken = false;
  if (command_handler_) {
    try {
      taken = command_handler_(inv);
    } catch (const std::exception& e) {
      // If the handler answered before it threw, this reject returns false and the first answer
      // stands.
      inv.responder.reject(base::Json(std::string("command failed: ") + e.what()));
      return;
    } catch (...) {
      inv.responder.reject(base::Json("command failed"));
      return;
    }
  }
  // A handler that took the command without answering or keeping a copy of the responder gets the
  // fallback error when inv is destroyed at return.
  if (!taken) inv.responder.reject(base::Json("Command " + inv.command + " not found"));
}

RunOutcome App::run(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  running_.store(true);
  post([this] {
    if (setup_hook_) {
      std::optional<std::string> error;
      try {
        error = setup_hook_(*this);
      } catch (const std::exception& e) {
        error = e.what();
      }
      // A failed setup skips both Ready and Exit, so the run-event handler is not called for it;
      // the caller learns of it from setup_error.
      if (error) {
        outcome_.setup_error = *error;
        outcome_.exit_code = 1;
        stopped_.store(true);
        stop_loop();
        return;
      }
    }
    if (run_handler_) {
      RunEvent ev{RunEventKind::Ready, nullptr, 0};
      run_handler_(*this, ev);
    }
  });
  run_loop();
  stopped_.store(true);
  running_.store(false);
  return outcome_;
}

}  // namespace shell
