#include "shell/keyboard_loan.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace {

using shell::KeyboardLoan;
using shell::NativeWindowId;

constexpr NativeWindowId kCapsule = 40;
constexpr NativeWindowId kEditor = 7;
constexpr NativeWindowId kBrowser = 9;

// A window manager that answers focus requests in order, when told to (as a
// real one does, some time after the request).
class FakeFocus final : public shell::FocusSystem {
 public:
  NativeWindowId self() override { return kCapsule; }
  NativeWindowId focused() override { return focus; }
  void set_focusable(bool on) override {
    focusable = on;
    ops.push_back(on ? "focusable" : "unfocusable");
  }
  void take_focus(NativeWindowId from) override {
    ops.push_back("take from " + std::to_string(from));
    pending.push_back(kCapsule);
  }
  void give_focus(NativeWindowId to) override {
    ops.push_back("give to " + std::to_string(to));
    pending.push_back(to);
  }
  // Answers every request; a refusing manager leaves the capsule unfocused.
  void settle() {
    for (auto to : pending) {
      if (to == kCapsule && (refuses || !focusable)) continue;
      focus = to;
    }
    pending.clear();
  }
  std::vector<std::string> take_ops() { return std::exchange(ops, {}); }

  NativeWindowId focus = kEditor;
  bool focusable = false;
  bool refuses = false;
  std::deque<NativeWindowId> pending;
  std::vector<std::string> ops;
};

using Ops = std::vector<std::string>;

TEST(KeyboardLoan, LendsTheFocusOnceAndGivesItBackToTheWindowThatHadIt) {
  FakeFocus wm;
  KeyboardLoan loan;
  loan.take(wm);
  loan.take(wm);  // the press, then the field's own focus: one request
  wm.settle();
  EXPECT_TRUE(loan.held());
  EXPECT_EQ(wm.focus, kCapsule);
  EXPECT_EQ(wm.take_ops(), (Ops{"focusable", "take from 7"}));

  loan.give_back(wm);
  loan.give_back(wm);
  wm.settle();
  EXPECT_FALSE(loan.held());
  EXPECT_EQ(wm.focus, kEditor);
  EXPECT_FALSE(wm.focusable);
  EXPECT_EQ(wm.take_ops(), (Ops{"give to 7", "unfocusable"}));

  // A later loan reads the lender afresh.
  wm.focus = kBrowser;
  loan.take(wm);
  wm.settle();
  loan.give_back(wm);
  wm.settle();
  EXPECT_EQ(wm.focus, kBrowser);
}

TEST(KeyboardLoan, AFocusTheUserMovedElsewhereStaysThere) {
  FakeFocus wm;
  KeyboardLoan loan;
  loan.take(wm);
  wm.settle();
  wm.focus = kBrowser;  // the user clicked another window; the field lost its focus
  wm.take_ops();
  loan.give_back(wm);
  wm.settle();
  EXPECT_EQ(wm.focus, kBrowser);
  EXPECT_EQ(wm.take_ops(), (Ops{"unfocusable"}));
}

TEST(KeyboardLoan, AGiveBackBeforeTheWindowManagerAnsweredStillEndsWithTheLender) {
  for (bool refuses : {false, true}) {
    SCOPED_TRACE(refuses ? "refused" : "answered late");
    FakeFocus wm;
    wm.refuses = refuses;
    KeyboardLoan loan;
    loan.take(wm);
    loan.give_back(wm);
    wm.settle();
    EXPECT_EQ(wm.focus, kEditor);
    EXPECT_FALSE(wm.focusable);
  }
}

TEST(KeyboardLoan, AWindowThatHadTheFocusAlreadyTakesAndGivesNothing) {
  FakeFocus wm;
  wm.focus = kCapsule;
  KeyboardLoan loan;
  loan.give_back(wm);  // no loan: nothing happens
  EXPECT_EQ(wm.take_ops(), Ops{});
  loan.take(wm);
  loan.give_back(wm);
  EXPECT_EQ(wm.take_ops(), (Ops{"focusable", "unfocusable"}));
  EXPECT_EQ(wm.focus, kCapsule);
}

}  // namespace
