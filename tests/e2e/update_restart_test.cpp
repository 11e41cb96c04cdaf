// An installed copy of the program (the testbed in a temporary bundle) is
// offered a signed release over a loopback feed: the user's click installs
// it, a focus session defers the restart, and the restart after the session
// starts the installed program with the original arguments.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/loopback_server.hpp"
#include "support/subprocess.hpp"
#include "support/test_ca.hpp"
#include "support/update_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::Reply;

std::string command(const std::string& id, const std::string& cmd, base::Json args = base::Json::object()) {
  return base::to_line(base::Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
}

TEST(UpdateEndToEnd, InstallsOnClickDefersDuringFocusAndRestartsIntoTheNewProgram) {
  testing_support::TempDir dir;
  // Resolved, as the program compares its own path with the install path.
  const fs::path tmp = fs::canonical(dir.path());
  const fs::path home = tmp / "home";
  fs::create_directories(home);
  const fs::path bundle = tmp / "PELORINE";
  const fs::path program = bundle / "bin/pelorine-desktop";
  fs::create_directories(program.parent_path());
  fs::copy_file(PELORINE_TESTBED_BIN, program);
  ::chmod(program.c_str(), 0755);
  testing_support::write_file(bundle / "version", "1.4.0\n");

  // The release's program records the arguments it was started with.
  const fs::path record = tmp / "restarted-with";
  const auto archive =
      testing_support::bundle_archive("1.5.0", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\n");
  testing_support::MinisignKey key;
  testing_support::TestCa ca;
  testing_support::LoopbackServer server{ca.issue()};
  server.on("/a.tar.gz", Reply::with_status(200, std::string(archive.begin(), archive.end())));
  server.on("/pilot/latest.json",
            Reply::with_status(200, R"({"version":"1.5.0","platforms":{"linux-x86_64-app":{"url":")" +
                                        server.url("/a.tar.gz") + R"(","signature":")" + key.sign(archive) + "\"}}}"));

  testing_support::Subprocess p(program.string(), {"--headless", "second argument"}, {{"HOME", home.string()}},
                                {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"});
  ASSERT_TRUE(p.started());
  p.write_line(command("init", "pelorine_test_updates_init",
                       base::Json{{"installPath", program.string()},
                                  {"feed", server.url("/pilot/latest.json")},
                                  {"caPem", ca.cert_pem()},
                                  {"pubkey", key.pubkey_setting()}}));
  ASSERT_TRUE(p.read_until(R"({"answer":"init","ok":true,"value":null})")) << p.output();
  EXPECT_NE(p.output().find(R"({"update_item":{"text":"更新を確認"}})"), std::string::npos) << p.output();

  p.write_line(command("click-1", "pelorine_test_update_click"));
  ASSERT_TRUE(p.read_until(R"({"event":"update_install_ready"})", std::chrono::seconds(60))) << p.output();
  ASSERT_TRUE(p.read_until(R"({"update_item":{"enabled":true}})")) << p.output();
  EXPECT_NE(p.output().find(R"({"event":"update_check_started","trigger":"manual"})"), std::string::npos);
  EXPECT_NE(p.output().find(R"({"update_item":{"text":"再起動して更新を反映"}})"), std::string::npos);
  EXPECT_EQ(testing_support::read_file(bundle / "version"), "1.5.0\n");
  EXPECT_FALSE(fs::exists(record)) << "installing does not restart";

  // During a focus session the restart waits; focus starts still work.
  p.write_line(command("start", "timer_start", base::Json{{"minutes", 25}, {"recordSession", true}}));
  ASSERT_TRUE(p.read_until(R"("answer":"start","ok":true)")) << p.output();
  p.write_line(command("click-2", "pelorine_test_update_click"));
  ASSERT_TRUE(p.read_until(R"({"event":"update_restart_deferred"})")) << p.output();
  EXPECT_NE(p.output().find(R"({"update_item":{"text":"集中終了後に再起動できます"}})"), std::string::npos);
  p.write_line(command("end", "timer_end"));
  ASSERT_TRUE(p.read_until(R"("answer":"end","ok":true)")) << p.output();
  EXPECT_FALSE(fs::exists(record));

  // Once the session has ended the click restarts through the shutdown
  // coordinator into the installed program, which ends the process.
  p.write_line(command("click-3", "pelorine_test_update_click"));
  auto status = p.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << p.output();
  EXPECT_EQ(*status, 0) << p.output();
  EXPECT_NE(p.output().find(R"({"event":"update_restart_requested"})"), std::string::npos) << p.output();
  EXPECT_EQ(testing_support::read_file(record), "--headless\nsecond argument\n");
}

}  // namespace
