/*
 * Compares rendered events with literal JSON, then drives the log through init and write and
 * checks captured standard output against the files on disk. The log path is process-wide, so
 * tests that set it finish with unset_log, and the test that needs it absent starts with the same
 * call. Capture begins before the writes and is collected before the results are compared. The
 * file tests cover directory creation, rotation, permissions, links, failed rotation and
 * concurrent writers.
 */
#include "logging/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

using logging::LogEvent;
using testing_support::TempDir;

// Reads in binary so that newlines are compared as stored. A file that cannot be opened yields an
// empty string, so a missing log shows up as a mismatch against the expected text.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates first, so earlier content never counts towards the size; a size of 0 leaves an empty
// file.
void write_size(const std::filesystem::path& p, std::size_t size, char fill = 'x') {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::string block(size, fill);
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// Leaves the process-wide log unset (init clears the path before it fails).
void unset_log() {
  TempDir d;
  write_size(d / "file", 1);
  // "file" is a regular file, so no directory can be made beneath it and init has to fail.
  // ASSERT_TRUE on the error code therefore expects an error.
  ASSERT_TRUE(logging::init(d / "file" / "sub" / "pelorine.log.jsonl"));
  ASSERT_FALSE(logging::current_path().has_value());
}

TEST(LogRender, EveryEventShape) {
  using namespace logging;
  // The expected strings are whole lines, so field order, quoting and spacing are all compared
  // exactly. The cases cover events without fields, each of the three value types, and the
  // three-field event with both values of its flag.
  const std::vector<std::pair<LogEvent, std::string>> cases = {
      {LogEvent::activation_policy_prohibited(), R"({"event":"activation_policy_prohibited"})"},
      {LogEvent::feedback_sent(), R"({"event":"feedback_sent"})"},
      {LogEvent::history_window_opened(HistoryEntrySurface::TrayMenu),
       R"({"event":"history_window_opened","entry_surface":"tray_menu"})"},
      {LogEvent::history_window_opened(HistoryEntrySurface::CapsuleDots),
       R"({"event":"history_window_opened","entry_surface":"capsule_dots"})"},
      {LogEvent::local_store_recovered(), R"({"event":"local_store_recovered","recovered":true})"},
      {LogEvent::local_store_sessions_lost(2048), R"({"event":"local_store_sessions_lost","sessions":2048})"},
      {LogEvent::local_store_write_failed(LogErrorCode::InvalidTimerOutcome),
       R"({"event":"local_store_write_failed","code":"invalid_timer_outcome"})"},
      {LogEvent::presence_activate_failed(PresenceActivateFailureReason::Rejected),
       R"({"event":"presence_activate_failed","reason":"rejected"})"},
      {LogEvent::presence_join_failed(PresenceJoinFailureReason::UnsupportedProtocol),
       R"({"event":"presence_join_failed","reason":"unsupported_protocol"})"},
      {LogEvent::presence_token_failed(PresenceTokenFailureReason::RevocationPropagationFailed),
       R"({"event":"presence_token_failed","reason":"revocation_propagation_failed"})"},
      {LogEvent::surface_change_failed(SurfaceKind::Card, SurfaceStage::SetPosition),
       R"({"event":"surface_change_failed","surface":"card","stage":"set_position"})"},
      {LogEvent::surface_change_requested(SurfaceKind::Capsule),
       R"({"event":"surface_change_requested","surface":"capsule"})"},
      {LogEvent::tray_initialized(), R"({"event":"tray_initialized","items":6})"},
      {LogEvent::tray_unregistered(), R"({"event":"tray_unregistered"})"},
      {LogEvent::tray_registered_late(), R"({"event":"tray_registered_late"})"},
      {LogEvent::web_page_reloaded(PageWindow::Overlay, PageReloadCause::Wait),
       R"({"event":"web_page_reloaded","window":"overlay","cause":"wait"})"},
      {LogEvent::web_page_reloaded(PageWindow::Capsule, PageReloadCause::UserRequest),
       R"({"event":"web_page_reloaded","window":"capsule","cause":"user_request"})"},
      {LogEvent::update_check_started(UpdateTriggerLog::Manual),
       R"({"event":"update_check_started","trigger":"manual"})"},
      {LogEvent::update_failed(UpdateFailureStageLog::InstallLocation),
       R"({"event":"update_failed","stage":"install_location"})"},
      {LogEvent::web_process_terminated(PageWindow::Capsule, PageLossReason::Crashed, true),
       R"({"event":"web_process_terminated","window":"capsule","reason":"crashed","reloaded":true})"},
      {LogEvent::web_process_terminated(PageWindow::Overlay, PageLossReason::Memory, false),
       R"({"event":"web_process_terminated","window":"overlay","reason":"memory","reloaded":false})"},
      {LogEvent::window_drag_failed(), R"({"event":"window_drag_failed"})"},
      {LogEvent::window_operation_failed(WindowOperation::HideBeforeQuit),
       R"({"event":"window_operation_failed","operation":"hide_before_quit"})"},
      {LogEvent::window_pair_composited(false), R"({"event":"window_pair_composited","composited":false})"},
      {LogEvent::window_pair_initialized(), R"({"event":"window_pair_initialized","overlay_click_through":true})"},
      {LogEvent::window_pair_shown(), R"({"event":"window_pair_shown"})"},
  };
  for (const auto& [event, want] : cases) EXPECT_EQ(logging::render(event), want);
}

// The enumerators have no explicit values, so casting 0 to 40 visits the 41 kinds in declaration
// order.
TEST(LogRender, NamesAreUniqueSnakeCaseInDeclarationOrder) {
  std::set<std::string> seen;
  for (std::size_t i = 0; i < logging::kLogEventCount; ++i) {
    auto name = std::string(logging::event_name(static_cast<logging::LogEventKind>(i)));
    // insert reports false in second when the name is already in the set, which is how a duplicate
    // is caught.
    EXPECT_TRUE(seen.insert(name).second) << name;
    // npos means that no character falls outside lowercase letters and the underscore. Digits
    // would fail too, as would a quote or backslash, which render would write unescaped.
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos) << name;
  }
  // Pins the text of the first and last enumerators.
  EXPECT_EQ(logging::event_name(logging::LogEventKind::ActivationPolicyProhibited), "activation_policy_prohibited");
  EXPECT_EQ(logging::event_name(logging::LogEventKind::WindowPairShown), "window_pair_shown");
}

TEST(LogHistoryEntrySurface, ParsesOnlyTheTwoValues) {
  EXPECT_EQ(logging::parse_history_entry_surface("tray_menu"), logging::HistoryEntrySurface::TrayMenu);
  EXPECT_EQ(logging::parse_history_entry_surface("capsule_dots"), logging::HistoryEntrySurface::CapsuleDots);
  // Matching is exact: neither a part of a value nor a different letter case is accepted.
  EXPECT_FALSE(logging::parse_history_entry_surface("menu"));
  EXPECT_FALSE(logging::parse_history_entry_surface("Tray_menu"));
}

TEST(LogWrite, BeforeInitGoesToStdoutOnly) {
  // Clears the path first so that the result does not depend on which test ran before.
  unset_log();
  testing::internal::CaptureStdout();
  logging::write(LogEvent::feedback_sent());
  // The trailing newline is added while printing; render returns the line without it.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\"event\":\"feedback_sent\"}\n");
  EXPECT_FALSE(logging::current_path().has_value());
}

TEST(LogWrite, InitCreatesDirectoriesAndAppends) {
  TempDir d;
  // Neither directory level is made here, so init has to create both.
  auto path = d / "state" / "com.pelorine.desktop" / "pelorine.log.jsonl";
  // init returns an error code that is true on failure, so ASSERT_FALSE means success.
  ASSERT_FALSE(logging::init(path));
  EXPECT_EQ(logging::current_path(), path);
  testing::internal::CaptureStdout();
  logging::write(LogEvent::window_pair_shown());
  // A second event shows that the file is appended to rather than overwritten, and that both
  // outputs keep the same order.
  logging::write(LogEvent::settings_selected());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "{\"event\":\"window_pair_shown\"}\n{\"event\":\"settings_selected\"}\n");
  EXPECT_EQ(read_file(path), "{\"event\":\"window_pair_shown\"}\n{\"event\":\"settings_selected\"}\n");
  unset_log();
}

TEST(LogWrite, InitFailureLeavesLogOnStdout) {
  TempDir d;
  // A three-byte regular file stands where a directory is needed, so creating "logs" beneath it
  // fails.
  write_size(d / "blocker", 3);
  auto err = logging::init(d / "blocker" / "logs" / "pelorine.log.jsonl");
  EXPECT_TRUE(err);
  EXPECT_FALSE(logging::current_path().has_value());
  testing::internal::CaptureStdout();
  logging::write(LogEvent::feedback_sent());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\"event\":\"feedback_sent\"}\n");
  // A path that runs through a regular file counts as not found, so exists returns false here
  // instead of throwing.
  EXPECT_FALSE(std::filesystem::exists(d / "blocker" / "logs"));
}

TEST(LogRotation, RotatesOnlyAboveTheLimitAndReplacesTheOldCopy) {
  struct Case {
    std::uintmax_t size;
    bool rotates;
  };
  // The two sizes sit on either side of the strict comparison: exactly the limit must not rotate,
  // one byte more must.
  for (const Case c : {Case{logging::kRotateAboveBytes, false}, Case{logging::kRotateAboveBytes + 1, true}}) {
    TempDir d;
    auto path = d / "pelorine.log.jsonl";
    auto old = d / "pelorine.log.jsonl.old";
    ASSERT_EQ(logging::rotated_path(path), old);
    ASSERT_FALSE(logging::init(path));
    // Written after init, which sets the path but does not open or create the log file.
    write_size(path, c.size);
    // Ten bytes of another letter make the earlier copy easy to tell from a newly rotated log.
    write_size(old, 10, 'o');
    testing::internal::CaptureStdout();
    logging::write(LogEvent::feedback_sent());
    (void)testing::internal::GetCapturedStdout();
    if (c.rotates) {
      // The old copy now has the full log's size instead of 10 bytes, and the new log holds just
      // the line that triggered the rotation.
      EXPECT_EQ(std::filesystem::file_size(old), c.size) << "old copy replaced by the full log";
      EXPECT_EQ(read_file(path), "{\"event\":\"feedback_sent\"}\n");
    } else {
      EXPECT_EQ(std::filesystem::file_size(old), 10u);
      // The line {"event":"feedback_sent"} has 25 characters and the newline makes 26, so the file
      // grows from 5,242,880 to 5,242,906 bytes.
      EXPECT_EQ(std::filesystem::file_size(path), c.size + 26);
    }
  }
  unset_log();
}

// The log is the owner's alone whatever the umask, also in a folder that
// earlier builds left readable to everyone; its rotated copy keeps that
// mode, and a log file that exists keeps its own.
TEST(LogWrite, NewLogFilesAreTheOwnersAloneAndExistingOnesKeepTheirMode) {
  // Keeps the nine permission bits and drops the file type, so the result compares directly with
  // values such as 0600.
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  // 022 leaves a requested 0600 unchanged, but 0277 would reduce it to 0400. The second mask thus
  // shows that the mode does not depend on the umask.
  for (mode_t mask : {mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    TempDir d;
    std::filesystem::create_directories(d / "logs");
    std::filesystem::permissions(d / "logs", std::filesystem::perms(0755));
    auto path = d / "logs" / "pelorine.log.jsonl";
    ASSERT_FALSE(logging::init(path));
    // The umask belongs to the whole process, so it is changed only around the writes and put back
    // before other files are made.
    const mode_t previous = ::umask(mask);
    testing::internal::CaptureStdout();
    logging::write(LogEvent::feedback_sent());
    // Growing the file in place keeps its mode and pushes it one byte over the limit, so the next
    // write rotates it.
    std::filesystem::resize_file(path, logging::kRotateAboveBytes + 1);
    logging::write(LogEvent::feedback_sent());
    (void)testing::internal::GetCapturedStdout();
    ::umask(previous);
    // This file was created by the second write, while the rotated one was created by the first
    // and then renamed. Both creations happened under the mask being tested.
    EXPECT_EQ(mode(path), 0600u);
    EXPECT_EQ(mode(logging::rotated_path(path)), 0600u);
    // Only the second line is here; the first moved away with the rotated copy.
    EXPECT_EQ(read_file(path), "{\"event\":\"feedback_sent\"}\n");
  }

  TempDir d;
  auto path = d / "pelorine.log.jsonl";
  write_size(path, 0);
  // The log exists with 0644 before init, so the write below appends to it instead of creating it.
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  ASSERT_FALSE(logging::init(path));
  testing::internal::CaptureStdout();
  logging::write(LogEvent::feedback_sent());
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(mode(path), 0644u);
  EXPECT_EQ(read_file(path), "{\"event\":\"feedback_sent\"}\n");
  unset_log();
}

// A link in place of the log (left by anyone who could write the folder),
// symbolic or hard, is never written through; the line still goes to
// standard output.
TEST(LogWrite, ALinkInPlaceOfTheLogIsNotFollowed) {
  TempDir d;
  auto path = d / "pelorine.log.jsonl";
  enum class Link { Dangling, Symbolic, Hard };
  for (const Link link : {Link::Dangling, Link::Symbolic, Link::Hard}) {
    SCOPED_TRACE(static_cast<int>(link));
    // The dangling case uses a name at which no file is ever made; the other two share a target
    // with known content.
    const auto target = d / (link == Link::Dangling ? "missing" : "elsewhere");
    // Removes the previous round's entry. For a symbolic link this deletes the link itself, not
    // what it points to.
    std::filesystem::remove(path);
    std::filesystem::remove(target);
    // The known content reveals a write through the link, since any added line would change it.
    if (link != Link::Dangling) std::ofstream(target, std::ios::binary) << "keep\n";
    if (link == Link::Hard) {
      std::filesystem::create_hard_link(target, path);
    } else {
      std::filesystem::create_symlink(target, path);
    }
    // init still succeeds because it only prepares the directory; the link is met when write opens
    // the file.
    ASSERT_FALSE(logging::init(path));
    testing::internal::CaptureStdout();
    logging::write(LogEvent::feedback_sent());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\"event\":\"feedback_sent\"}\n");
    // The symbolic links must still be links afterwards, so the log has not replaced them with a
    // file of its own. A hard link is an ordinary directory entry and never reports as symbolic.
    EXPECT_EQ(std::filesystem::is_symlink(path), link != Link::Hard);
    if (link == Link::Dangling) {
      // Opening a dangling link for creation could make its target, so the target must still be
      // absent.
      EXPECT_FALSE(std::filesystem::exists(target));
    } else {
      EXPECT_EQ(read_file(target), "keep\n");
    }
  }
  unset_log();
}

TEST(LogRotation, OldCopyThatCannotBeRemovedKeepsLinesOutOfTheFile) {
  TempDir d;
  auto path = d / "pelorine.log.jsonl";
  auto old = logging::rotated_path(path);
  ASSERT_FALSE(logging::init(path));
  write_size(path, logging::kRotateAboveBytes + 1);
  // A non-empty directory in place of the old copy cannot be unlinked.
  std::filesystem::create_directories(old / "stuck");
  testing::internal::CaptureStdout();
  // Both writes try to rotate, fail to unlink the directory and give up before opening the log,
  // yet both lines still reach standard output.
  logging::write(LogEvent::feedback_sent());
  logging::write(LogEvent::feedback_send_failed());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "{\"event\":\"feedback_sent\"}\n{\"event\":\"feedback_send_failed\"}\n");
  EXPECT_EQ(std::filesystem::file_size(path), logging::kRotateAboveBytes + 1) << "oversized log not appended to";

  // Once the obstacle is gone the next line rotates and is written.
  std::filesystem::remove_all(old);
  testing::internal::CaptureStdout();
  logging::write(LogEvent::settings_selected());
  (void)testing::internal::GetCapturedStdout();
  // Only the third line is present: the two dropped earlier are not kept for a later attempt.
  EXPECT_EQ(read_file(path), "{\"event\":\"settings_selected\"}\n");
  EXPECT_EQ(std::filesystem::file_size(old), logging::kRotateAboveBytes + 1);
  unset_log();
}

// Eight threads write 200 lines each, so both outputs must hold 1,600 complete lines. The order
// between threads is not checked.
TEST(LogWrite, ConcurrentLinesStayWhole) {
  TempDir d;
  auto path = d / "pelorine.log.jsonl";
  ASSERT_FALSE(logging::init(path));
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Even and odd threads write lines of different length and content, so a mixture of two
        // lines is unlikely to pass as valid JSON.
        logging::write(t % 2 == 0 ? LogEvent::surface_change_failed(logging::SurfaceKind::Card,
                                                                    logging::SurfaceStage::OverlayPosition)
                                  : LogEvent::history_window_opened(logging::HistoryEntrySurface::CapsuleDots));
      }
    });
  }
  // All threads must finish before the capture ends, or late lines would be missing from it.
  for (auto& th : threads) th.join();
  std::string out = testing::internal::GetCapturedStdout();
  for (const std::string& text : {read_file(path), out}) {
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      // The last argument turns exceptions off, so a broken line gives a discarded value and the
      // assertion can print it.
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(parsed.is_discarded()) << line;
      ASSERT_TRUE(parsed.contains("event"));
      ++count;
    }
    // The count catches lines that were lost whole, which parsing the remaining ones would not
    // show.
    EXPECT_EQ(count, kThreads * kLines);
  }
  unset_log();
}

}  // namespace
