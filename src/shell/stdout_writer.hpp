#pragma once
// Standard output that never holds a caller up. Whoever reads the other end
// (a terminal, a pipe, a service manager) may stop reading; the program must
// still answer signals and exit. The descriptor is never switched to
// non-blocking mode: the parent's terminal shares it.
//
// A line is written at once only on a pipe or a regular file, when nothing
// waits before it and the output can take it without blocking: there a
// writable pipe takes a short line whole. A terminal that polls writable may
// have room for a few bytes only, and anything else is not known to behave,
// so there every line goes through the writer's own thread.
//
// Lines that must arrive (answers and events of the headless program) wait in
// a queue that the thread writes, in order. A diagnostic line that the output
// cannot take is dropped, and the next diagnostic line that goes out carries
// the number dropped before it as "stdout_dropped".
//
// The lines that wait behind the line being written are bounded in bytes
// (the line being written is going out, whatever its size). Past the bound,
// the oldest queued events that a newer copy replaces are dropped, and the
// next line that goes out carries their number as "stdout_dropped_events".
// Should the other lines alone pass it, the overflow handler runs once (the
// program ends).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace shell {

// How long the exit waits for queued lines while not a byte goes out.
inline constexpr std::chrono::milliseconds kStdoutDrainIdle{1000};

// What the lines that must arrive may take in memory while nobody reads them.
inline constexpr std::size_t kStdoutQueueBound = std::size_t{64} << 20;

class LineWriter {
 public:
  explicit LineWriter(int fd, std::size_t queue_bound = kStdoutQueueBound);
  // Stops the thread once the queue is empty; a line still blocked keeps it
  // (tests drain or close their end first).
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // A line that must arrive (without its newline).
  void write_line(std::string line);
  // A line that must arrive unless a newer line of the same kind makes it
  // redundant (a snapshot event): the first to go when the queue is full.
  void write_replaceable(std::string line);
  // A diagnostic line (a JSON object, without its newline): dropped when the
  // output cannot take it at once.
  void write_droppable(std::string line);
  // Waits until every queued line is out, giving up once not a byte went out
  // for `idle` (a reader that takes a long line slowly is still reading).
  // True when all are out.
  bool drain(std::chrono::milliseconds idle);

  // Diagnostic lines dropped since the last one that went out.
  std::uint64_t dropped() const;
  // Replaceable lines dropped since the last line that went out.
  std::uint64_t dropped_events() const;

  // Runs once, on the thread that queued the line, when the lines that must
  // arrive and wait behind the line being written pass the bound with no
  // replaceable line left to drop. Lines are still queued afterwards.
  void set_overflow_handler(std::function<void()> handler);

  // At most this many diagnostic lines wait behind a blocked line.
  static constexpr std::size_t kMaxQueuedDroppable = 256;

 private:
  enum class Kind : std::uint8_t { Must, Replaceable, Droppable };
  struct Item {
    std::string text;
    Kind kind = Kind::Must;
  };
  bool writable_now() const;
  // Writes the whole text; false when the output is gone (the line is lost).
  // With `counted` (the thread's writes, made without the lock) every part
  // that goes out counts as progress for drain.
  bool write_all(const std::string& text, bool counted);
  // The line with its newline and the drop counts it carries.
  std::string framed(const Item& item);
  void write_kept(std::string line, Kind kind);
  // Queues the item and keeps the bound; true when the handler is due.
  bool enqueue(Item item);
  // The bytes of the lines that must arrive behind the line being written:
  // while the thread holds none, the first queued line is the next it writes.
  std::size_t waiting_bytes() const;
  void run();

  const int fd_;
  // A pipe or a regular file: a short line may be written by the caller.
  const bool direct_;
  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable progress_;
  std::list<Item> queue_;
  // The queued replaceable lines, oldest first.
  std::deque<std::list<Item>::iterator> replaceable_;
  std::size_t queued_bytes_ = 0;  // of the lines that are not diagnostic
  std::size_t queued_droppable_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_events_ = 0;
  std::function<void()> overflow_;
  bool overflowed_ = false;
  std::uint64_t progress_count_ = 0;  // parts written and lines handled, for drain
  bool busy_ = false;                 // the thread holds a line outside the lock
  bool stop_ = false;
  std::thread thread_;
};

// The process's standard output (file descriptor 1).
LineWriter& standard_output();

// Shorthands for standard_output().
void print_stdout_line(const std::string& line);
void print_stdout_replaceable(const std::string& line);
void print_stdout_droppable(const std::string& line);
bool drain_stdout(std::chrono::milliseconds idle = kStdoutDrainIdle);

}  // namespace shell
