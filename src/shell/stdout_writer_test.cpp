// Standard output whose reader stopped reading: callers never wait, lines
// that must arrive keep their order, diagnostic lines are dropped and counted.
#include "shell/stdout_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/time_scale.hpp"

namespace {

using namespace std::chrono_literals;
using shell::LineWriter;
using testing_support::eventually;
using testing_support::scaled;

// A small pipe (four pages: it polls writable while a page is free): the
// writer gets the write end, the test reads the other.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_ = fds[0];
    write_ = fds[1];
    (void)::fcntl(read_, F_SETPIPE_SZ, 4 * 4096);
    ::fcntl(read_, F_SETFL, ::fcntl(read_, F_GETFL) | O_NONBLOCK);
  }
  ~Pipe() {
    ::close(read_);
    ::close(write_);
  }
  int write_end() const { return write_; }

  // Writes filler until the pipe takes no more; the write end stays blocking
  // for the writer under test.
  void fill() {
    const int flags = ::fcntl(write_, F_GETFL);
    ::fcntl(write_, F_SETFL, flags | O_NONBLOCK);
    const std::string block(512, '#');
    while (::write(write_, block.data(), block.size()) > 0) {
    }
    ::fcntl(write_, F_SETFL, flags);
  }
  // What is readable now, filler removed.
  std::string read_now() { return read_up_to(SIZE_MAX); }
  // At most `limit` bytes of what is readable now, filler removed.
  std::string read_up_to(std::size_t limit) {
    char buf[4096];
    ssize_t n;
    std::string out;
    while (limit > 0 && (n = ::read(read_, buf, std::min(sizeof buf, limit))) > 0) {
      limit -= static_cast<std::size_t>(n);
      for (char c : std::string_view(buf, static_cast<std::size_t>(n))) {
        if (c != '#') out.push_back(c);
      }
    }
    return out;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// A pseudo-terminal whose other side nobody reads, as a terminal emulator
// that hangs or an SSH session whose network stalls.
class Pty {
 public:
  Pty() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  }
  ~Pty() {
    hang_up();
    ::close(slave_);
  }
  int terminal() const { return slave_; }
  // Closes the reader's side: a write that waits there ends with an error.
  void hang_up() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// Runs `fn` on a thread of its own: true when it returned within the bound.
bool returns_promptly(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  return future.wait_for(scaled(5s)) == std::future_status::ready;
}

TEST(LineWriter, DiagnosticLinesTheOutputCannotTakeAreDroppedAndCountedInTheNextOne) {
  Pipe pipe;
  LineWriter writer(pipe.write_end());
  writer.write_droppable(R"({"event":"first"})");
  EXPECT_EQ(pipe.read_now(), "{\"event\":\"first\"}\n") << "written at once while the output takes it";

  pipe.fill();
  ASSERT_TRUE(returns_promptly([&] {
    for (int i = 0; i < 3; ++i) writer.write_droppable(R"({"event":"lost"})");
  })) << "a diagnostic line waited for the reader";
  EXPECT_EQ(writer.dropped(), 3u);

  (void)pipe.read_now();
  writer.write_droppable(R"({"event":"after","code":"x"})");
  writer.write_droppable(R"({"event":"next"})");
  EXPECT_EQ(pipe.read_now(), "{\"event\":\"after\",\"code\":\"x\",\"stdout_dropped\":3}\n{\"event\":\"next\"}\n");
  EXPECT_EQ(writer.dropped(), 0u);
}

TEST(LineWriter, LinesThatMustArriveWaitInOrderAndNoCallerWaitsWithThem) {
  Pipe pipe;
  LineWriter writer(pipe.write_end());
  pipe.fill();
  std::string expected;
  ASSERT_TRUE(returns_promptly([&] {
    for (int i = 0; i < 200; ++i) {
      writer.write_line("answer " + std::to_string(i));
      expected += "answer " + std::to_string(i) + "\n";
    }
    // Diagnostic lines behind a blocked line queue up to a bound; the rest
    // are dropped at once.
    for (std::size_t i = 0; i < LineWriter::kMaxQueuedDroppable + 44; ++i) writer.write_droppable(R"({"event":"d"})");
  })) << "a caller waited for the reader";
  EXPECT_GE(writer.dropped(), 44u);

  std::string out;
  ASSERT_TRUE(eventually([&] {
    out += pipe.read_now();
    return out.find("answer 199\n") != std::string::npos && writer.drain(0ms);
  }));
  // Diagnostic lines that found room in between are removed: the answers
  // remain, whole and in order.
  std::string answers;
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = out.substr(at, nl - at + 1);
    if (line.starts_with("answer ")) answers += line;
  }
  EXPECT_EQ(answers, expected);
}

// On a terminal that polls writable a line may still find room for a few
// bytes only: the caller never writes there itself.
TEST(LineWriter, ATerminalNobodyReadsNeverHoldsTheCaller) {
  Pty pty;
  LineWriter writer(pty.terminal());
  // Lines of the size of a timer snapshot and of a log line, far more than
  // the terminal holds.
  const std::string answer = "{\"answer\":1,\"value\":\"" + std::string(150, 'a') + "\"}";
  auto done = std::make_shared<std::promise<void>>();
  auto returned = done->get_future();
  std::thread([&writer, &answer, done] {
    for (int i = 0; i < 2000; ++i) {
      writer.write_line(answer);
      writer.write_droppable(R"({"event":"window_pair_shown"})");
    }
    done->set_value();
  }).detach();
  const bool prompt = returned.wait_for(scaled(5s)) == std::future_status::ready;
  EXPECT_TRUE(prompt) << "a caller waited for the terminal's reader";
  // The writer's own thread (or, failing this test, the caller) waits in a
  // write: the reader's side going lets it end.
  pty.hang_up();
  returned.wait();
  EXPECT_TRUE(writer.drain(scaled(5s)));
}

// Lines: the snapshot event of a given number and an answer, each a JSON
// object.
std::string snapshot_line(int n) {
  std::string line = R"({"emit":"timer-snapshot","to":null,"payload":{"n":)" + std::to_string(n) + ",\"pad\":\"";
  line += std::string(100 - line.size() - 3, 'p');
  return line + "\"}}";
}
std::string answer_line(int n) { return R"({"answer":)" + std::to_string(n) + "}"; }

// An answer padded to exactly 100 bytes, so a bound counts them by tens.
std::string answer_of_100_bytes(int n) {
  std::string line = answer_line(n);
  line.insert(line.size() - 1, ",\"pad\":\"" + std::string(100 - line.size() - 9, 'a') + "\"");
  return line;
}

// Every complete line of `out`.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at));
  return lines;
}

// The line without the count of dropped events it may carry.
std::string without_count(std::string line) {
  const auto at = line.find(R"(,"stdout_dropped_events":)");
  if (at != std::string::npos) line.erase(at, line.find_first_of(",}", at + 1) - at);
  return line;
}

std::string read_everything(Pipe& pipe, LineWriter& writer) {
  std::string out;
  EXPECT_TRUE(eventually([&] {
    out += pipe.read_now();
    return writer.drain(0ms);
  }));
  return out + pipe.read_now();
}

// A reader that stopped: what waits for it is bounded. Snapshot events go
// first, oldest first, and the next line out says how many went; answers
// are never dropped, and answers alone past the bound call the handler once.
TEST(LineWriter, QueuedLinesAreBoundedBySnapshotsFirstThenTheHandler) {
  {
    SCOPED_TRACE("snapshots make room");
    Pipe pipe;
    LineWriter writer(pipe.write_end(), 1050);
    int overflows = 0;
    writer.set_overflow_handler([&] { ++overflows; });
    pipe.fill();
    // What the writer's thread then blocks on; not an object, so it takes
    // no count.
    writer.write_line("blocker");
    for (int i = 0; i < 100; ++i) {
      writer.write_replaceable(snapshot_line(i));
      if (i % 10 == 0) writer.write_line(answer_line(i));
    }
    EXPECT_EQ(overflows, 0);
    EXPECT_GE(writer.dropped_events(), 80u);

    const auto lines = lines_of(read_everything(pipe, writer));
    std::vector<std::string> answers;
    std::vector<int> kept;
    std::uint64_t reported = 0;
    for (const auto& line : lines) {
      if (const auto at = line.find(R"(,"stdout_dropped_events":)"); at != std::string::npos) {
        EXPECT_EQ(reported, 0u) << "one count, on the first line after the drops: " << line;
        reported = std::stoull(line.substr(at + 25));
      }
      if (line.starts_with(R"({"answer":)")) answers.push_back(without_count(line));
      if (line.starts_with(R"({"emit":)")) kept.push_back(std::stoi(line.substr(line.find(R"("n":)") + 4)));
    }
    std::vector<std::string> expected_answers;
    for (int i = 0; i < 100; i += 10) expected_answers.push_back(answer_line(i));
    EXPECT_EQ(answers, expected_answers);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), 99) << "the newest snapshot is kept";
    for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i], kept[i - 1] + 1) << "the oldest go first";
    EXPECT_EQ(reported + kept.size(), 100u);
    EXPECT_EQ(writer.dropped_events(), 0u);
  }
  {
    SCOPED_TRACE("answers alone pass the bound");
    Pipe pipe;
    LineWriter writer(pipe.write_end(), 1050);
    int overflows = 0, answers_when_called = -1, answers_written = 0;
    writer.set_overflow_handler([&] {
      ++overflows;
      answers_when_called = answers_written;
    });
    pipe.fill();
    writer.write_line("blocker");
    writer.write_replaceable(snapshot_line(0));
    std::string expected;
    for (int i = 0; i < 20; ++i) {
      // The eleventh passes the bound.
      const std::string line = answer_of_100_bytes(i);
      ASSERT_EQ(line.size(), 100u);
      ++answers_written;
      writer.write_line(line);
      expected += line + "\n";
    }
    EXPECT_EQ(overflows, 1);
    EXPECT_EQ(answers_when_called, 11);
    EXPECT_EQ(writer.dropped_events(), 1u) << "the snapshot went first";
    // Nothing already queued is lost: the program's own exit writes them.
    std::string out = read_everything(pipe, writer);
    std::string answers;
    for (const auto& line : lines_of(out)) {
      if (line.starts_with(R"({"answer":)")) answers += without_count(line) + "\n";
    }
    EXPECT_EQ(answers, expected);
  }
}

// The bound is on what waits behind the line being written: a line larger
// than the bound goes out to a reader that reads, and behind a line still
// being written the bound holds as before.
TEST(LineWriter, TheBoundCountsWhatWaitsBehindTheLineBeingWritten) {
  const std::string large(5000, 'L');
  {
    SCOPED_TRACE("a line larger than the bound, read as it goes out");
    Pipe pipe;
    LineWriter writer(pipe.write_end(), 1050);
    int overflows = 0;
    writer.set_overflow_handler([&] { ++overflows; });
    std::string out;
    std::thread reader([&] {
      (void)eventually([&] {
        out += pipe.read_now();
        return out.size() >= large.size() + 1;
      });
    });
    writer.write_line(large);
    reader.join();
    EXPECT_EQ(overflows, 0);
    EXPECT_EQ(out, large + "\n");
  }
  {
    SCOPED_TRACE("lines behind a large line that does not go out");
    Pipe pipe;
    LineWriter writer(pipe.write_end(), 1050);
    int overflows = 0, answers_when_called = -1, answers_written = 0;
    writer.set_overflow_handler([&] {
      ++overflows;
      answers_when_called = answers_written;
    });
    pipe.fill();
    writer.write_line(large);
    std::string expected = large + "\n";
    for (int i = 0; i < 12; ++i) {
      // The eleventh behind the large line passes the bound.
      const std::string line = answer_of_100_bytes(i);
      ++answers_written;
      writer.write_line(line);
      expected += line + "\n";
    }
    EXPECT_EQ(overflows, 1);
    EXPECT_EQ(answers_when_called, 11);
    EXPECT_EQ(read_everything(pipe, writer), expected);
  }
}

// At exit a reader that takes a long line slowly, part after part, is
// reading: the drain waits while bytes go out, so each line arrives whole,
// though each takes the reader longer than the drain's idle bound.
TEST(LineWriter, DrainWaitsForAReaderThatTakesLongLinesSlowly) {
  const auto idle = scaled(250ms);
  Pipe pipe;
  LineWriter writer(pipe.write_end());
  pipe.fill();
  const std::string first(32 * 4096, 'a'), second(32 * 4096, 'b');
  writer.write_line(first);
  writer.write_line(second);
  const std::string expected = first + "\n" + second + "\n";
  std::string out;
  std::atomic<bool> stop{false};
  // A page every sixteenth of the idle bound: each line takes about twice
  // the bound to go out.
  std::thread reader([&] {
    while (!stop && out.size() < expected.size()) {
      out += pipe.read_up_to(4096);
      std::this_thread::sleep_for(idle / 16);
    }
  });
  const bool drained = writer.drain(idle);
  stop = true;
  reader.join();
  EXPECT_TRUE(drained);
  // Whatever is left is read, so a writer that gave up still ends.
  out += read_everything(pipe, writer);
  EXPECT_EQ(out, expected);
}

TEST(LineWriter, DrainGivesUpWhileNothingGoesOutAndSucceedsOnceItDoes) {
  Pipe pipe;
  LineWriter writer(pipe.write_end());
  EXPECT_TRUE(writer.drain(0ms)) << "nothing queued";
  pipe.fill();
  writer.write_line("stuck");
  EXPECT_FALSE(writer.drain(50ms));
  std::string out;
  ASSERT_TRUE(eventually([&] {
    out += pipe.read_now();
    return writer.drain(1ms);
  }));
  out += pipe.read_now();
  EXPECT_EQ(out, "stuck\n");
}

}  // namespace
