#pragma once
// Standard output that never holds a caller up. Whoever reads the other end
// (a terminal, a pipe, a service manager) may stop reading; the program must
// still answer signals and exit. The descriptor is never switched to
// non-blocking mode: the parent's terminal shares it.
//
// A line is written at once when nothing waits before it and the output can
// take it without blocking. Otherwise a line that must arrive (answers and
// events of the headless program) waits in a queue that one thread of its own
// writes, in order; a diagnostic line that the output cannot take is dropped,
// and the next diagnostic line that goes out carries the number dropped
// before it as "stdout_dropped".
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace shell {

// How long the exit waits for queued lines while none goes out.
inline constexpr std::chrono::milliseconds kStdoutDrainIdle{1000};

class LineWriter {
 public:
  explicit LineWriter(int fd);
  // Stops the thread once the queue is empty; a line still blocked keeps it
  // (tests drain or close their end first).
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // A line that must arrive (without its newline).
  void write_line(std::string line);
  // A diagnostic line (a JSON object, without its newline): dropped when the
  // output cannot take it at once.
  void write_droppable(std::string line);
  // Waits until every queued line is out, giving up once none went out for
  // `idle`. True when all are out.
  bool drain(std::chrono::milliseconds idle);

  // Diagnostic lines dropped since the last one that went out.
  std::uint64_t dropped() const;

  // At most this many diagnostic lines wait behind a blocked line.
  static constexpr std::size_t kMaxQueuedDroppable = 256;

 private:
  struct Item {
    std::string text;
    bool droppable = false;
  };
  bool writable_now() const;
  // Writes the whole text; false when the output is gone (the line is lost).
  bool write_all(const std::string& text) const;
  // The line with its newline and, for a diagnostic line, the drop count.
  std::string framed(const Item& item);
  void enqueue(Item item);
  void run();

  const int fd_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable progress_;
  std::deque<Item> queue_;
  std::size_t queued_droppable_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t written_ = 0;  // lines handled by the thread, for drain
  bool busy_ = false;          // the thread holds a line outside the lock
  bool stop_ = false;
  std::thread thread_;
};

// The process's standard output (file descriptor 1).
LineWriter& standard_output();

// Shorthands for standard_output().
void print_stdout_line(const std::string& line);
void print_stdout_droppable(const std::string& line);
bool drain_stdout(std::chrono::milliseconds idle = kStdoutDrainIdle);

}  // namespace shell
