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

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <png.h>

#include "base/json.hpp"
#include "support/fake_status_watcher.hpp"
#include "support/time_scale.hpp"
#include "support/web_processes.hpp"

// Xlib's macros clash with GoogleTest's names: include it last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using base::Json;
using testing_support::FakeWatcher;

// A child process with its standard input and output on pipes; output lines
// are collected by a reader thread. `env` entries ("NAME=value") replace or
// add to this process's environment for the child.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const auto name = entry.substr(0, entry.find('=') + 1);
      if (std::none_of(env.begin(), env.end(), [&](const std::string& o) { return o.starts_with(name); })) {
        envp.push_back(*e);
      }
    }
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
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

  void close_input() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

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
        auto j = base::parse_json(text);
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
    if (img == nullptr) {
      // No picture this time (the screen changed under the request): an empty one.
      width = height = 0;
      return;
    }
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
    EXPECT_TRUE((*line)["report"]["ok"].get<bool>()) << label << " " << step << ": " << base::to_line(*line);
  }
}

TEST_F(DesktopEndToEnd, TwoWindowsBridgeEventsScreenshotAndExit) {
  Child app({PELORINE_TESTBED_BIN});
  ASSERT_GT(app.pid(), 0);

  // Commands, errors as-is, events, unlisten, targeted emit between windows,
  // and the page security the overlay checks.
  expect_reports(app, "capsule",
                 {"label", "frozen", "version", "not-found", "bad-args", "error-object", "dropped", "depth-128",
                  "depth-129", "depth-200000", "ping", "unlisten", "batch", "ready"});
  expect_reports(app, "overlay",
                 {"label", "field-state", "new-window", "csp-fetch", "data-image", "navigation", "ready"});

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

  // The product's rain loop (3,132,124 samples at 44.1 kHz) decodes in the web
  // view, which the ambient sound relies on.
  app.write_line(R"({"to":"capsule","event":"pelorine-test-decode","payload":null})");
  auto decoded = app.wait_for([](const Json& j) { return is_report(j, "capsule", "decode"); }, 60s);
  ASSERT_TRUE(decoded.has_value()) << app.output();
  ASSERT_TRUE((*decoded)["report"]["ok"].get<bool>()) << base::to_line(*decoded);
  const Json& audio = (*decoded)["report"]["detail"];
  EXPECT_NEAR(audio["duration"].get<double>(), 71.0, 0.15) << base::to_line(*decoded);
  EXPECT_EQ(audio["channels"], 2);
  std::cout << "level hold path: " << (audio["hold"] == true ? "cancelAndHoldAtTime" : "cancel and set") << std::endl;

  // SIGTERM while a command is in flight ends the program through the exit
  // path with status 0.
  app.write_line(R"({"to":"capsule","event":"pelorine-test-slow-exit","payload":null})");
  ASSERT_TRUE(app.wait_for(
      [](const Json& j) { return j.value("slow", "") == "started" && j.value("label", "") == "capsule"; }, 20s));
  kill(app.pid(), SIGTERM);
  auto status = app.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "program did not exit";
  EXPECT_EQ(*status, 0);
}

// A script's value in a window's page, or nullopt on an error or no answer.
std::optional<Json> eval_in(Child& app, const std::string& label, const std::string& script) {
  static int next_id = 0;
  const int id = ++next_id;
  app.write_line(base::to_line(Json{{"eval", id}, {"to", label}, {"script", script}}));
  auto reply = app.wait_for([&](const Json& j) { return j.contains("eval") && j["eval"] == id; }, 20s);
  if (!reply || reply->contains("error")) return std::nullopt;
  return (*reply)["value"];
}

// Every worker cycle reaches every page with both of its events, whether or
// not anything changed: each page relies on the cadence, and the native side
// leaves change detection to the pages. A page logs what it receives; every
// emitted snapshot raises the revision by one, so a dropped snapshot shows as
// a gap, and a dropped presence state as two snapshots in a row.
TEST_F(DesktopEndToEnd, EveryPageGetsTheSnapshotAndThePresenceStateAtEveryWorkerCycle) {
  Child app({PELORINE_TESTBED_BIN});
  ASSERT_GT(app.pid(), 0);
  const std::vector<std::string> pages = {"capsule", "overlay"};
  for (const auto& label : pages) expect_reports(app, label, {"ready"});
  const std::string record = R"((() => {
    const log = [];
    window.__workerLog = log;
    window.pelorineBridge.listen('timer-snapshot', (s) => log.push(s.revision));
    window.pelorineBridge.listen('pelorine-presence-state', () => log.push('presence'));
    return true;
  })())";
  for (const auto& label : pages) ASSERT_EQ(eval_in(app, label, record), Json(true)) << label;

  // Twenty cycles of 250 ms: a page left without deliveries misses the bound.
  constexpr int kCycles = 20;
  const auto cycles_seen = [&](const std::string& label) {
    auto n = eval_in(app, label, "window.__workerLog.filter((e) => e !== 'presence').length");
    return n && n->is_number() ? n->get<int>() : 0;
  };
  const auto bound = testing_support::scaled(std::chrono::milliseconds(kCycles * 250 * 3));
  ASSERT_TRUE(poll_until([&] { return cycles_seen("capsule") > kCycles && cycles_seen("overlay") > kCycles; }, bound))
      << "snapshots after " << bound.count() << " ms: capsule " << cycles_seen("capsule") << ", overlay "
      << cycles_seen("overlay");

  for (const auto& label : pages) {
    SCOPED_TRACE(label);
    auto log = eval_in(app, label, "window.__workerLog");
    ASSERT_TRUE(log && log->is_array());
    // A cycle's two events arrive in one call, so the log starts and ends on
    // a cycle boundary; a leading presence state is the tail of a cycle
    // whose snapshot came before the listener.
    std::size_t i = (*log)[0] == Json("presence") ? 1 : 0;
    std::optional<std::int64_t> last;
    int cycles = 0;
    for (; i < log->size(); i += 2, ++cycles) {
      const Json& snapshot = (*log)[i];
      ASSERT_TRUE(snapshot.is_number()) << "event " << i << " of " << base::to_line(*log);
      if (last) {
        ASSERT_EQ(snapshot.get<std::int64_t>(), *last + 1) << "a snapshot missing: " << base::to_line(*log);
      }
      last = snapshot.get<std::int64_t>();
      ASSERT_LT(i + 1, log->size()) << "the last cycle without its presence state";
      ASSERT_EQ((*log)[i + 1], Json("presence")) << "cycle " << cycles << ": " << base::to_line(*log);
    }
    EXPECT_GT(cycles, kCycles);
  }
  kill(app.pid(), SIGTERM);
  EXPECT_TRUE(app.wait_exit(20s).has_value());
}

// The capsule's and the overlay's pages share one web process. When it goes
// down, both pages are loaded again, the capsule takes commands again, and
// the log says what happened.
TEST_F(DesktopEndToEnd, PagesComeBackAfterTheirWebProcessCrashed) {
  Child app({PELORINE_TESTBED_BIN});
  ASSERT_GT(app.pid(), 0);
  for (const char* label : {"capsule", "overlay"}) expect_reports(app, label, {"ready"});
  ASSERT_EQ(eval_in(app, "capsule", "window.lostWithThePage = 1"), Json(1));
  const auto victims = testing_support::web_processes_below(app.pid());
  ASSERT_FALSE(victims.empty()) << "no web process found";
  // A SIGSEGV sent from outside goes to the web process's own handler, which
  // finds no fault and carries on; WebKit reports a killed one as crashed.
  for (pid_t pid : victims) kill(pid, SIGKILL);
  for (const char* label : {"capsule", "overlay"}) {
    const std::string line = R"({"event":"web_process_terminated","window":")" + std::string(label) +
                             R"(","reason":"crashed","reloaded":true})";
    EXPECT_TRUE(poll_until([&] { return app.output().find(line) != std::string::npos; }, 30s)) << label << "\n"
                                                                                               << app.output();
  }
  EXPECT_TRUE(poll_until(
      [&] {
        return eval_in(app, "capsule", "typeof window.lostWithThePage + ' ' + typeof window.pelorineBridge") ==
               Json("undefined object");
      },
      60s))
      << "the capsule's page was not loaded again\n"
      << app.output();
  // The page is ready again (its second report) before it is asked anything.
  const auto readies = [&] {
    std::istringstream all(app.output());
    size_t n = 0;
    for (std::string text; std::getline(all, text);) {
      auto line = base::parse_json(text);
      if (line && is_report(*line, "capsule", "ready")) ++n;
    }
    return n;
  };
  ASSERT_TRUE(poll_until([&] { return readies() >= 2; }, 60s)) << app.output();
  app.write_line(R"({"to":"capsule","event":"pelorine-test-again","payload":null})");
  expect_reports(app, "capsule", {"alive"});
  kill(app.pid(), SIGTERM);
  auto status = app.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "program did not exit";
  EXPECT_EQ(*status, 0);
}

// The sizes of the icons in _NET_WM_ICON of the windows with this title.
std::vector<std::pair<unsigned long, unsigned long>> icon_sizes(Display* d, const std::string& title) {
  std::vector<std::pair<unsigned long, unsigned long>> sizes;
  const Atom icon = XInternAtom(d, "_NET_WM_ICON", False);
  std::function<void(Window)> walk = [&](Window w) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name != nullptr) {
      const bool match = title == name;
      XFree(name);
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (match &&
          XGetWindowProperty(d, w, icon, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
              Success &&
          data != nullptr) {
        // Format 32 comes back as longs: width, height, then the pixels, per icon.
        const auto* v = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i + 2 <= count; i += 2 + v[i] * v[i + 1]) sizes.emplace_back(v[i], v[i + 1]);
        XFree(data);
      }
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n; ++i) walk(children[i]);
      if (children != nullptr) XFree(children);
    }
  };
  walk(DefaultRootWindow(d));
  return sizes;
}

// A top-level window by title, with its place on the root window.
struct XWin {
  Window id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// The viewable window with that title (GTK and the tray library make other,
// unmapped windows that may share it).
std::optional<XWin> find_window(Display* d, const std::string& title) {
  std::optional<XWin> found;
  const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  std::function<void(Window)> walk = [&](Window w) {
    // The UTF-8 title (WM_NAME holds Japanese titles as compound text).
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (!found &&
        XGetWindowProperty(d, w, net_wm_name, 0, 256, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      XWindowAttributes a;
      if (title == std::string(reinterpret_cast<char*>(data), count) && XGetWindowAttributes(d, w, &a) &&
          a.map_state == IsViewable) {
        found = XWin{w, 0, 0, a.width, a.height};
      }
      XFree(data);
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!found && XQueryTree(d, w, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n; ++i) walk(children[i]);
      if (children != nullptr) XFree(children);
    }
  };
  walk(DefaultRootWindow(d));
  if (!found) return std::nullopt;
  Window child;
  XTranslateCoordinates(d, found->id, DefaultRootWindow(d), 0, 0, &found->x, &found->y, &child);
  return found;
}

std::string geometry(const std::optional<XWin>& w) {
  if (!w) return "absent";
  return std::to_string(w->width) + "x" + std::to_string(w->height) + "+" + std::to_string(w->x) + "+" +
         std::to_string(w->y);
}

// Waits until the window shows with the wanted geometry ("360x120+888+648").
bool wait_geometry(Display* d, const std::string& title, const std::string& wanted, std::string* last) {
  return poll_until(
      [&] {
        *last = geometry(find_window(d, title));
        return *last == wanted;
      },
      15s);
}

std::vector<std::string> atom_list(Display* d, Window w, const char* property) {
  std::vector<std::string> names;
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, property, False), 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(d, atoms[i]);
      names.emplace_back(name);
      XFree(name);
    }
    XFree(data);
  }
  return names;
}

void xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  Child tool(args);
  ASSERT_GT(tool.pid(), 0);
  ASSERT_EQ(tool.wait_exit(10s), 0) << args[1];
}

TEST_F(DesktopEndToEnd, WindowPairPlacesFollowsCardsPointerAndDrag) {
  Child app({PELORINE_TESTBED_BIN});
  ASSERT_GT(app.pid(), 0);
  expect_reports(app, "capsule", {"ready"});
  expect_reports(app, "overlay", {"ready"});

  std::string last;
  ASSERT_TRUE(wait_geometry(display_, "PELORINE", "360x120+888+648", &last)) << last;
  ASSERT_TRUE(wait_geometry(display_, "PELORINE Field", "320x264+908+384", &last)) << last;
  auto capsule = find_window(display_, "PELORINE");
  auto overlay = find_window(display_, "PELORINE Field");
  ASSERT_TRUE(capsule && overlay);

  // Floating, on every workspace, out of the taskbar and pager, never focused.
  for (const auto& w : {*capsule, *overlay}) {
    auto state = atom_list(display_, w.id, "_NET_WM_STATE");
    for (const char* s :
         {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
      EXPECT_NE(std::find(state.begin(), state.end(), s), state.end()) << s;
    }
    EXPECT_EQ(atom_list(display_, w.id, "_NET_WM_WINDOW_TYPE"),
              std::vector<std::string>{"_NET_WM_WINDOW_TYPE_UTILITY"});
    XWMHints* hints = XGetWMHints(display_, w.id);
    ASSERT_NE(hints, nullptr);
    EXPECT_TRUE(hints->flags & InputHint);
    EXPECT_FALSE(hints->input);
    XFree(hints);
  }
  // The overlay lets every click through: its input shape is empty.
  int count = -1, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display_, overlay->id, ShapeInput, &count, &ordering);
  if (rects != nullptr) XFree(rects);
  EXPECT_EQ(count, 0);

  // The pointer over the capsule: over true, then moves with y from the bottom.
  xdotool({"mousemove", "1000", "700"});
  xdotool({"mousemove", "1010", "710"});
  auto over = app.wait_for(
      [](const Json& j) { return is_report(j, "capsule", "pointer-over") && j["report"]["detail"] == true; }, 20s);
  ASSERT_TRUE(over) << app.output();
  auto move = app.wait_for([](const Json& j) { return is_report(j, "capsule", "pointer-move"); }, 20s);
  ASSERT_TRUE(move) << app.output();
  const auto& at = (*move)["report"]["detail"];
  EXPECT_TRUE((at["x"] == 112 && at["y"] == 120 - 52) || (at["x"] == 122 && at["y"] == 120 - 62)) << base::to_line(at);

  // A card: the capsule grows upward and the overlay follows.
  app.write_line(R"({"to":"capsule","event":"pelorine-test-card","payload":400})");
  expect_reports(app, "capsule", {"card"});
  ASSERT_TRUE(wait_geometry(display_, "PELORINE", "360x400+888+368", &last)) << last;
  ASSERT_TRUE(wait_geometry(display_, "PELORINE Field", "320x264+908+104", &last)) << last;

  // A drag from the card up and left: the panel moves (clamped to leave room
  // for the overlay) and the overlay comes back centred above it.
  xdotool({"mousemove", "1068", "568"});
  xdotool({"mousedown", "1"});
  expect_reports(app, "capsule", {"drag"});
  for (int i = 1; i <= 6; ++i) {
    xdotool({"mousemove", std::to_string(1068 - 50 * i), std::to_string(568 - 50 * i)});
    std::this_thread::sleep_for(30ms);
  }
  xdotool({"mouseup", "1"});
  ASSERT_TRUE(wait_geometry(display_, "PELORINE", "360x400+588+264", &last)) << last;
  ASSERT_TRUE(wait_geometry(display_, "PELORINE Field", "320x264+608+0", &last)) << last;

  // A smaller card: the panel shrinks about its bottom-right corner, and the
  // user still cannot resize it (min = max = the new size).
  app.write_line(R"({"to":"capsule","event":"pelorine-test-card","payload":200})");
  ASSERT_TRUE(wait_geometry(display_, "PELORINE", "360x200+588+464", &last)) << last;
  ASSERT_TRUE(wait_geometry(display_, "PELORINE Field", "320x264+608+200", &last)) << last;
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(display_, find_window(display_, "PELORINE")->id, &hints, &supplied));
  EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
  EXPECT_EQ(std::vector<int>({hints.min_width, hints.min_height, hints.max_width, hints.max_height}),
            std::vector<int>({360, 200, 360, 200}));

  kill(app.pid(), SIGTERM);
  auto status = app.wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

bool is_log(const Json& j, const std::string& event) { return j.value("event", "") == event; }

// Asks the window as a window manager would: WM_DELETE_WINDOW.
void request_close(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

// A window manager still starting, as kwin is for seconds on a loaded
// machine: it has taken the screen's redirection, so the map and configure
// requests of the windows it will manage come to it, and it answers none
// until `answer`, which carries them out in order and lets go of the screen.
class StartingWindowManager {
 public:
  StartingWindowManager() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureRedirectMask);
    XSync(display_, False);
  }
  ~StartingWindowManager() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool holding() const { return display_ != nullptr; }
  // The requests held so far.
  std::size_t held() {
    collect();
    return requests_.size();
  }
  void answer() {
    XSelectInput(display_, DefaultRootWindow(display_), NoEventMask);
    XSync(display_, False);  // every request redirected before this is in the queue now
    collect();
    for (const auto& e : requests_) {
      if (e.type == MapRequest) {
        XMapWindow(display_, e.xmaprequest.window);
      } else {
        const auto& r = e.xconfigurerequest;
        XWindowChanges c{r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail};
        XConfigureWindow(display_, r.window, unsigned(r.value_mask), &c);
      }
    }
    requests_.clear();
    XSync(display_, False);
  }

 private:
  void collect() {
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == MapRequest || e.type == ConfigureRequest) requests_.push_back(e);
    }
  }
  Display* display_;
  std::vector<XEvent> requests_;
};

// A card asked for while the window manager holds the panel's map and its
// resize is no failed size; once the window manager answers, the card stands
// at its place.
TEST_F(DesktopEndToEnd, ACardAskedBeforeTheWindowManagerMapsThePanelStandsOnceItDoes) {
  StartingWindowManager wm;
  ASSERT_TRUE(wm.holding());
  Child app({PELORINE_TESTBED_BIN});
  ASSERT_GT(app.pid(), 0);
  expect_reports(app, "capsule", {"ready"});
  app.write_line(R"({"to":"capsule","event":"pelorine-test-card","payload":400})");
  expect_reports(app, "capsule", {"card"});
  // Well past the size checks' own waits (50 ms, twice).
  std::this_thread::sleep_for(testing_support::scaled(std::chrono::milliseconds(1000)));
  EXPECT_GT(wm.held(), 0u);
  EXPECT_FALSE(find_window(display_, "PELORINE")) << "the window manager holds the map";
  EXPECT_EQ(app.output().find("surface_change_failed"), std::string::npos) << app.output();

  wm.answer();
  ASSERT_TRUE(app.wait_for([](const Json& j) { return is_log(j, "surface_change_applied"); }, 30s)) << app.output();
  std::string last;
  ASSERT_TRUE(wait_geometry(display_, "PELORINE", "360x400+888+368", &last)) << last;
  EXPECT_EQ(app.output().find("surface_change_failed"), std::string::npos) << app.output();

  kill(app.pid(), SIGTERM);
  auto status = app.wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

TEST_F(DesktopEndToEnd, TrayMenuThroughAStatusNotifierHost) {
  FakeWatcher watcher;
  ASSERT_TRUE(poll_until([&] { return watcher.owns_name(); }, 10s)) << "no session bus to own the watcher name on";
  Child app({PELORINE_TESTBED_BIN});
  ASSERT_GT(app.pid(), 0);
  auto item = watcher.item(30s);
  ASSERT_TRUE(item) << "the tray item never registered\n" << app.output();
  // Named copies, not a structured binding: lambdas below capture them.
  const std::string service = item->first;
  const std::string path = item->second;
  const std::string menu_path = watcher.property_path(service, path, "Menu");
  ASSERT_FALSE(menu_path.empty());
  EXPECT_EQ(watcher.property_path(service, path, "Id"), "pelorine");
  EXPECT_EQ(watcher.property_path(service, path, "Title"), "PELORINE");

  using Entries = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(watcher.menu(service, menu_path), (Entries{{"表示/非表示", true},
                                                       {"設定…", true},
                                                       {"きろく…", true},
                                                       {"フィードバックを送る", true},
                                                       {"更新を確認", true},
                                                       {"PELORINEを終了", true}}));
  expect_reports(app, "capsule", {"ready"});
  auto has_log = [&](const std::string& event, size_t count) {
    return poll_until(
        [&] {
          std::string all = app.output();
          size_t n = 0;
          for (size_t at = 0; (at = all.find("{\"event\":\"" + event + "\"", at)) != std::string::npos; ++at) ++n;
          return n >= count;
        },
        15s);
  };

  // Toggle hides the pair, toggle again shows it.
  watcher.click(service, menu_path, "表示/非表示");
  EXPECT_TRUE(has_log("window_pair_hidden", 1)) << app.output();
  EXPECT_TRUE(poll_until([&] { return !find_window(display_, "PELORINE"); }, 10s));
  watcher.click(service, menu_path, "表示/非表示");
  EXPECT_TRUE(has_log("window_pair_shown", 2)) << app.output();
  EXPECT_TRUE(poll_until([&] { return find_window(display_, "PELORINE").has_value(); }, 10s));

  // Settings reach the capsule page.
  watcher.click(service, menu_path, "設定…");
  expect_reports(app, "capsule", {"open-settings"});

  // The history window opens centred; closing it restores the policy.
  watcher.click(service, menu_path, "きろく…");
  std::string last;
  EXPECT_TRUE(wait_geometry(display_, "きろく", "420x580+430+110", &last)) << last;
  EXPECT_TRUE(app.wait_for(
      [](const Json& j) { return is_log(j, "history_window_opened") && j.value("entry_surface", "") == "tray_menu"; },
      10s));
  auto history = find_window(display_, "きろく");
  ASSERT_TRUE(history);
  const size_t prohibited_before = [&] {
    std::string all = app.output();
    size_t n = 0;
    for (size_t at = 0; (at = all.find("activation_policy_prohibited", at)) != std::string::npos; ++at) ++n;
    return n;
  }();
  request_close(display_, history->id);
  EXPECT_TRUE(has_log("activation_policy_prohibited", prohibited_before + 1)) << app.output();
  EXPECT_TRUE(poll_until([&] { return !find_window(display_, "きろく"); }, 10s));

  // An item relabelled from another thread shows the new text.
  app.write_line(R"({"tray_item":"check-for-updates","text":"更新を確認中…","enabled":false})");
  auto set = app.wait_for([](const Json& j) { return j.contains("tray_item_set"); }, 10s);
  ASSERT_TRUE(set) << app.output();
  EXPECT_EQ((*set)["tray_item_set"], true);
  std::vector<std::pair<std::string, bool>> entries;
  EXPECT_TRUE(poll_until(
      [&] {
        entries = watcher.menu(service, menu_path);
        return entries.size() == 6 && entries[4] == std::make_pair(std::string("更新を確認中…"), false);
      },
      20s))
      << (entries.size() == 6 ? entries[4].first + (entries[4].second ? " enabled" : " disabled") : "no menu");

  // Quit hides the pair and exits 0 through the coordinated exit.
  watcher.click(service, menu_path, "PELORINEを終了");
  auto status = app.wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << app.output();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(has_log("window_pair_hidden", 2)) << app.output();
}

// Without a tray host the indicator library gives up on the host after a
// while and falls back to a status icon of its own; that fallback once read
// past the icon theme's path array. The program keeps running well past that
// point, whether the session bus has no host or there is no bus at all, and
// says once that no host took its item.
TEST_F(DesktopEndToEnd, ProductProgramRunsOnWithoutATrayHostAndExitsOnSigterm) {
  const std::string no_bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home_ / "no-bus").string();
  const struct {
    const char* name;
    std::vector<std::string> env;
  } cases[] = {
      {"a session bus without a host", {}},
      {"no session bus", {no_bus}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child app({PELORINE_DESKTOP_BIN}, c.env);
    ASSERT_GT(app.pid(), 0);
    auto both_mapped = [&] { return find_window(display_, "PELORINE") && find_window(display_, "PELORINE Field"); };
    ASSERT_TRUE(poll_until(both_mapped, 30s)) << app.output();
    // The default window icon, one image of 32 by 32 pixels.
    std::vector<std::pair<unsigned long, unsigned long>> icons;
    ASSERT_TRUE(poll_until([&] { return !(icons = icon_sizes(display_, "PELORINE")).empty(); }, 10s));
    for (const auto& size : icons) EXPECT_EQ(size, (std::pair<unsigned long, unsigned long>{32, 32}));
    const auto early = app.wait_exit(12s);
    ASSERT_FALSE(early.has_value()) << "the program ended with status " << *early << "\n" << app.output();
    EXPECT_TRUE(both_mapped());
    // No host took the item, however often it was made: said once, running on.
    const auto unregistered = [&] {
      const std::string all = app.output();
      size_t n = 0;
      for (size_t at = 0; (at = all.find("{\"event\":\"tray_unregistered\"}", at)) != std::string::npos; ++at) ++n;
      return n;
    };
    EXPECT_TRUE(poll_until([&] { return unregistered() > 0; }, 20s)) << app.output();
    EXPECT_EQ(unregistered(), 1u);
    EXPECT_FALSE(app.wait_exit(1s).has_value()) << "still running";
    kill(app.pid(), SIGTERM);
    auto status = app.wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
  }
}

// A sprite as RGBA rows; transparent pixels are skipped when matching.
struct Sprite {
  int width = 0, height = 0;
  std::vector<png_byte> rgba;
  bool opaque(int x, int y) const { return rgba[size_t(y * width + x) * 4 + 3] == 255; }
  Rgb at(int x, int y) const {
    const png_byte* p = &rgba[size_t(y * width + x) * 4];
    return Rgb{p[0], p[1], p[2]};
  }
};

Sprite read_sprite(const char* path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Sprite s;
  if (!png_image_begin_read_from_file(&image, path)) return s;
  image.format = PNG_FORMAT_RGBA;
  s.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, s.rgba.data(), 0, nullptr)) return s;
  s.width = int(image.width);
  s.height = int(image.height);
  return s;
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The on-screen rectangle of the top-level window with this title.
std::optional<Rect> window_rect(Display* d, const std::string& title) {
  std::optional<Rect> found;
  std::function<void(Window)> walk = [&](Window w) {
    char* name = nullptr;
    if (!found && XFetchName(d, w, &name) && name != nullptr) {
      if (title == name) {
        XWindowAttributes a;
        Window child;
        int x = 0, y = 0;
        if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable &&
            XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child)) {
          found = Rect{x, y, a.width, a.height};
        }
      }
      XFree(name);
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!found && XQueryTree(d, w, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n; ++i) walk(children[i]);
      if (children != nullptr) XFree(children);
    }
  };
  walk(DefaultRootWindow(d));
  return found;
}

bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// Where the sprite is drawn at twice its size inside the rectangle: pixelated
// drawing keeps its exact colours.
std::optional<std::pair<int, int>> find_sprite(const Screenshot& shot, const Sprite& sprite, Rect r) {
  for (int y0 = std::max(0, r.y); y0 + 2 * sprite.height <= std::min(shot.height, r.y + r.height); ++y0) {
    for (int x0 = std::max(0, r.x); x0 + 2 * sprite.width <= std::min(shot.width, r.x + r.width); ++x0) {
      bool all = true;
      for (int sy = 0; all && sy < sprite.height; ++sy) {
        for (int sx = 0; all && sx < sprite.width; ++sx) {
          if (!sprite.opaque(sx, sy)) continue;
          for (int d = 0; all && d < 4; ++d)
            all = near(shot.at(x0 + 2 * sx + d % 2, y0 + 2 * sy + d / 2), sprite.at(sx, sy), 2);
        }
      }
      if (all) return std::pair{x0, y0};
    }
  }
  return std::nullopt;
}

TEST_F(DesktopEndToEnd, CapsuleShowsTheStoredCompanionAndShrinksToThePillOnStart) {
  const Sprite rabbit = read_sprite(PELORINE_RABBIT_SPRITE);
  ASSERT_EQ(rabbit.width, 24) << PELORINE_RABBIT_SPRITE;
  {
    Child seed({PELORINE_DESKTOP_BIN, "--headless"});
    // Commands wait for the set-up: the worker's first snapshot says it is done.
    ASSERT_TRUE(seed.wait_for([](const Json& j) { return j.value("emit", "") == "timer-snapshot"; }, 30s))
        << seed.output();
    seed.write_line(R"({"id":1,"cmd":"store_settings_set","args":{"key":"onboarding_done","value":"true"}})");
    seed.write_line(R"({"id":2,"cmd":"store_settings_set","args":{"key":"companion_character","value":"rabbit"}})");
    ASSERT_TRUE(seed.wait_for([](const Json& j) { return j.value("answer", 0) == 2 && j.value("ok", false); }, 30s))
        << seed.output();
    seed.close_input();
    ASSERT_EQ(seed.wait_exit(30s), 0);
  }

  Child app({PELORINE_DESKTOP_BIN});
  ASSERT_GT(app.pid(), 0);
  // The waiting card takes the capsule window's height; the rabbit sits in it.
  std::optional<Rect> capsule;
  std::optional<std::pair<int, int>> at;
  ASSERT_TRUE(poll_until(
      [&] {
        capsule = window_rect(display_, "PELORINE");
        if (!capsule) return false;
        at = find_sprite(Screenshot(display_), rabbit, *capsule);
        return at.has_value();
      },
      60s))
      << "no rabbit in the capsule window" << app.output();
  EXPECT_GT(capsule->height, 200) << "the window did not take the card's height";

  // The start button is the block in --pelorine-tovan-200.
  Screenshot shot(display_);
  ASSERT_FALSE(shot.pixels.empty());
  const Rgb tovan{0xbf, 0xdc, 0xcf};
  long sx = 0, sy = 0, n = 0;
  for (int y = std::max(0, capsule->y); y < std::min(shot.height, capsule->y + capsule->height); ++y) {
    for (int x = std::max(0, capsule->x); x < std::min(shot.width, capsule->x + capsule->width); ++x) {
      if (near(shot.at(x, y), tovan, 3)) sx += x, sy += y, ++n;
    }
  }
  ASSERT_GT(n, 2000) << "no start button";
  Child click({"xdotool", "mousemove", std::to_string(sx / n), std::to_string(sy / n), "click", "1"});
  ASSERT_EQ(click.wait_exit(20s), 0);

  // The page asks for the pill; inside the capsule window the card (the sprite
  // and the start button) is gone.
  ASSERT_TRUE(app.wait_for(
      [](const Json& j) {
        return j.value("event", "") == "surface_change_requested" && j.value("surface", "") == "capsule";
      },
      30s))
      << app.output();
  ASSERT_TRUE(poll_until(
      [&] {
        capsule = window_rect(display_, "PELORINE");
        if (!capsule) return false;
        Screenshot after(display_);
        if (after.pixels.empty()) return false;
        size_t button = 0;
        for (int y = std::max(0, capsule->y); y < std::min(after.height, capsule->y + capsule->height); ++y) {
          for (int x = std::max(0, capsule->x); x < std::min(after.width, capsule->x + capsule->width); ++x) {
            button += near(after.at(x, y), tovan, 3);
          }
        }
        return button < 200 && !find_sprite(after, rabbit, *capsule);
      },
      20s));
  kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait_exit(20s), 0);
}

// The X server goes away during a recorded focus (a logout, a server that
// crashed or was stopped): the program records the session as abandoned at
// exit before it ends, instead of ending with the connection.
TEST_F(DesktopEndToEnd, LosingTheXServerDuringARecordedFocusRecordsTheSession) {
  // A server of this test's own, to take away; it prints its display number.
  Child server({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"});
  ASSERT_GT(server.pid(), 0);
  std::string number;
  ASSERT_TRUE(poll_until(
      [&] {
        const std::string out = server.output();
        number = out.substr(0, out.find('\n'));
        return !number.empty();
      },
      testing_support::scaled(20s)))
      << "Xvfb printed no display number";

  Child app({PELORINE_TESTBED_BIN}, {"DISPLAY=:" + number});
  ASSERT_GT(app.pid(), 0);
  expect_reports(app, "capsule", {"ready"});
  ASSERT_EQ(eval_in(app, "capsule",
                    "window.pelorineBridge.invoke('timer_start', {minutes: 25, recordSession: true}).then((s) => "
                    "window.pelorineBridge.invoke('pelorine_test_report', "
                    "{label: 'capsule', step: 'focus', ok: s.state === 'running'})), true"),
            Json(true));
  expect_reports(app, "capsule", {"focus"});

  kill(server.pid(), SIGKILL);
  auto status = app.wait_exit(std::chrono::duration_cast<std::chrono::seconds>(testing_support::scaled(30s)));
  ASSERT_TRUE(status.has_value()) << app.output();
  EXPECT_EQ(*status, 1) << app.output();

  const auto db = home_ / "data" / "PELORINE" / "pelorine.sqlite3";
  const auto query = [&](const std::string& sql) {
    Child sqlite({"sqlite3", db.string(), sql});
    (void)sqlite.wait_for([](const Json&) { return false; }, 20s);  // to the end of its output
    return sqlite.wait_exit(20s) == 0 ? sqlite.output() : "sqlite3 failed";
  };
  EXPECT_EQ(query("SELECT completed, end_reason FROM sessions"), "0|manual\n") << app.output();
  EXPECT_EQ(query("SELECT json_extract(payload_json, '$.eventName') || ':' || "
                  "coalesce(json_extract(payload_json, '$.properties.reasonCategory'), '') FROM events ORDER BY id"),
            "session_started:\nsession_abandoned:app_exit\n");
}

}  // namespace
