// End-to-end: the real desktop program under Xvfb (started by CTest through
// xvfb-run and dbus-run-session), with picom compositing. The testbed binary
// loads the test page in the capsule and overlay windows; the page reports
// each step through a test-only command, printed as a JSON line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/json.hpp"

// Xlib's macros clash with GoogleTest's names: include it last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using shell::Json;

// A child process with its standard input and output on pipes; output lines
// are collected by a reader thread.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        pending.append(buf, size_t(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          std::lock_guard lock(m_);
          lines_.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
      close(fd);
      std::lock_guard lock(m_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
    if (reader_.joinable()) reader_.join();
  }
  pid_t pid() const { return pid_; }

  void write_line(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(write(stdin_, l.data(), l.size()), ssize_t(l.size()));
  }

  // Waits until some JSON output line (from the start) satisfies pred.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& pred, std::chrono::seconds timeout) {
    std::unique_lock lock(m_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (size_t i = 0; i < lines_.size(); ++i) {
        const std::string& text = lines_[i];
        if (text.empty() || text[0] != '{') continue;
        auto j = shell::parse_json(text);
        if (j && pred(*j)) return j;
      }
      if (eof_) return std::nullopt;
      size_t seen = lines_.size();
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && seen == lines_.size()) return std::nullopt;
    }
  }

  std::string output() {
    std::lock_guard lock(m_);
    std::string all;
    for (auto& l : lines_) all += l + "\n";
    return all;
  }

  // Exit status, or nullopt when the process did not end in time.
  std::optional<int> wait_exit(std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool eof_ = false;
};

struct Rgb {
  int r, g, b;
};

// One XGetImage of the root window: the composited picture, transparency
// included (xwd re-reads 32-bit windows on their own and loses it).
class Screenshot {
 public:
  explicit Screenshot(Display* d) {
    Window root = DefaultRootWindow(d);
    XWindowAttributes attrs;
    XGetWindowAttributes(d, root, &attrs);
    width = attrs.width;
    height = attrs.height;
    XImage* img = XGetImage(d, root, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (img == nullptr) return;
    pixels.resize(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        unsigned long p = XGetPixel(img, x, y);
        pixels[size_t(y) * size_t(width) + size_t(x)] = Rgb{int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)};
      }
    }
    XDestroyImage(img);
  }
  Rgb at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  size_t count_near(Rgb c, int tolerance = 12) const {
    size_t n = 0;
    for (const auto& p : pixels) {
      if (std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance && std::abs(p.b - c.b) <= tolerance) ++n;
    }
    return n;
  }
  void save_ppm(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (const auto& p : pixels) {
      const char rgb[3] = {char(p.r), char(p.g), char(p.b)};
      out.write(rgb, 3);
    }
  }
  int width = 0, height = 0;
  std::vector<Rgb> pixels;
};

constexpr Rgb kCapsuleColor{42, 157, 143};
constexpr Rgb kOverlayColor{231, 111, 81};

bool compositor_running(Display* d) {
  Atom cm = XInternAtom(d, "_NET_WM_CM_S0", False);
  return XGetSelectionOwner(d, cm) != None;
}

template <class F>
bool poll_until(F pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

class DesktopEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Windows of other processes come and go while the tree is walked.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "no X display (run under xvfb-run)";
    // Private data and log directories for the program under test.
    home_ = std::filesystem::temp_directory_path() / ("pelorine-e2e-" + std::to_string(getpid()));
    std::filesystem::create_directories(home_);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
    setenv("HOME", home_.c_str(), 1);
    if (!compositor_running(display_)) {
      picom_ = std::make_unique<Child>(std::vector<std::string>{"picom", "--backend", "xrender", "--no-vsync"});
      ASSERT_TRUE(poll_until([&] { return compositor_running(display_); }, 10s)) << "picom did not start";
    }
  }
  void TearDown() override {
    picom_.reset();
    if (display_ != nullptr) XCloseDisplay(display_);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  Display* display_ = nullptr;
  std::filesystem::path home_;
  std::unique_ptr<Child> picom_;
};

bool is_report(const Json& j, const std::string& label, const std::string& step) {
  return j.contains("report") && j["report"].value("label", "") == label && j["report"].value("step", "") == step;
}

void expect_reports(Child& app, const std::string& label, std::initializer_list<const char*> steps) {
  for (const char* step : steps) {
    auto line = app.wait_for([&](const Json& j) { return is_report(j, label, step); }, 60s);
    ASSERT_TRUE(line.has_value()) << label << " never reported " << step << "\n" << app.output();
    EXPECT_TRUE((*line)["report"]["ok"].get<bool>()) << label << " " << step << ": " << shell::to_line(*line);
  }
}

TEST_F(DesktopEndToEnd, TwoWindowsBridgeEventsScreenshotAndExit) {
  Child app({PELORINE_TESTBED_BIN});
  ASSERT_GT(app.pid(), 0);

  // Commands, errors as-is, events, unlisten, targeted emit between windows,
  // and the page security the overlay checks.
  expect_reports(app, "capsule",
                 {"label", "frozen", "version", "not-found", "bad-args", "error-object", "dropped", "depth-128",
                  "depth-129", "depth-200000", "ping", "unlisten", "ready"});
  expect_reports(app, "overlay", {"label", "field-state", "new-window", "csp-fetch", "data-image", "navigation", "ready"});

  // Both windows are on screen, drawn by their pages; the overlay's page
  // background is clear (not the web view's default white).
  std::unique_ptr<Screenshot> shot;
  ASSERT_TRUE(poll_until(
      [&] {
        shot = std::make_unique<Screenshot>(display_);
        return shot->count_near(kCapsuleColor) > 20000 && shot->count_near(kOverlayColor) > 20000;
      },
      10s))
      << "capsule pixels " << shot->count_near(kCapsuleColor) << ", overlay pixels " << shot->count_near(kOverlayColor);
  auto saved = std::filesystem::current_path() / "gtk_e2e_screenshot.ppm";
  shot->save_ppm(saved);
  EXPECT_GT(std::filesystem::file_size(saved), 1000u);
  // The overlay sits centred above the capsule at the work area's bottom
  // right: its top-left corner area is outside the drawn circle.
  const int overlay_x = 1280 - 32 - 360 + 20, overlay_y = 800 - 32 - 120 - 264;
  Rgb corner = shot->at(overlay_x + 4, overlay_y + 4);
  EXPECT_FALSE(corner.r > 240 && corner.g > 240 && corner.b > 240) << "overlay background is not transparent";

  // The overlay closes itself while a command of its own is in flight; the
  // late answer must not hurt, and the capsule keeps working.
  app.write_line(R"({"to":"overlay","event":"pelorine-test-close","payload":null})");
  ASSERT_TRUE(app.wait_for([](const Json& j) { return j.value("slow", "") == "answered"; }, 20s)) << app.output();
  EXPECT_TRUE(poll_until([&] { return Screenshot(display_).count_near(kOverlayColor) < 100; }, 10s))
      << "overlay still on screen";
  app.write_line(R"({"to":"capsule","event":"pelorine-test-again","payload":null})");
  expect_reports(app, "capsule", {"alive"});

  // SIGTERM while a command is in flight ends the program through the exit
  // path with status 0.
  app.write_line(R"({"to":"capsule","event":"pelorine-test-slow-exit","payload":null})");
  ASSERT_TRUE(app.wait_for([](const Json& j) { return j.value("slow", "") == "started" && j.value("label", "") == "capsule"; },
                           20s));
  kill(app.pid(), SIGTERM);
  auto status = app.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "program did not exit";
  EXPECT_EQ(*status, 0);
}

std::vector<std::string> window_titles(Display* d) {
  std::vector<std::string> titles;
  std::function<void(Window)> walk = [&](Window w) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name != nullptr) {
      titles.emplace_back(name);
      XFree(name);
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n; ++i) walk(children[i]);
      if (children != nullptr) XFree(children);
    }
  };
  walk(DefaultRootWindow(d));
  return titles;
}

TEST_F(DesktopEndToEnd, ProductProgramOpensItsWindowsAndExitsOnSigterm) {
  Child app({PELORINE_DESKTOP_BIN});
  ASSERT_GT(app.pid(), 0);
  auto has = [&](const std::string& title) {
    auto t = window_titles(display_);
    return std::find(t.begin(), t.end(), title) != t.end();
  };
  ASSERT_TRUE(poll_until([&] { return has("PELORINE") && has("PELORINE Field"); }, 30s)) << app.output();
  kill(app.pid(), SIGTERM);
  auto status = app.wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

}  // namespace
