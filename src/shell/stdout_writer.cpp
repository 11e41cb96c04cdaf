#include "shell/stdout_writer.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/thread.hpp"

namespace shell {
namespace {

// Written at once only up to this size: a pipe that polls writable takes a
// page without blocking. A terminal gives no such promise: it polls writable
// with room for a few bytes, and the write then waits for the reader.
constexpr std::size_t kDirectLimit = 2048;

// The thread writes a long line in parts of this size, so that a reader that
// takes it slowly is seen to make progress. A part this size goes into a
// pipe whole, as one write.
constexpr std::size_t kWritePart = PIPE_BUF;

bool writes_directly(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode));
}

}  // namespace

LineWriter::LineWriter(int fd, std::size_t queue_bound) : fd_(fd), direct_(writes_directly(fd)), bound_(queue_bound) {}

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

bool LineWriter::write_all(const std::string& text, bool counted) {
  std::size_t done = 0;
  while (done < text.size()) {
    const std::size_t part = counted ? std::min(text.size() - done, kWritePart) : text.size() - done;
    ssize_t n = ::write(fd_, text.data() + done, part);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      if (counted) {
        {
          std::lock_guard lock(mutex_);
          ++progress_count_;
        }
        progress_.notify_all();
      }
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
  const bool droppable = item.kind == Kind::Droppable;
  const bool object = !item.text.empty() && item.text.back() == '}';
  std::string out;
  out.reserve(item.text.size() + 64);
  if (object && ((droppable && dropped_ > 0) || dropped_events_ > 0)) {
    out.append(item.text, 0, item.text.size() - 1);
    const auto member = [&out](const char* name, std::uint64_t n) {
      if (out.back() != '{') out += ',';
      out += name;
      out += std::to_string(n);
    };
    if (droppable && dropped_ > 0) member("\"stdout_dropped\":", dropped_);
    if (dropped_events_ > 0) member("\"stdout_dropped_events\":", dropped_events_);
    dropped_events_ = 0;
    out += '}';
  } else {
    out = item.text;
  }
  if (droppable) dropped_ = 0;
  out.push_back('\n');
  return out;
}

void LineWriter::write_line(std::string line) { write_kept(std::move(line), Kind::Must); }

void LineWriter::write_replaceable(std::string line) { write_kept(std::move(line), Kind::Replaceable); }

void LineWriter::write_kept(std::string line, Kind kind) {
  std::unique_lock lock(mutex_);
  if (direct_ && queue_.empty() && !busy_ && line.size() < kDirectLimit && writable_now()) {
    (void)write_all(framed(Item{std::move(line), kind}), false);
    return;
  }
  if (!enqueue(Item{std::move(line), kind})) return;
  std::function<void()> handler = overflow_;
  lock.unlock();
  if (handler) handler();
}

void LineWriter::write_droppable(std::string line) {
  std::unique_lock lock(mutex_);
  if (direct_ && queue_.empty() && !busy_) {
    if (line.size() < kDirectLimit && writable_now()) {
      (void)write_all(framed(Item{std::move(line), Kind::Droppable}), false);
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
  (void)enqueue(Item{std::move(line), Kind::Droppable});
}

bool LineWriter::enqueue(Item item) {
  const Kind kind = item.kind;
  if (kind != Kind::Droppable) queued_bytes_ += item.text.size();
  queue_.push_back(std::move(item));
  if (kind == Kind::Replaceable) replaceable_.push_back(std::prev(queue_.end()));
  while (waiting_bytes() > bound_ && !replaceable_.empty()) {
    const auto oldest = replaceable_.front();
    replaceable_.pop_front();
    queued_bytes_ -= oldest->text.size();
    queue_.erase(oldest);
    ++dropped_events_;
  }
  if (!thread_.joinable()) thread_ = base::spawn_named("pelorine-stdout", [this] { run(); });
  wake_.notify_one();
  if (waiting_bytes() <= bound_ || overflowed_) return false;
  overflowed_ = true;
  return true;
}

std::size_t LineWriter::waiting_bytes() const {
  if (busy_ || queue_.empty() || queue_.front().kind == Kind::Droppable) return queued_bytes_;
  return queued_bytes_ - queue_.front().text.size();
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
    // The oldest replaceable line, if this is one.
    if (item.kind == Kind::Replaceable) replaceable_.pop_front();
    queue_.pop_front();
    if (item.kind == Kind::Droppable) {
      --queued_droppable_;
    } else {
      queued_bytes_ -= item.text.size();
    }
    busy_ = true;
    if (item.kind == Kind::Droppable && !writable_now()) {
      ++dropped_;
    } else {
      std::string text = framed(item);
      lock.unlock();
      (void)write_all(text, true);
      lock.lock();
    }
    busy_ = false;
    ++progress_count_;
    progress_.notify_all();
  }
}

bool LineWriter::drain(std::chrono::milliseconds idle) {
  std::unique_lock lock(mutex_);
  const auto done = [this] { return queue_.empty() && !busy_; };
  while (!done()) {
    const std::uint64_t before = progress_count_;
    if (!progress_.wait_for(lock, idle, [&] { return done() || progress_count_ != before; })) return false;
  }
  return true;
}

std::uint64_t LineWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::uint64_t LineWriter::dropped_events() const {
  std::lock_guard lock(mutex_);
  return dropped_events_;
}

void LineWriter::set_overflow_handler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  overflow_ = std::move(handler);
}

}  // namespace shell

auto shell::standard_output() -> LineWriter& {
  // Never destroyed: lines may still be written while the process ends.
  static LineWriter* writer = new LineWriter(STDOUT_FILENO);
  return *writer;
}

void shell::print_stdout_line(const std::string& line) { standard_output().write_line(line); }
void shell::print_stdout_replaceable(const std::string& line) { standard_output().write_replaceable(line); }
void shell::print_stdout_droppable(const std::string& line) { standard_output().write_droppable(line); }
bool shell::drain_stdout(std::chrono::milliseconds idle) { return standard_output().drain(idle); }
