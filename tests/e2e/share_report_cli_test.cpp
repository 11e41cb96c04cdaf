// Sharing and issue reports through the real program, headless: the test
// build with a stand-in for xdg-open, XDG user directories in a temp home,
// and the feedback origin on a closed loopback port.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "share/png.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::Subprocess;
using testing_support::TempDir;

// Binary mode keeps the PNG bytes as they are. A file that cannot be opened reads as empty, so the
// comparison in the test fails rather than this function.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A temporary home whose user directories, log directory and browser opener all lie inside it, so
// a test can look at everything the program leaves behind.
struct Home {
  TempDir dir;
  Home() {
    std::filesystem::create_directories(dir / "config");
    std::filesystem::create_directories(dir / "Downloads");
    std::filesystem::create_directories(dir / "state" / "com.pelorine.desktop");
    // Desk is named here but not created, unlike Downloads, so the report's export has to make the
    // desktop folder itself.
    std::ofstream(dir / "config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"" << (dir / "Desk").string() << "\"\n"
                                                     << "XDG_DOWNLOAD_DIR=\"" << (dir / "Downloads").string() << "\"\n";
    auto opener = dir / "opener";
    // The script writes its first argument, the address to open, into the file "opened" with no
    // newline added. The stream is a temporary and closes here; a script still open for writing
    // could not be executed.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (dir / "opened").string() << "'\n";
    ::chmod(opener.c_str(), 0755);
  }
  std::map<std::string, std::string> env(const std::string& feedback_origin) const {
    return {{"HOME", dir.path().string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"XDG_STATE_HOME", (dir / "state").string()},
            {"XDG_DATA_HOME", (dir / "data").string()},
            {"PELORINE_TESTBED_OPENER", (dir / "opener").string()},
            {"PELORINE_FEEDBACK_ORIGIN", feedback_origin}};
  }
};

// Looks through the output line by line for the first object whose "answer" equals the id. Log
// lines, events and a last line cut short are skipped, and nullopt means no answer was printed.
std::optional<base::Json> answer(const Subprocess& p, int id) {
  std::istringstream lines(p.output());
  std::string line;
  while (std::getline(lines, line)) {
    auto j = base::parse_json(line);
    if (j && j->is_object() && j->contains("answer") && (*j)["answer"] == id) return j;
  }
  return std::nullopt;
}

// Port 9 lies below the ephemeral range, so no server a test (or a second
// copy of the suite) starts can be listening there; a port freed by a closed
// server could be handed to one.
std::string closed_origin() { return "http://127.0.0.1:9"; }

TEST(HeadlessShareAndReport, AShareWithoutClipboardIsSavedInDownloads) {
  Home home;
  // Four bytes a pixel: 1200 * 675 * 4 = 3,240,000. Alpha is 0x7F as well, so the pixel comparison
  // below also shows that partly transparent pixels survive the round trip.
  share::RgbaImage image{1200, 675, std::vector<std::uint8_t>(1200 * 675 * 4, 0x7F)};
  auto png = share::encode_png(image).value();
  base::Json cmd = {
      {"id", 1},
      {"window", "capsule"},
      {"cmd", "share_image"},
      {"args", {{"record", {{"kind", "today"}, {"completedSessions", 2}, {"focusedMinutes", 61}}}, {"png", png}}}};
  // With neither display variable set there is no display server and so no clipboard to reach,
  // which forces the fallback to a file.
  Subprocess p(PELORINE_TESTBED_BIN, {"--headless"}, home.env(closed_origin()), {"DISPLAY", "WAYLAND_DISPLAY"});
  ASSERT_TRUE(p.started());
  p.write_line(base::to_line(cmd));
  p.write_line(
      R"({"id":2,"window":"overlay","cmd":"share_image","args":{"record":{"kind":"today","completedSessions":2,"focusedMinutes":61},"png":[1]}})");
  ASSERT_TRUE(p.read_until(R"("answer":2)"));
  ASSERT_TRUE(p.read_until(R"("answer":1)"));
  // Closing the input ends the program, so both answers are awaited first.
  p.close_stdin();
  ASSERT_EQ(p.wait(), 0);

  auto first = answer(p, 1);
  ASSERT_TRUE(first) << p.output();
  EXPECT_EQ((*first)["ok"], true) << p.output();
  auto name = (*first)["value"]["savedName"].get<std::string>();
  EXPECT_EQ((*first)["value"]["image"], "saved");
  EXPECT_EQ((*first)["value"]["browserOpened"], true);
  EXPECT_TRUE(name.starts_with("pelorine-") && name.ends_with(".png")) << name;
  auto saved = read_file(home.dir / "Downloads" / name);
  auto decoded = share::validate_png(std::vector<std::uint8_t>(saved.begin(), saved.end()));
  ASSERT_TRUE(decoded.ok());
  // Compares pixels and not file bytes, so the program is free to encode the image again.
  EXPECT_EQ(decoded->pixels, image.pixels);
  EXPECT_TRUE(read_file(home.dir / "opened").starts_with("https://x.com/intent/tweet?text="));
  // The one-byte "png" in this call is no image either, yet the answer names the window: that
  // refusal comes first.
  EXPECT_EQ(base::to_line(*answer(p, 2)), R"({"answer":2,"ok":false,"error":"share_window_not_allowed"})");
}

// Nothing listens at the feedback origin, so each delivery fails. The issue report falls back to a
// folder on the desktop and still answers ok, while the feedback message has no such fallback and
// answers delivery_failed.
TEST(HeadlessShareAndReport, AnUndeliveredIssueReportIsExportedToTheDesktop) {
  Home home;
  auto log_dir = home.dir / "state" / "com.pelorine.desktop";
  // Seeds a rotated log before the start, so the export can be checked for carrying it over
  // unchanged next to the current one.
  std::ofstream(log_dir / "pelorine.log.jsonl.old") << "{\"event\":\"window_pair_shown\"}\n";
  Subprocess p(PELORINE_TESTBED_BIN, {"--headless"}, home.env(closed_origin()), {"DISPLAY", "WAYLAND_DISPLAY"});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.read_until("activation_policy_prohibited"));
  p.write_line(R"({"id":1,"window":"capsule","cmd":"report_issue","args":{}})");
  p.write_line(R"({"id":2,"window":"feedback","cmd":"send_feedback","args":{"message":"  hi  "}})");
  p.write_line(R"({"id":3,"window":"overlay","cmd":"open_privacy_policy","args":{}})");
  ASSERT_TRUE(p.read_until(R"("answer":1)"));
  ASSERT_TRUE(p.read_until(R"("answer":2)"));
  ASSERT_TRUE(p.read_until(R"("answer":3)"));
  p.close_stdin();
  ASSERT_EQ(p.wait(), 0);

  EXPECT_EQ(base::to_line(*answer(p, 1)), R"({"answer":1,"ok":true,"value":"exported"})");
  EXPECT_EQ(base::to_line(*answer(p, 2)), R"({"answer":2,"ok":false,"error":{"code":"delivery_failed"}})");
  EXPECT_EQ(base::to_line(*answer(p, 3)), R"({"answer":3,"ok":false,"error":"privacy_window_not_allowed"})");
  std::filesystem::path folder;
  // Keeps the last entry found; one is expected. If Desk is empty, folder stays empty and the name
  // check below fails.
  for (const auto& e : std::filesystem::directory_iterator(home.dir / "Desk")) folder = e.path();
  ASSERT_TRUE(folder.filename().string().starts_with("pelorine-report-")) << folder;
  EXPECT_TRUE(std::filesystem::exists(folder / "pelorine.log.jsonl"));
  EXPECT_EQ(read_file(folder / "pelorine.log.jsonl.old"), "{\"event\":\"window_pair_shown\"}\n");
  // Read from the state directory and not from the exported copy, since the failure may be logged
  // after the copy was made.
  EXPECT_NE(read_file(log_dir / "pelorine.log.jsonl").find("feedback_send_failed"), std::string::npos);
}

}  // namespace
