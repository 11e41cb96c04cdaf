#pragma once
// A shell with recording fake windows and a fake tray, on manual timers: the
// window pair, pointer tracking, tray and secondary windows run against it
// on the test's thread, and every window request lands in one ordered log.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shell/app.hpp"

namespace testing_support {

struct FakeDesktopLog {
  std::vector<std::string> ops;   // "capsule.show", "overlay.set_position 908,384", ...
  std::set<std::string> failing;  // "capsule.show": that request fails
  std::size_t mark = 0;
  // The requests since the last call.
  std::vector<std::string> take() {
    std::vector<std::string> out(ops.begin() + std::ptrdiff_t(mark), ops.end());
    mark = ops.size();
    return out;
  }
};

inline std::string fmt_num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

class FakeWindow final : public shell::Window, public std::enable_shared_from_this<FakeWindow> {
 public:
  FakeWindow(shell::WindowOptions options, std::shared_ptr<FakeDesktopLog> log)
      : options_(std::move(options)), log_(std::move(log)) {
    position_ = options_.position.value_or(shell::Point{});
    size_ = {options_.width, options_.height};
    visible_ = options_.visible;
  }

  const std::string& label() const override { return options_.label; }
  const shell::WindowOptions& options() const { return options_; }

  // Mapping and unmapping are reported later, as a window system does.
  shell::WindowResult show() override {
    return request("show", [&] {
      if (!visible_ && !map_held)
        report([](FakeWindow& w) {
          if (w.visible_ && w.events_.placed) w.events_.placed(w.position_);
        });
      visible_ = true;
    });
  }
  shell::WindowResult raise() override {
    return request("raise", [] {});
  }
  shell::WindowResult hide() override {
    return request("hide", [&] {
      if (visible_)
        report([](FakeWindow& w) {
          if (w.events_.unmapped) w.events_.unmapped();
        });
      visible_ = false;
    });
  }
  shell::WindowResult set_focus() override {
    return request("set_focus", [] {});
  }
  shell::WindowResult set_size(shell::Size s) override {
    return request("set_size " + fmt_num(s.width) + "x" + fmt_num(s.height), [&] {
      if (!size_sticks) return;
      size_ = s;
    });
  }
  shell::WindowResult set_position(shell::Point p) override {
    return request("set_position " + fmt_num(p.x) + "," + fmt_num(p.y), [&] {
      if (refuses_moves || (moving && button_held)) return;  // the window manager ignores it
      position_ = p;
      if (reports_own_moves && visible_)
        report([p](FakeWindow& w) {
          if (w.events_.moved) w.events_.moved(p);
        });
    });
  }
  shell::WindowResult set_ignore_cursor_events(bool ignore) override {
    return request(ignore ? "ignore_cursor" : "accept_cursor", [] {});
  }
  shell::WindowResult set_shaped_to_content(bool on) override {
    return request(on ? "shape_to_content" : "unshape", [&] { shaped_ = on; });
  }
  shell::WindowResult set_content_rects(std::vector<shell::ShapeRect> rects) override {
    return request("content_rects " + std::to_string(rects.size()), [&] { content_rects_ = std::move(rects); });
  }
  shell::WindowResult close() override {
    return request("close", [&] {
      if (on_close_request) on_close_request();
    });
  }
  shell::WindowResult start_dragging() override {
    if (gone) return base::err("window not found: " + label());
    log_->ops.push_back(label() + ".start_dragging");
    if (!press_held) return base::err(std::string("no pointer button is held on the window"));
    return {};
  }
  shell::WindowResult lend_keyboard(bool lent) override {
    return request(lent ? "lend_keyboard" : "return_keyboard", [] {});
  }
  void set_events(shell::WindowEvents events) override { events_ = std::move(events); }

  base::Result<shell::Point, std::string> position() override { return read("position", position_); }
  base::Result<shell::Size, std::string> inner_size() override { return read("inner_size", size_); }
  base::Result<bool, std::string> is_visible() override { return read("is_visible", visible_); }
  base::Result<double, std::string> scale_factor() override { return read("scale_factor", 1.0); }
  base::Result<bool, std::string> pointer_button_held() override { return read("pointer_button_held", button_held); }
  base::Result<std::optional<shell::WorkArea>, std::string> work_area() override { return read("work_area", area); }

  // What the window system would report.
  void user_moves_to(shell::Point p) {
    position_ = p;
    if (events_.moved) events_.moved(p);
  }
  // A position reported while the window stays where it is: a passing state
  // of a window manager's work (reparenting, placement).
  void reports_move(shell::Point p) {
    if (events_.moved) events_.moved(p);
  }
  // A window manager that held the map until now (one still starting) maps
  // the shown window.
  void answer_map() {
    map_held = false;
    if (visible_ && events_.placed) events_.placed(position_);
  }
  // A size request that lands late (after the size checks gave up on it).
  void size_lands(shell::Size s) {
    size_ = s;
    if (events_.resized) events_.resized(s);
  }
  void pointer(shell::PointerEvent e) {
    if (events_.pointer) events_.pointer(e);
  }
  // A keyboard loan that found no way to the focus.
  void keyboard_refused() {
    if (events_.keyboard_refused) events_.keyboard_refused();
  }

  shell::Point position_now() const { return position_; }
  shell::Size size_now() const { return size_; }
  bool visible_now() const { return visible_; }
  bool shaped_now() const { return shaped_; }
  const std::vector<shell::ShapeRect>& content_rects() const { return content_rects_; }

  std::optional<shell::WorkArea> area;
  // Where the window system's later reports are queued (the shell's loop).
  std::function<void(std::function<void()>)> post;
  // Whether the program's own position requests come back as move reports,
  // as a real window system's do.
  bool reports_own_moves = false;
  bool press_held = false;
  // The pointer's primary button, and a window manager that ignores the
  // program's moves of the window while it moves it for the user (as long as
  // the button is held).
  bool button_held = false;
  bool moving = false;
  bool refuses_moves = false;  // a window manager that keeps it where it is
  bool size_sticks = true;     // false: the window system ignores size requests
  bool map_held = false;       // true: a shown window is mapped only by `answer_map`
  bool gone = false;
  std::function<void()> on_close_request;

 private:
  template <class F>
  void report(F fn) {
    if (!post) return;
    post([weak = weak_from_this(), fn] {
      if (auto w = weak.lock()) fn(*w);
    });
  }
  template <class F>
  shell::WindowResult request(const std::string& op, F apply) {
    if (gone) return base::err("window not found: " + label());
    std::string name = label() + "." + op.substr(0, op.find(' '));
    log_->ops.push_back(label() + "." + op);
    if (log_->failing.count(name)) return base::err(name + " failed");
    apply();
    return {};
  }
  template <class T>
  base::Result<T, std::string> read(const std::string& op, T value) {
    if (gone) return base::err("window not found: " + label());
    if (log_->failing.count(label() + "." + op)) return base::err(label() + "." + op + " failed");
    return value;
  }

  shell::WindowOptions options_;
  std::shared_ptr<FakeDesktopLog> log_;
  shell::Point position_;
  shell::Size size_;
  bool visible_ = false;
  bool shaped_ = false;
  std::vector<shell::ShapeRect> content_rects_;
  shell::WindowEvents events_;
};

class FakeTrayItem final : public shell::TrayItem {
 public:
  FakeTrayItem(std::string id, std::string text, bool enabled)
      : id_(std::move(id)), text(std::move(text)), enabled(enabled) {}
  const std::string& id() const override { return id_; }
  base::Result<void, std::string> set_text(std::string t) override {
    text = std::move(t);
    return {};
  }
  base::Result<void, std::string> set_enabled(bool e) override {
    enabled = e;
    return {};
  }
  std::string id_;
  std::string text;
  bool enabled;
};

class FakeTray final : public shell::Tray {
 public:
  explicit FakeTray(shell::TrayOptions o) : options(std::move(o)) {
    for (const auto& i : options.items) items.push_back(std::make_shared<FakeTrayItem>(i.id, i.text, i.enabled));
  }
  std::shared_ptr<shell::TrayItem> item(std::string_view id) const override {
    for (const auto& i : items) {
      if (i->id() == id) return i;
    }
    return nullptr;
  }
  void choose(const std::string& id) { options.on_menu(id); }
  shell::TrayOptions options;
  std::vector<std::shared_ptr<FakeTrayItem>> items;
};

class FakeDesktopShell final : public shell::App {
 public:
  FakeDesktopShell() = default;
  ~FakeDesktopShell() override { shutdown_runtime(); }

  // --- main loop: posted work runs on run_pending(); timers on advance().
  void post(std::function<void()> fn) override { queue_.push_back(std::move(fn)); }
  bool is_main_thread() const override { return true; }
  void run_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    timers_.push_back(Timer{now_ + delay, seq_++, std::move(fn)});
  }
  std::size_t run_pending() {
    std::size_t n = 0;
    while (!queue_.empty()) {
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      fn();
      ++n;
    }
    return n;
  }
  // Moves the clock on, running each timer when it falls due (in order).
  void advance(std::chrono::milliseconds by) {
    const auto until = now_ + by;
    for (;;) {
      auto it = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
        return a.due != b.due ? a.due < b.due : a.seq < b.seq;
      });
      if (it == timers_.end() || it->due > until) break;
      now_ = it->due;
      auto fn = std::move(it->fn);
      timers_.erase(it);
      fn();
      run_pending();
    }
    now_ = until;
    run_pending();
  }
  std::size_t pending_timers() const { return timers_.size(); }

  // --- windows
  bool has_windows() const override { return true; }
  base::Result<std::shared_ptr<shell::Window>, std::string> create_window(const shell::WindowOptions& o) override {
    log->ops.push_back("create " + o.label);
    if (log->failing.count("create " + o.label)) return base::err("cannot create " + o.label);
    if (windows_.count(o.label)) return base::err("a window labelled " + o.label + " already exists");
    auto w = std::make_shared<FakeWindow>(o, log);
    w->area = area;
    w->map_held = hold_maps;
    w->post = [this](std::function<void()> fn) { post(std::move(fn)); };
    std::weak_ptr<FakeWindow> weak = w;
    w->on_close_request = [this, weak] {
      if (auto win = weak.lock()) destroy(win->label());
    };
    windows_[o.label] = w;
    return std::shared_ptr<shell::Window>(w);
  }
  std::shared_ptr<shell::Window> window(std::string_view label) const override { return fake(label); }
  std::shared_ptr<FakeWindow> fake(std::string_view label) const {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  // The user (or the window system) closes a window.
  void destroy(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    auto w = it->second;
    windows_.erase(it);
    w->gone = true;
    if (w->options().on_closed) w->options().on_closed(label);
  }
  base::Result<std::optional<shell::WorkArea>, std::string> primary_work_area() override {
    if (log->failing.count("primary_work_area")) return base::err(std::string("no display"));
    return area;
  }
  std::optional<bool> screen_composited() override { return composited; }
  void on_composited_changed(std::function<void(bool)> handler) override { composited_changed = std::move(handler); }
  // A compositing manager starts or stops.
  void set_composited(bool on) {
    composited = on;
    if (composited_changed) composited_changed(on);
  }
  std::optional<bool> composited = true;
  std::function<void(bool)> composited_changed;
  // Pages left blank after crashing too often; an ask loads them again.
  bool reload_blank_pages() override {
    ++blank_page_asks;
    return std::exchange(blank_pages, false);
  }
  bool blank_pages = false;
  int blank_page_asks = 0;
  base::Result<std::shared_ptr<shell::Tray>, std::string> create_tray(shell::TrayOptions options) override {
    if (log->failing.count("create_tray")) return base::err(std::string("no tray"));
    tray = std::make_shared<FakeTray>(std::move(options));
    return std::shared_ptr<shell::Tray>(tray);
  }

  // Events delivered so far (after run_pending / advance).
  std::vector<shell::Emitted> take_emitted() {
    run_pending();
    auto out = std::move(emitted);
    emitted.clear();
    return out;
  }

  std::shared_ptr<FakeDesktopLog> log = std::make_shared<FakeDesktopLog>();
  std::optional<shell::WorkArea> area;
  // Windows created from now on are mapped only once the test answers for
  // the window manager (FakeWindow::answer_map).
  bool hold_maps = false;
  std::shared_ptr<FakeTray> tray;
  std::vector<shell::Emitted> emitted;

 protected:
  void run_loop() override { run_pending(); }
  void stop_loop() override {}
  void deliver(const shell::Emitted& e) override { emitted.push_back(e); }

 private:
  struct Timer {
    std::chrono::milliseconds due;
    std::uint64_t seq;
    std::function<void()> fn;
  };
  std::deque<std::function<void()>> queue_;
  std::vector<Timer> timers_;
  std::chrono::milliseconds now_{0};
  std::uint64_t seq_ = 0;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
};

}  // namespace testing_support
