#pragma once
// A desktop of its own for a desktop test: an Xvfb chosen with -displayfd (so
// parallel tests never race for a display number) and a window manager on it,
// compositing or not. The test process's DISPLAY names it, so the program
// and tools the test starts inherit it. One desktop lives per process and is
// kept across tests: only the program is restarted between them.
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

// Xlib's macros clash with GoogleTest's names: include this header last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace testing_support {

enum class WindowManager { OpenboxPicom, Mutter, Xfwm4, OpenboxAlone, I3, Xfwm4NoCompositor };

inline const char* name_of(WindowManager wm) {
  switch (wm) {
    case WindowManager::OpenboxPicom:
      return "OpenboxPicom";
    case WindowManager::Mutter:
      return "Mutter";
    case WindowManager::Xfwm4:
      return "Xfwm4";
    case WindowManager::OpenboxAlone:
      return "OpenboxAlone";
    case WindowManager::I3:
      return "I3";
    case WindowManager::Xfwm4NoCompositor:
      return "Xfwm4NoCompositor";
  }
  return "?";
}

inline bool composites(WindowManager wm) {
  return wm != WindowManager::OpenboxAlone && wm != WindowManager::I3 && wm != WindowManager::Xfwm4NoCompositor;
}

class VirtualDesktop {
 public:
  static constexpr int kWidth = 1280, kHeight = 800;

  // The process's desktop with this window manager (the one before goes when
  // another is asked for); `ready()` says whether it came up.
  static VirtualDesktop& shared(WindowManager wm) {
    static std::unique_ptr<VirtualDesktop> current;
    if (!current || current->wm_ != wm) {
      current.reset();
      current.reset(new VirtualDesktop(wm));
    }
    return *current;
  }

  ~VirtualDesktop() {
    // The window manager and compositor before the server they draw on.
    picom_.reset();
    wm_process_.reset();
    replaced_.clear();
    if (display_ != nullptr) XCloseDisplay(display_);
    server_.reset();
  }

  // Another window manager takes the screen over from the running one
  // (`--replace`; xfwm4 without its compositor is the one offered), which
  // exits. The desktop then counts as the new one's, so a test asking for
  // the first gets a fresh desktop. Answers whether the new one announced
  // itself.
  bool replace_window_manager(WindowManager next) {
    if (next != WindowManager::Xfwm4NoCompositor || display_ == nullptr) return false;
    const auto before = check_window();
    replaced_.push_back(std::move(wm_process_));
    wm_process_ = std::make_unique<Subprocess>(
        "/usr/bin/xfwm4", std::vector<std::string>{"--replace", "--compositor=off", "--sm-client-disable"},
        std::map<std::string, std::string>{{"DISPLAY", name_}}, std::vector<std::string>{}, false, true);
    wm_ = next;
    return eventually([&] { return window_manager_running() && check_window() != before; }, std::chrono::seconds(30),
                      std::chrono::milliseconds(50));
  }

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display_name() const { return name_; }
  WindowManager window_manager() const { return wm_; }

 private:
  explicit VirtualDesktop(WindowManager wm) : wm_(wm) {
    // Xvfb writes the display number it took to standard output (fd 1 here).
    server_ = std::make_unique<Subprocess>(
        "/usr/bin/Xvfb",
        std::vector<std::string>{"-displayfd", "1", "-screen", "0",
                                 std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", "-noreset",
                                 "-nolisten", "tcp"},
        std::map<std::string, std::string>{}, std::vector<std::string>{}, false, true);
    if (!server_->read_while_not([](const std::string& out) { return out.find('\n') != std::string::npos; },
                                 std::chrono::seconds(30))) {
      error_ = "Xvfb did not report a display";
      return;
    }
    name_ = ":" + server_->output().substr(0, server_->output().find('\n'));
    ::setenv("DISPLAY", name_.c_str(), 1);
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display_ = XOpenDisplay(name_.c_str());
    if (display_ == nullptr) {
      error_ = "cannot open " + name_;
      return;
    }
    const std::map<std::string, std::string> env{{"DISPLAY", name_}};
    const std::vector<std::string> kKeep;  // nothing unset from the environment
    switch (wm) {
      case WindowManager::OpenboxPicom:
      case WindowManager::OpenboxAlone:
        wm_process_ = std::make_unique<Subprocess>("/usr/bin/openbox", std::vector<std::string>{"--sm-disable"}, env,
                                                   kKeep, false, true);
        break;
      case WindowManager::Mutter:
        wm_process_ = std::make_unique<Subprocess>(
            "/usr/bin/mutter", std::vector<std::string>{"--x11", "--replace", "--sm-disable"}, env, kKeep, false, true);
        break;
      case WindowManager::Xfwm4:
        wm_process_ = std::make_unique<Subprocess>(
            "/usr/bin/xfwm4", std::vector<std::string>{"--compositor=on", "--vblank=off", "--sm-client-disable"}, env,
            kKeep, false, true);
        break;
      case WindowManager::I3: {
        // A tiling window manager without a compositor. Its own file, so that
        // no user's configuration and no first-start wizard come in: no bar,
        // nothing started.
        const auto config = config_dir_ / "i3.conf";
        std::ofstream(config) << "# i3 config file (v4)\nfont pango:DejaVu Sans Mono 8\n";
        wm_process_ = std::make_unique<Subprocess>("/usr/bin/i3", std::vector<std::string>{"-c", config.string()}, env,
                                                   kKeep, false, true);
        break;
      }
      case WindowManager::Xfwm4NoCompositor:
        wm_process_ = std::make_unique<Subprocess>("/usr/bin/xfwm4",
                                                   std::vector<std::string>{"--compositor=off", "--sm-client-disable"},
                                                   env, kKeep, false, true);
        break;
    }
    if (!eventually([&] { return window_manager_running(); }, std::chrono::seconds(30),
                    std::chrono::milliseconds(50))) {
      error_ = std::string(name_of(wm)) + " did not announce itself (_NET_SUPPORTING_WM_CHECK)";
      return;
    }
    if (wm == WindowManager::OpenboxPicom) {
      picom_ = std::make_unique<Subprocess>(
          "/usr/bin/picom", std::vector<std::string>{"--backend", "xrender", "--no-vsync"}, env, kKeep, false, true);
    }
    if (composites(wm) &&
        !eventually([&] { return compositor_running(); }, std::chrono::seconds(30), std::chrono::milliseconds(50))) {
      error_ = std::string(name_of(wm)) + ": no compositor took _NET_WM_CM_S0";
    }
  }

  std::optional<Window> check_window() {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<Window> named;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_),
                           XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False, XA_WINDOW, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr) {
      if (count == 1) named = *reinterpret_cast<Window*>(data);
      XFree(data);
    }
    return named;
  }

  // EWMH: the root names a check window that names itself.
  bool window_manager_running() {
    auto check = [&](Window w) -> std::optional<Window> {
      Atom type;
      int format;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      std::optional<Window> named;
      if (XGetWindowProperty(display_, w, XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                             XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
          data != nullptr) {
        if (count == 1) named = *reinterpret_cast<Window*>(data);
        XFree(data);
      }
      return named;
    };
    auto child = check(DefaultRootWindow(display_));
    return child && check(*child) == child;
  }

  bool compositor_running() {
    return XGetSelectionOwner(display_, XInternAtom(display_, "_NET_WM_CM_S0", False)) != None;
  }

  WindowManager wm_;
  TempDir config_dir_;
  std::string name_;
  std::string error_;
  Display* display_ = nullptr;
  std::unique_ptr<Subprocess> server_, wm_process_, picom_;
  // Window managers another took over from.
  std::vector<std::unique_ptr<Subprocess>> replaced_;
};

}  // namespace testing_support
