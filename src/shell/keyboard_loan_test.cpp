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
  // The server's own focus: at once, unless it drops the request. The
  // window manager's idea of the active window does not follow it.
  bool set_focus_directly(NativeWindowId to) override {
    ops.push_back("directly to " + std::to_string(to));
    if (direct_fails) return false;
    server_focus = to;
    return true;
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
  bool direct_fails = false;
  NativeWindowId server_focus = kEditor;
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

// A window manager that leaves the request unanswered (a tiling one): the
// press is the user's, so the focus is set directly, and given back so.
TEST(KeyboardLoan, PastAWindowManagerThatDoesNotAnswerTheFocusIsSetDirectly) {
  FakeFocus wm;
  wm.refuses = true;
  KeyboardLoan loan;
  loan.take(wm);
  wm.settle();
  EXPECT_TRUE(loan.waiting());
  EXPECT_EQ(loan.unanswered(wm), KeyboardLoan::Outcome::TakenDirectly);
  EXPECT_FALSE(loan.waiting());
  EXPECT_TRUE(loan.held());
  EXPECT_EQ(wm.server_focus, kCapsule);
  EXPECT_EQ(wm.take_ops(), (Ops{"focusable", "take from 7", "directly to 40"}));

  loan.give_back(wm);
  EXPECT_EQ(wm.server_focus, kEditor);
  EXPECT_TRUE(wm.pending.empty()) << "nothing asked of the window manager that did not answer";
  EXPECT_EQ(wm.take_ops(), (Ops{"directly to 7", "unfocusable"}));

  // A window manager that followed the direct focus (it reports the
  // borrower active) is asked for the lender as usual.
  loan.take(wm);
  wm.settle();
  EXPECT_TRUE(loan.held());
  EXPECT_EQ(wm.server_focus, kCapsule);
  wm.focus = kCapsule;
  wm.refuses = false;
  wm.take_ops();
  loan.give_back(wm);
  wm.settle();
  EXPECT_EQ(wm.focus, kEditor);
  EXPECT_EQ(wm.take_ops(), (Ops{"give to 7", "unfocusable"}));

  // A manager that answered in time is never passed by.
  FakeFocus kind;
  KeyboardLoan second;
  second.take(kind);
  kind.settle();
  second.focus_arrived();
  EXPECT_EQ(second.unanswered(kind), KeyboardLoan::Outcome::Held);
  EXPECT_EQ(kind.take_ops(), (Ops{"focusable", "take from 7"}));
}

// Keys typed while a loan waits for a window manager that will not answer
// reach the lender: once one has let a request go unanswered, later loans
// take the focus directly at once, with no wait (and so no timer) at all.
TEST(KeyboardLoan, AfterAnUnansweredLoanLaterLoansTakeTheFocusDirectly) {
  FakeFocus wm;
  KeyboardLoan loan;
  // A loan answered in time leaves later loans asking the window manager.
  loan.take(wm);
  wm.settle();
  loan.focus_arrived();
  EXPECT_EQ(loan.unanswered(wm), KeyboardLoan::Outcome::Held);
  loan.give_back(wm);
  wm.settle();
  wm.take_ops();
  loan.take(wm);
  EXPECT_TRUE(loan.waiting());
  EXPECT_EQ(wm.take_ops(), (Ops{"focusable", "take from 7"}));
  wm.settle();
  loan.give_back(wm);
  wm.settle();
  ASSERT_EQ(wm.focus, kEditor);

  // One left unanswered.
  wm.refuses = true;
  loan.take(wm);
  wm.settle();
  ASSERT_EQ(loan.unanswered(wm), KeyboardLoan::Outcome::TakenDirectly);
  loan.give_back(wm);
  wm.take_ops();

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    loan.take(wm);
    EXPECT_FALSE(loan.waiting()) << "nothing left to wait for";
    EXPECT_TRUE(loan.held());
    EXPECT_EQ(wm.server_focus, kCapsule);
    EXPECT_EQ(wm.take_ops(), (Ops{"focusable", "directly to 40"}));
    EXPECT_TRUE(wm.pending.empty()) << "nothing asked of the window manager";
    loan.give_back(wm);
    EXPECT_EQ(wm.server_focus, kEditor);
    EXPECT_EQ(wm.take_ops(), (Ops{"directly to 7", "unfocusable"}));
  }

  // When the server drops the direct request, the window manager is asked
  // and waited for as before.
  wm.direct_fails = true;
  loan.take(wm);
  EXPECT_TRUE(loan.waiting());
  EXPECT_EQ(wm.take_ops(), (Ops{"focusable", "directly to 40", "take from 7"}));
}

TEST(KeyboardLoan, WhenEvenTheDirectFocusFailsTheLoanEndsAndSaysSo) {
  FakeFocus wm;
  wm.refuses = true;
  wm.direct_fails = true;
  KeyboardLoan loan;
  loan.take(wm);
  wm.settle();
  EXPECT_EQ(loan.unanswered(wm), KeyboardLoan::Outcome::Refused);
  EXPECT_FALSE(loan.held());
  EXPECT_FALSE(wm.focusable);
  EXPECT_EQ(wm.focus, kEditor);
  EXPECT_EQ(wm.take_ops(), (Ops{"focusable", "take from 7", "directly to 40", "unfocusable"}));
  // The field's own leaving afterwards gives nothing back; a new press asks anew.
  loan.give_back(wm);
  EXPECT_EQ(wm.take_ops(), Ops{});
  wm.refuses = false;
  loan.take(wm);
  wm.settle();
  EXPECT_EQ(wm.focus, kCapsule);
}

}  // namespace
