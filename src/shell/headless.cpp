/*
 * Runs posted work and timers on the thread that calls run_loop, or the posted work alone in
 * run_pending. Other threads add to the queue and the timer heap under one mutex and wake the loop
 * through a condition variable. Emitted events go to a replaceable sink under a second mutex.
 */
#include "shell/headless.hpp"

namespace shell {

HeadlessShell::HeadlessShell(EventSink sink) : sink_(std::move(sink)) {}

HeadlessShell::~HeadlessShell() { shutdown_runtime(); }

void HeadlessShell::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

bool HeadlessShell::is_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }

void HeadlessShell::run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    timers_.push(Timer{std::chrono::steady_clock::now() + delay, timer_seq_++, std::move(fn)});
  }
  cv_.notify_one();
}

void HeadlessShell::set_event_sink(EventSink sink) {
  std::lock_guard lock(sink_mutex_);
  sink_ = std::move(sink);
}

std::size_t HeadlessShell::run_pending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    // Swapped out, so the work runs unlocked and may post more; what it posts waits for the next
    // call, and timers are left alone.
    batch.swap(queue_);
  }
  auto previous = main_thread_.exchange(std::this_thread::get_id());
  for (auto& fn : batch) fn();
  main_thread_.store(previous);
  return batch.size();
}

void HeadlessShell::run_loop() {
  main_thread_.store(std::this_thread::get_id());
  std::unique_lock lock(mutex_);
  while (!stop_) {
    auto now = std::chrono::steady_clock::now();
    // A due timer goes before queued work, and timers due at the same instant run in the order
    // they were set.
    if (!timers_.empty() && timers_.top().due <= now) {
      auto fn = timers_.top().fn;
      timers_.pop();
      // Unlocked while fn runs, since fn may itself post, set a timer or stop the loop.
      lock.unlock();
      fn();
      lock.lock();
      continue;
    }
    if (!queue_.empty()) {
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
      continue;
    }
    if (timers_.empty()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, timers_.top().due);
    }
  }
  main_thread_.store(std::thread::id{});
}

void HeadlessShell::stop_loop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
}

void HeadlessShell::deliver(const Emitted& e) {
  EventSink sink;
  {
    std::lock_guard lock(sink_mutex_);
    // Copied so that the sink runs unlocked and may replace itself.
    sink = sink_;
  }
  if (!sink) return;
  if (e.payload_json) {
    // Sinks read the payload as a value; this backend is not the hot path.
    Emitted parsed = e;
    parsed.payload = base::Json::parse(*e.payload_json);
    parsed.payload_json = nullptr;
    sink(parsed);
    return;
  }
  sink(e);
}

}  // namespace shell
