// The tray item against a StatusNotifierWatcher of the test's own, on the
// session bus of the run (dbus-run-session): an item no watcher took is made
// again, and the program hears once when none ever does (and once more when
// one takes it after that). The registration
// checks the tray schedules are kept here and run when the test chooses, so
// nothing waits out the real ten seconds.
#include "shell/gtk/tray.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_status_watcher.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace std::chrono_literals;
using shell::gtk::GtkTray;
using testing_support::FakeWatcher;

// A 1 x 1 PNG: the icon's pixels do not matter here.
constexpr const char* kIconBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// Runs the main loop until done holds or the (scaled) bound passes.
bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + testing_support::scaled(bound);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A call the watcher makes into this process is answered by this thread's
// loop, so the loop runs while another thread waits for the answer.
template <class F>
auto answered(F call) {
  auto result = std::async(std::launch::async, std::move(call));
  EXPECT_TRUE(iterate_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 20s));
  return result.get();
}

class GtkTrayRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    loop_->main_thread = std::this_thread::get_id();
  }

  std::shared_ptr<GtkTray> make() {
    shell::TrayOptions options;
    options.id = "pelorine";
    options.title = "PELORINE";
    gsize size = 0;
    guchar* png = g_base64_decode(kIconBase64, &size);
    options.icon_png.assign(reinterpret_cast<const char*>(png), size);
    g_free(png);
    options.items = {{"toggle-visibility", "表示/非表示", true}, {"quit-pelorine", "PELORINEを終了", true}};
    options.on_unregistered = [this] { ++unregistered_; };
    options.on_registered_late = [this] { ++registered_late_; };
    shell::gtk::TrayRegistration registration;
    registration.after = [this](std::chrono::milliseconds delay, std::function<void()> check) {
      delays_.push_back(delay);
      checks_.push_back(std::move(check));
    };
    auto tray = GtkTray::create(std::move(options), loop_, std::move(registration));
    EXPECT_TRUE(tray.ok()) << tray.error();
    return tray.ok() ? tray.value() : nullptr;
  }

  // The time the tray asked for has passed.
  void run_check() {
    ASSERT_FALSE(checks_.empty());
    auto check = std::move(checks_.front());
    checks_.pop_front();
    check();
  }

  static void expect_menu(FakeWatcher& watcher) {
    auto item = watcher.item(1s);
    ASSERT_TRUE(item);
    const auto menu_path = answered([&] { return watcher.property_path(item->first, item->second, "Menu"); });
    using Entries = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(answered([&] { return watcher.menu(item->first, menu_path); }),
              (Entries{{"表示/非表示", true}, {"PELORINEを終了", true}}));
  }

  std::shared_ptr<shell::gtk::Loop> loop_ = std::make_shared<shell::gtk::Loop>();
  std::deque<std::function<void()>> checks_;
  std::vector<std::chrono::milliseconds> delays_;
  int unregistered_ = 0;
  int registered_late_ = 0;
};

TEST_F(GtkTrayRegistration, ARefusedRegistrationIsFollowedByOneOfTheItemMadeAgain) {
  FakeWatcher watcher;
  ASSERT_TRUE(iterate_until([&] { return watcher.owns_name(); }, 10s));
  watcher.refuse_next(1);
  auto tray = make();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(iterate_until([&] { return watcher.refusals() == 1; }, 20s));
  EXPECT_FALSE(tray->registered());
  ASSERT_EQ(delays_, (std::vector<std::chrono::milliseconds>{2500ms})) << "four makings over ten seconds";

  run_check();
  ASSERT_TRUE(iterate_until([&] { return tray->registered(); }, 20s)) << "the item made again never registered";
  EXPECT_EQ(watcher.registrations(), 1);
  expect_menu(watcher);
  // The item made again is registered when its own check comes: it stays.
  run_check();
  EXPECT_TRUE(checks_.empty());
  iterate_until([] { return false; }, 200ms);
  EXPECT_EQ(watcher.registrations(), 1);
  EXPECT_EQ(unregistered_, 0);
}

TEST_F(GtkTrayRegistration, AnItemMadeBeforeTheWatcherRegistersOnceItComes) {
  auto tray = make();
  ASSERT_TRUE(tray);
  iterate_until([] { return false; }, 300ms);
  EXPECT_FALSE(tray->registered());
  FakeWatcher watcher;
  ASSERT_TRUE(iterate_until([&] { return tray->registered(); }, 20s)) << "no registration after the watcher came";
  expect_menu(watcher);
  run_check();
  EXPECT_TRUE(checks_.empty()) << "a registered item is not made again";
  EXPECT_EQ(watcher.registrations(), 1);
  EXPECT_EQ(unregistered_, 0);
  EXPECT_EQ(registered_late_, 0) << "no give-up came before";
}

TEST_F(GtkTrayRegistration, WithoutAnyWatcherTheProgramHearsOnceAndTheItemStaysUsable) {
  auto tray = make();
  ASSERT_TRUE(tray);
  for (int making = 1; making <= 4; ++making) {
    SCOPED_TRACE(making);
    ASSERT_EQ(checks_.size(), 1u);
    iterate_until([] { return false; }, 50ms);
    EXPECT_EQ(unregistered_, 0);
    run_check();
  }
  EXPECT_EQ(unregistered_, 1);
  EXPECT_TRUE(checks_.empty()) << "no check after the last";
  auto quit = tray->item("quit-pelorine");
  ASSERT_TRUE(quit);
  EXPECT_TRUE(quit->set_text("PELORINEを終了").ok());
  iterate_until([] { return false; }, 200ms);
  EXPECT_EQ(unregistered_, 1);
}

// A watcher that comes after the program heard that none took the item (a
// panel started late) still gets it, and the program hears that too, once.
TEST_F(GtkTrayRegistration, AWatcherAfterTheGiveUpGetsTheItemAndTheProgramHears) {
  auto tray = make();
  ASSERT_TRUE(tray);
  for (int making = 1; making <= 4; ++making) {
    ASSERT_EQ(checks_.size(), 1u);
    iterate_until([] { return false; }, 50ms);
    run_check();
  }
  ASSERT_EQ(unregistered_, 1);
  EXPECT_EQ(registered_late_, 0);
  FakeWatcher watcher;
  ASSERT_TRUE(iterate_until([&] { return tray->registered(); }, 20s)) << "no registration after the watcher came";
  expect_menu(watcher);
  iterate_until([] { return false; }, 200ms);
  EXPECT_EQ(registered_late_, 1);
  EXPECT_EQ(unregistered_, 1);
  EXPECT_TRUE(checks_.empty());
}

}  // namespace
