// Standard output whose reader stopped reading: callers never wait, lines
// that must arrive keep their order, diagnostic lines are dropped and counted.
#include "shell/stdout_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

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
  std::string read_now() {
    char buf[4096];
    ssize_t n;
    std::string out;
    while ((n = ::read(read_, buf, sizeof buf)) > 0) {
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
      // 100-byte answers: the eleventh passes the bound.
      std::string line = answer_line(i);
      line.insert(line.size() - 1, ",\"pad\":\"" + std::string(100 - line.size() - 9, 'a') + "\"");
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
