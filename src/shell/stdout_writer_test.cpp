// Standard output whose reader stopped reading: callers never wait, lines
// that must arrive keep their order, diagnostic lines are dropped and counted.
#include "shell/stdout_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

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
