#pragma once
// A call on the app's main loop from another thread, with a bound on how long
// it may wait to start (the clipboard's image offer).
#include <chrono>
#include <functional>
#include <optional>

namespace shell {

class App;

// Runs fn on the app's main loop and waits at most `bound` for it to start;
// a call that has not started by then never runs (nullopt). One that started
// is waited for to the end. Never call it on the main thread.
std::optional<bool> run_on_main_within(App& app, std::function<bool()> fn, std::chrono::milliseconds bound);

}  // namespace shell
