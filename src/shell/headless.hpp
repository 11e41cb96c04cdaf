#pragma once
// The shell without windows: same state, loop, commands, events and exit path.
// Used by the tests and by `pelorine-desktop --headless`.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "shell/app.hpp"

namespace shell {

class HeadlessShell : public App {
 public:
  using EventSink = std::function<void(const Emitted&)>;
  explicit HeadlessShell(EventSink sink = {});
  ~HeadlessShell() override;

  void post(std::function<void()> fn) override;
  bool is_main_thread() const override;
  void run_after(std::chrono::milliseconds delay, std::function<void()> fn) override;

  void set_event_sink(EventSink sink);

  // Runs the work posted so far on the calling thread, as the main loop
  // would (for tests that do not run the loop). Returns how many ran.
  std::size_t run_pending();

 protected:
  void run_loop() override;
  void stop_loop() override;
  void deliver(const Emitted& e) override;

 private:
  struct Timer {
    std::chrono::steady_clock::time_point due;
    std::uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Timer& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  std::uint64_t timer_seq_ = 0;
  bool stop_ = false;
  std::atomic<std::thread::id> main_thread_{};
  std::mutex sink_mutex_;
  EventSink sink_;
};

}  // namespace shell
