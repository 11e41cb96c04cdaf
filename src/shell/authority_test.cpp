/*
 * Checks the decision twice: on an authority built by hand, where a table of calls covers the
 * reasons for each answer, and on the one the program's configuration builds, so that a changed
 * grant there fails here.
 */
#include "shell/authority.hpp"

#include <gtest/gtest.h>

#include "config/app_context.hpp"

namespace {

TEST(AccessAuthority, DeniedFirstThenLocalPagesOfGrantedWindowsElseRefused) {
  shell::Grant four{{"capsule", "feedback", "history", "overlay"}};
  // image_from_bytes is granted to the same windows as the others, so only the denied set can
  // explain its refusal.
  shell::AccessAuthority authority({{"emit_to", four}, {"close_window", four}, {"image_from_bytes", four}},
                                   {"image_from_bytes"});
  struct Case {
    const char* op;
    const char* label;
    bool local;
    bool permitted;
  };
  // Each refused row changes one field of a permitted row, so a failure points at the check that
  // broke.
  const Case cases[] = {
      {"emit_to", "capsule", true, true},
      {"emit_to", "overlay", true, true},
      {"close_window", "history", true, true},
      {"close_window", "feedback", true, true},
      {"emit_to", "capsule", false, false},
      {"close_window", "history", false, false},
      {"emit_to", "other", true, false},
      {"close_window", "other", true, false},
      {"image_from_bytes", "capsule", true, false},  // denied although also allowed
      {"menu_new", "capsule", true, false},          // neither allowed nor denied
      {"emit_to", "Capsule", true, false},           // labels match exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authority.permits(c.op, c.label, c.local), c.permitted) << c.op << " " << c.label << " " << c.local;
  }
  EXPECT_FALSE(shell::AccessAuthority().permits("emit_to", "capsule", true)) << "no authority grants nothing";
}

TEST(AccessAuthority, TheProgramsGrantCoversItsFourWindowsAndBothOperations) {
  const auto authority = config::access_authority();
  for (const char* label : {"capsule", "feedback", "history", "overlay", "other"}) {
    // The label other is the control: it must be refused even for a local page.
    const bool granted = std::string(label) != "other";
    for (auto op : {shell::kOpEmitTo, shell::kOpCloseWindow}) {
      EXPECT_EQ(authority.permits(op, label, true), granted) << op << " " << label;
      EXPECT_FALSE(authority.permits(op, label, false)) << op << " " << label;
    }
  }
}

}  // namespace
