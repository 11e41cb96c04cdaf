#include "shell/stdout_writer.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/thread.hpp"

namespace shell {
namespace {

// Written at once only up to this size: a pipe that polls writable takes a
// page without blocking, and a terminal at least this much.
constexpr std::size_t kDirectLimit = 2048;

}  // namespace

LineWriter::LineWriter(int fd) : fd_(fd) {}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool LineWriter::writable_now() const {
  pollfd p{fd_, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // A reader that went away shows as an error: nothing more goes out at once.
  return n == 1 && p.revents == POLLOUT;
}

bool LineWriter::write_all(const std::string& text) const {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone else made the shared description non-blocking: wait for room.
      pollfd p{fd_, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
    } else {
      return false;
    }
  }
  return true;
}

std::string LineWriter::framed(const Item& item) {
  std::string out;
  out.reserve(item.text.size() + 32);
  if (item.droppable && dropped_ > 0 && !item.text.empty() && item.text.back() == '}') {
    out.append(item.text, 0, item.text.size() - 1);
    out += ",\"stdout_dropped\":";
    out += std::to_string(dropped_);
    out += '}';
  } else {
    out = item.text;
  }
  if (item.droppable) dropped_ = 0;
  out.push_back('\n');
  return out;
}

void LineWriter::write_line(std::string line) {
  std::unique_lock lock(mutex_);
  if (queue_.empty() && !busy_ && line.size() < kDirectLimit && writable_now()) {
    (void)write_all(framed(Item{std::move(line), false}));
    return;
  }
  enqueue(Item{std::move(line), false});
}

void LineWriter::write_droppable(std::string line) {
  std::unique_lock lock(mutex_);
  if (queue_.empty() && !busy_) {
    if (line.size() < kDirectLimit && writable_now()) {
      (void)write_all(framed(Item{std::move(line), true}));
    } else {
      ++dropped_;
    }
    return;
  }
  if (queued_droppable_ >= kMaxQueuedDroppable) {
    ++dropped_;
    return;
  }
  ++queued_droppable_;
  enqueue(Item{std::move(line), true});
}

void LineWriter::enqueue(Item item) {
  queue_.push_back(std::move(item));
  if (!thread_.joinable()) thread_ = base::spawn_named("pelorine-stdout", [this] { run(); });
  wake_.notify_one();
}

void LineWriter::run() {
  // Signals belong to the threads that route them; a reader that went away
  // answers EPIPE here instead of a SIGPIPE.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    if (item.droppable) --queued_droppable_;
    busy_ = true;
    if (item.droppable && !writable_now()) {
      ++dropped_;
    } else {
      std::string text = framed(item);
      lock.unlock();
      (void)write_all(text);
      lock.lock();
    }
    busy_ = false;
    ++written_;
    progress_.notify_all();
  }
}

bool LineWriter::drain(std::chrono::milliseconds idle) {
  std::unique_lock lock(mutex_);
  const auto done = [this] { return queue_.empty() && !busy_; };
  while (!done()) {
    const std::uint64_t before = written_;
    if (!progress_.wait_for(lock, idle, [&] { return done() || written_ != before; })) return false;
  }
  return true;
}

std::uint64_t LineWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace shell

auto shell::standard_output() -> LineWriter& {
  // Never destroyed: lines may still be written while the process ends.
  static LineWriter* writer = new LineWriter(STDOUT_FILENO);
  return *writer;
}

void shell::print_stdout_line(const std::string& line) { standard_output().write_line(line); }
void shell::print_stdout_droppable(const std::string& line) { standard_output().write_droppable(line); }
bool shell::drain_stdout(std::chrono::milliseconds idle) { return standard_output().drain(idle); }
