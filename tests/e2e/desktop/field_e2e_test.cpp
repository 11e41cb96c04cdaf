// End-to-end: the companion field of the real program under Xvfb with picom.
// A focus period started from the capsule's waiting card shows the own
// companion in the transparent overlay; everything else there is the desktop
// behind, and a click there reaches the window below.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "store/database.hpp"
#include "support/subprocess.hpp"
#include "support/time_scale.hpp"
// Xlib's macros clash with GoogleTest's names: include it last.
#include "support/x11_screen.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::near;
using testing_support::Rect;
using testing_support::Rgb;
using testing_support::ScreenImage;

// The own companion's sprites (cat-tabby): outline and three fills.
constexpr Rgb kTabby[] = {{0x24, 0x27, 0x2B}, {0x8A, 0x8F, 0x94}, {0xE7, 0xE2, 0xD7}, {0x55, 0x5B, 0x61}};
// The waiting card's start button.
constexpr Rgb kStartButton{0xBF, 0xDC, 0xCF};
// A window of another program under the overlay: a plain colour the sprites do not use.
constexpr Rgb kBelow{0x30, 0x60, 0xA0};

bool is_tabby(Rgb p) {
  for (Rgb c : kTabby) {
    if (near(p, c, 3)) return true;
  }
  return false;
}

// The bounding box of the companion's palette in an image of the overlay, and its pixel count.
int tabby_box(const ScreenImage& shot, Rect& box) {
  int count = 0, left = shot.width(), top = shot.height(), right = -1, bottom = -1;
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      if (!is_tabby(shot.at(x, y))) continue;
      ++count;
      left = std::min(left, x), top = std::min(top, y), right = std::max(right, x), bottom = std::max(bottom, y);
    }
  }
  box = Rect{left, top, right - left + 1, bottom - top + 1};
  return count;
}

// Pixels outside the companion (and its soft shadow) that do not show the window below.
int differing_outside(const ScreenImage& shot, Rect sprite) {
  Rect companion{sprite.x - 8, sprite.y - 8, sprite.width + 16, sprite.height + 16};
  int differing = 0;
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      if (!companion.contains(x, y) && !near(shot.at(x, y), kBelow, 1)) ++differing;
    }
  }
  return differing;
}

// Where the first such pixel is, and its colour, for a failure message.
std::string first_differing(const ScreenImage& shot, Rect sprite) {
  Rect companion{sprite.x - 8, sprite.y - 8, sprite.width + 16, sprite.height + 16};
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      if (companion.contains(x, y) || near(shot.at(x, y), kBelow, 1)) continue;
      auto p = shot.at(x, y);
      return std::to_string(x) + "," + std::to_string(y) + " (" + std::to_string(p.r) + "," + std::to_string(p.g) +
             "," + std::to_string(p.b) + ")";
    }
  }
  return "nowhere";
}

// Every 100 ms (a look may take a screenshot), within the bound stretched for a busy machine.
template <class F>
bool poll_until(F pred, std::chrono::milliseconds timeout) {
  return testing_support::eventually(pred, timeout, 100ms);
}

int run(const std::string& command) { return std::system(command.c_str()); }

class FieldEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "no X display (run under xvfb-run)";
    home_ = std::filesystem::temp_directory_path() / ("pelorine-field-e2e-" + std::to_string(getpid()));
    std::filesystem::create_directories(home_ / "data" / "PELORINE");
    // The onboarding is done: the capsule opens on its waiting card.
    auto store = store::SqliteStore::open(home_ / "data" / "PELORINE" / "pelorine.sqlite3");
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(store.value().put_setting("onboarding_done", "true").ok());
    if (!testing_support::compositor_running(display_)) {
      picom_ = std::make_unique<testing_support::Subprocess>(
          "/usr/bin/picom", std::vector<std::string>{"--backend", "xrender", "--no-vsync"},
          std::map<std::string, std::string>{});
      ASSERT_TRUE(poll_until([&] { return testing_support::compositor_running(display_); }, 10s))
          << "picom did not start";
    }
  }
  void TearDown() override {
    if (below_ != 0) XDestroyWindow(display_, below_);
    picom_.reset();
    if (display_ != nullptr) XCloseDisplay(display_);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // A window of another program, mapped before the program's windows, so it lies under them.
  void map_window_below(Rect area) {
    XColor colour{};
    colour.red = kBelow.r << 8;
    colour.green = kBelow.g << 8;
    colour.blue = kBelow.b << 8;
    XAllocColor(display_, DefaultColormap(display_, DefaultScreen(display_)), &colour);
    XSetWindowAttributes attrs{};
    attrs.background_pixel = colour.pixel;
    attrs.override_redirect = True;
    attrs.event_mask = ButtonPressMask;
    below_ = XCreateWindow(display_, DefaultRootWindow(display_), area.x, area.y, unsigned(area.width),
                           unsigned(area.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWBackPixel | CWOverrideRedirect | CWEventMask, &attrs);
    XMapWindow(display_, below_);
    XSync(display_, False);
  }

  // The whole screen, for a failure's message.
  std::string save_screen(const std::string& name) {
    auto path = std::filesystem::current_path() / name;
    ScreenImage(display_).save_ppm(path);
    return path.string();
  }

  bool button_pressed_below(std::chrono::milliseconds timeout) {
    return poll_until(
        [&] {
          XEvent event;
          return XCheckWindowEvent(display_, below_, ButtonPressMask, &event) == True;
        },
        timeout);
  }

  Display* display_ = nullptr;
  Window below_ = 0;
  std::filesystem::path home_;
  std::unique_ptr<testing_support::Subprocess> picom_;
};

TEST_F(FieldEndToEnd, FocusStartShowsTheOwnCompanionOverAClickThroughTransparentOverlay) {
  // Everything under the bottom right of the screen, where the windows open.
  map_window_below(Rect{560, 200, 720, 600});

  testing_support::Subprocess app(PELORINE_DESKTOP_BIN, {},
                                  {{"XDG_DATA_HOME", (home_ / "data").string()},
                                   {"XDG_STATE_HOME", (home_ / "state").string()},
                                   {"HOME", home_.string()}});
  ASSERT_TRUE(app.started());
  auto drain = [&] { app.read_while_not([](const std::string&) { return false; }, 1ms); };

  std::optional<Rect> overlay, capsule;
  ASSERT_TRUE(poll_until(
      [&] {
        drain();
        overlay = testing_support::find_window(display_, "PELORINE Field");
        capsule = testing_support::find_window(display_, "PELORINE");
        return overlay && capsule;
      },
      30s))
      << app.output();
  ASSERT_EQ(overlay->width, 320);
  ASSERT_EQ(overlay->height, 264);

  // Click the start button once the waiting card shows it. An earlier test may have left the
  // pointer where the button appears, and a hovered button is drawn in another colour.
  ASSERT_EQ(run("xdotool mousemove 0 0"), 0);
  std::optional<Rect> button;
  ASSERT_TRUE(poll_until(
      [&] {
        drain();
        ScreenImage shot(display_, capsule);
        int left = shot.width(), top = shot.height(), right = -1, bottom = -1;
        for (int y = 0; y < shot.height(); ++y) {
          for (int x = 0; x < shot.width(); ++x) {
            if (!near(shot.at(x, y), kStartButton, 2)) continue;
            left = std::min(left, x), top = std::min(top, y), right = std::max(right, x), bottom = std::max(bottom, y);
          }
        }
        if (right - left < 100 || bottom - top < 20) return false;
        button = Rect{capsule->x + left, capsule->y + top, right - left + 1, bottom - top + 1};
        return true;
      },
      30s))
      << "no start button on the capsule (screen in " << save_screen("field_e2e_no_start.ppm") << ")";
  ASSERT_EQ(run("xdotool mousemove " + std::to_string(button->x + button->width / 2) + " " +
                std::to_string(button->y + button->height / 2) + " click 1"),
            0);

  // The own companion appears in its palette inside the walk area (below the 44 px of head room).
  // The overlay follows the capsule as it turns from the waiting card into the focus pill.
  std::unique_ptr<ScreenImage> shot;
  Rect sprite;
  std::string seen = "nothing";
  ASSERT_TRUE(poll_until(
      [&] {
        drain();
        overlay = testing_support::find_window(display_, "PELORINE Field");
        if (!overlay) return false;
        shot = std::make_unique<ScreenImage>(display_, *overlay);
        int count = tabby_box(*shot, sprite);
        seen =
            std::to_string(count) + " pixels in " + std::to_string(sprite.width) + "x" + std::to_string(sprite.height);
        return count > 300 && sprite.width <= 48 && sprite.height <= 48;
      },
      30s))
      << "the own companion never appeared (last seen: " << seen << "; screen in "
      << save_screen("field_e2e_no_companion.ppm") << ")\n"
      << app.output();
  Rect walk_area{overlay->x, overlay->y + 44, 320, 220};
  EXPECT_TRUE(walk_area.contains(overlay->x + sprite.x, overlay->y + sprite.y));
  EXPECT_TRUE(walk_area.contains(overlay->x + sprite.x + sprite.width - 1, overlay->y + sprite.y + sprite.height - 1));

  // Around the companion (and its soft shadow) the overlay shows the window below, untouched.
  EXPECT_EQ(differing_outside(*shot, sprite), 0)
      << "first at " << first_differing(*shot, sprite) << "; sprite at " << sprite.x << "," << sprite.y << " "
      << sprite.width << "x" << sprite.height << " (screen in " << save_screen("field_e2e_first_shot.ppm") << ")";
  Rect companion{sprite.x - 8, sprite.y - 8, sprite.width + 16, sprite.height + 16};

  // A click on a transparent spot of the overlay reaches the window below.
  int cx = companion.x > 40 ? overlay->x + 10 : overlay->x + 300;
  int cy = overlay->y + 20;
  XEvent stale;
  while (XCheckWindowEvent(display_, below_, ButtonPressMask, &stale)) {
  }
  ASSERT_EQ(run("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " click 1"), 0);
  EXPECT_TRUE(button_pressed_below(5s)) << "the click did not pass through the overlay";

  // The companion walks off within 18 s of standing. Every frame of the walk shows one sprite
  // (a stretch makes it at most 9 % taller), and where it walked the window below shows again.
  const Rect start = sprite;
  bool moved = false;
  Rect last{};
  std::string smear, residue = "none", residue_shot;
  bool walked = poll_until(
      [&] {
        drain();
        ScreenImage frame(display_, *overlay);
        Rect now;
        if (tabby_box(frame, now) < 300) return false;
        if (now.width > 56 || now.height > 56) {
          if (smear.empty()) smear = save_screen("field_e2e_smear.ppm");
          return false;
        }
        moved = moved || std::abs(now.x - start.x) + std::abs(now.y - start.y) >= 8;
        bool settled =
            moved && now.x == last.x && now.y == last.y && now.width == last.width && now.height == last.height;
        last = now;
        if (!settled) return false;
        int differing = differing_outside(frame, now);
        if (differing == 0) return true;
        residue = std::to_string(differing) + " pixels outside the companion at " + std::to_string(now.x) + "," +
                  std::to_string(now.y) + " " + std::to_string(now.width) + "x" + std::to_string(now.height) +
                  ", first at " + first_differing(frame, now);
        residue_shot = save_screen("field_e2e_residue.ppm");
        return false;
      },
      40s);
  EXPECT_TRUE(smear.empty()) << "the walk left a trail (screen in " << smear << ")";
  EXPECT_TRUE(walked) << (moved ? "the walk left the overlay changed behind it (last: " + residue + "; screen in " +
                                      residue_shot + ")"
                                : std::string("the companion never walked"));

  kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait(20s), std::optional<int>(0));
}

}  // namespace
