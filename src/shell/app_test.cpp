/*
 * Exercises the shell's shared logic through the headless backend. Some tests enter the real loop
 * and act from the Ready event, so they must also bring about the exit or a setup error, or run()
 * would not return. Others never enter the loop: they drain it by hand with run_pending(), whose
 * result counts the tasks run, or use only the state map and the thread pools. Results are
 * gathered in locals captured by reference and checked once the loop or the drain is over.
 */
#include "shell/app.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "shell/headless.hpp"

namespace {

using base::Json;
using shell::Emitted;
using shell::HeadlessShell;
using shell::RunEvent;
using shell::RunEventKind;

struct Answer {
  bool ok;
  base::Json value;
};

// Runs the app's loop on this thread until it exits; `during` runs on the loop once it is ready.
shell::RunOutcome run_with(HeadlessShell& app, std::function<void(shell::App&, RunEvent&)> handler) {
  return app.run(std::move(handler));
}

TEST(ExitGate, HeldBackRequestThenPassingOneCarriesItsCode) {
  HeadlessShell app;
  int requests_seen = 0;
  std::vector<std::optional<int>> codes;
  auto outcome = run_with(app, [&](shell::App& a, RunEvent& ev) {
    if (ev.kind == RunEventKind::Ready) {
      a.request_exit(std::nullopt);
      return;
    }
    // The Exit event reaches this handler too, with a null exit_request, so it has to be filtered
    // out before the pointer is used below.
    if (ev.kind != RunEventKind::ExitRequested) return;
    ++requests_seen;
    codes.push_back(ev.exit_request->code());
    if (requests_seen == 1) {
      // Hold the first back and come back with the recorded code later.
      ev.exit_request->prevent_exit();
      // The timer can fire only because the held-back request left the loop running. Its request
      // goes through the whole gate again, this time with code 3 and no objection.
      a.run_after(std::chrono::milliseconds(1), [&a] { a.request_exit(3); });
    }
  });
  EXPECT_EQ(requests_seen, 2);
  EXPECT_EQ(codes[0], std::nullopt);
  EXPECT_EQ(codes[1], 3);
  EXPECT_EQ(outcome.exit_code, 3);
  EXPECT_FALSE(outcome.restart);
  EXPECT_FALSE(outcome.setup_error);
}

TEST(ExitGate, RequestWithoutCodeExitsZeroAndRestartIsReported) {
  {
    // Each half uses its own app because stopped_ is not reset: a second run() on the same app
    // would ignore its exit requests.
    HeadlessShell app;
    auto outcome = run_with(app, [](shell::App& a, RunEvent& ev) {
      if (ev.kind == RunEventKind::Ready) a.request_exit(std::nullopt);
    });
    EXPECT_EQ(outcome.exit_code, 0);
  }
  {
    HeadlessShell app;
    bool saw_restart_flag = false;
    auto outcome = run_with(app, [&](shell::App& a, RunEvent& ev) {
      if (ev.kind == RunEventKind::Ready) a.request_restart();
      if (ev.kind == RunEventKind::ExitRequested) saw_restart_flag = ev.exit_request->is_restart();
    });
    EXPECT_TRUE(saw_restart_flag);
    EXPECT_TRUE(outcome.restart);
  }
}

TEST(SetupHook, RunsOnceOnTheMainLoopAndItsErrorEndsTheRun) {
  HeadlessShell app;
  bool on_main = false;
  int calls = 0;
  // The hook's error text alone ends the run: the loop is stopped before Ready is raised, so no
  // exit request is needed here and the exit code becomes 1.
  app.set_setup_hook([&](shell::App& a) -> std::optional<std::string> {
    ++calls;
    on_main = a.is_main_thread();
    return std::string("failed to initialize local store");
  });
  bool ready_seen = false;
  auto outcome = run_with(app, [&](shell::App&, RunEvent& ev) { ready_seen |= ev.kind == RunEventKind::Ready; });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(on_main);
  EXPECT_FALSE(ready_seen);
  ASSERT_TRUE(outcome.setup_error);
  EXPECT_EQ(*outcome.setup_error, "failed to initialize local store");
  EXPECT_NE(outcome.exit_code, 0);
}

TEST(Commands, UnknownCommandAndHandlerFailuresAnswerExactlyOnce) {
  HeadlessShell app;
  app.set_command_handler([](shell::Invocation& inv) {
    if (inv.command == "echo") {
      inv.responder.resolve(base::Json::object({{"label", inv.label}, {"args", inv.args}}));
      // The refused second answer does not reach the sink, so "echo" adds one record, not two.
      EXPECT_FALSE(inv.responder.resolve(base::Json("second")));
      return true;
    }
    if (inv.command == "boom") throw std::runtime_error("handler blew up");
    if (inv.command == "later") {
      // The copied responder keeps the shared state alive after the handler returns and the
      // invocation is destroyed, so the answer can come later from a pool thread.
      inv.app->spawn([r = inv.responder]() mutable { r.resolve(base::Json(7)); });
      return true;
    }
    // No copy of the responder survives invoke(), so its shared state is destroyed there and
    // rejects the call.
    if (inv.command == "dropped") return true;  // taken, never answered
    // "Echo" ends up here because the comparison with "echo" is case-sensitive; the shell then
    // answers that the command was not found.
    return false;
  });
  std::vector<std::pair<std::string, Answer>> answers;
  std::mutex m;
  std::promise<void> all;
  auto record = [&](std::string name) {
    return [&, name](bool ok, base::Json v) {
      // The lock is needed because sinks run on the calling thread: the main one for four
      // commands, a pool thread for "later".
      std::lock_guard lock(m);
      answers.push_back({name, Answer{ok, std::move(v)}});
      // The fifth answer releases the waiting thread. A command left without an answer would show
      // up as a hang here, not as a failed check.
      if (answers.size() == 5) all.set_value();
    };
  };
  auto outcome = run_with(app, [&](shell::App& a, RunEvent& ev) {
    if (ev.kind != RunEventKind::Ready) return;
    a.invoke("capsule", "echo", base::Json::object({{"x", 1}}), record("echo"));
    a.invoke("overlay", "Echo", base::Json::object(), record("Echo"));
    a.invoke("capsule", "boom", base::Json(), record("boom"));
    a.invoke("capsule", "later", base::Json(), record("later"));
    a.invoke("capsule", "dropped", base::Json(), record("dropped"));
    // Waiting on a separate thread lets the Ready handler return and the loop go on; the exit is
    // requested only after all five answers are recorded.
    std::thread([&a, &all] {
      all.get_future().wait();
      a.request_exit(0);
    }).detach();
  });
  EXPECT_EQ(outcome.exit_code, 0);
  ASSERT_EQ(answers.size(), 5u);
  // Answers are looked up by name because the one from the pool thread can land at any position
  // among the others.
  std::map<std::string, Answer> by_name;
  for (auto& [n, a] : answers) by_name.emplace(n, a);
  EXPECT_TRUE(by_name["echo"].ok);
  EXPECT_EQ(base::to_line(by_name["echo"].value), R"({"label":"capsule","args":{"x":1}})");
  EXPECT_FALSE(by_name["Echo"].ok);
  EXPECT_EQ(by_name["Echo"].value, base::Json("Command Echo not found"));
  EXPECT_FALSE(by_name["boom"].ok);
  EXPECT_TRUE(by_name["later"].ok);
  EXPECT_EQ(by_name["later"].value, base::Json(7));
  EXPECT_FALSE(by_name["dropped"].ok);
}

TEST(Events, EmitsOnlyEnqueueAndArriveInOrderOnTheMainLoop) {
  std::vector<Emitted> seen;
  std::vector<bool> on_main;
  HeadlessShell app;
  app.set_event_sink([&](const Emitted& e) {
    seen.push_back(e);
    on_main.push_back(app.is_main_thread());
  });
  auto outcome = run_with(app, [&](shell::App& a, RunEvent& ev) {
    if (ev.kind != RunEventKind::Ready) return;
    // The loop is busy with this Ready handler, so nothing can be delivered until it returns, and
    // join() makes sure that everything is queued before the check. The exit request is posted
    // last, behind the three events, so they are delivered before the loop stops.
    std::thread([&a] {
      a.emit_all("timer-snapshot", base::Json::object({{"revision", 1}}));
      a.emit_to("overlay", "pelorine-field-state", base::Json::object({{"n", 2}}));
      a.emit_all("timer-snapshot", base::Json::object({{"revision", 2}}));
      a.request_exit(0);
    }).join();
    // Nothing was delivered on the emitting thread's stack.
    EXPECT_TRUE(seen.empty());
  });
  EXPECT_EQ(outcome.exit_code, 0);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].event, "timer-snapshot");
  EXPECT_FALSE(seen[0].target.has_value());
  EXPECT_EQ(seen[1].target, "overlay");
  EXPECT_EQ(seen[2].payload["revision"], 2);
  for (bool m : on_main) EXPECT_TRUE(m);
}

TEST(Events, AGroupHoldsItsThreadsEmitsAndPostsThemAsOneTask) {
  std::vector<std::string> seen;
  HeadlessShell app;
  HeadlessShell other;
  app.set_event_sink([&](const Emitted& e) { seen.push_back(e.event + (e.target ? "@" + *e.target : "")); });
  other.set_event_sink([&](const Emitted& e) { seen.push_back("other:" + e.event); });
  {
    // The group is open on this thread for app alone. An emit to the other app walks the chain,
    // finds no group of its own and is posted at once.
    shell::App::EmitGroup group(app);
    app.emit_all("a", base::Json());
    {
      shell::App::EmitGroup inner(app);  // adds to the outer group
      app.emit_to("overlay", "b", base::Json());
    }
    other.emit_all("x", base::Json());  // another app's emits are not held
    // Another thread's emits are not held either.
    std::thread([&app] { app.emit_all("elsewhere", base::Json()); }).join();
    app.emit_all("c", base::Json());
    EXPECT_EQ(app.run_pending(), 1u);  // only the other thread's
    EXPECT_EQ(seen, (std::vector<std::string>{"elsewhere"}));
  }
  // Three held events arrive as one task, hence a count of 1. "b" sits between "a" and "c" because
  // the inner group handed it over on closing, before "c" was emitted.
  EXPECT_EQ(app.run_pending(), 1u);
  EXPECT_EQ(other.run_pending(), 1u);
  EXPECT_EQ(seen, (std::vector<std::string>{"elsewhere", "a", "b@overlay", "c", "other:x"}));

  // An empty group posts nothing.
  { shell::App::EmitGroup group(app); }
  EXPECT_EQ(app.run_pending(), 0u);
}

TEST(ManagedState, OneInstancePerType) {
  HeadlessShell app;
  struct Counter {
    int n = 0;
  };
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<Counter>(Counter{4})));
  // The second registration leaves the stored instance alone and returns false, so the lookup
  // still finds 4 and not 5.
  EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{5})));
  ASSERT_NE(app.try_state<Counter>(), nullptr);
  EXPECT_EQ(app.try_state<Counter>()->n, 4);
}

TEST(MainLoop, TimersFireInDueOrderAndPostIsThreadSafe) {
  HeadlessShell app;
  std::vector<int> order;
  bool posted_ran_on_main = false;
  auto outcome = run_with(app, [&](shell::App& a, RunEvent& ev) {
    if (ev.kind != RunEventKind::Ready) return;
    EXPECT_TRUE(a.is_main_thread());
    // The later timer is set first, so the order {1, 2} can come only from due times, not from the
    // order of the calls. It also ends the run, which is why it has to be the last to fire.
    a.run_after(std::chrono::milliseconds(20), [&] {
      order.push_back(2);
      a.request_exit(0);
    });
    a.run_after(std::chrono::milliseconds(1), [&] { order.push_back(1); });
    std::thread([&] { a.post([&] { posted_ran_on_main = a.is_main_thread(); }); }).join();
  });
  // The same thread counted as the main thread inside the loop, so the answer depends on the loop
  // running and not just on which thread asks.
  EXPECT_FALSE(app.is_main_thread());
  EXPECT_TRUE(posted_ran_on_main);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(app.set_activation_policy(shell::ActivationPolicy::Accessory)) << "loop has stopped";
}

TEST(Runtime, AsyncAndBlockingPoolsRunWork) {
  HeadlessShell app;
  std::promise<std::string> p;
  // The first task runs on the runtime pool and hands the second to the blocking pool. Neither
  // needs the main loop, which is never started here.
  app.spawn([&] { app.spawn_blocking([&] { p.set_value("done"); }); });
  EXPECT_EQ(p.get_future().get(), "done");
}

}  // namespace
