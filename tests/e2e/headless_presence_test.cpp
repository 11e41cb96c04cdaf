// The real program, headless, with presence aimed at the in-process presence
// service and its keychain on a private bus with its own GNOME Keyring.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_presence.hpp"
#include "support/secret_service.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeFrame;
using testing_support::FakePresence;
using testing_support::KeyringDaemon;
using testing_support::PrivateSessionBus;
using testing_support::Subprocess;
using testing_support::TempDir;

// The bus comes first because both the keyring daemon and the program are given its address. The
// fake service and the temporary home are declared before the program, so they outlive it. The
// timer start is the only command sent, so it alone has to bring presence up to an open socket.
TEST(HeadlessPresence, AFocusStartGoesLiveAndTheExitEndsTheSocket) {
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  KeyringDaemon keyring(bus.address());
  ASSERT_TRUE(keyring.ready()) << "gnome-keyring-daemon did not come up on a private bus";
  FakePresence fake;
  TempDir home;
  Subprocess p(PELORINE_DESKTOP_BIN, {"--headless"},
               {{"HOME", home.path().string()},
                {"PELORINE_PRESENCE_ORIGIN", fake.origin()},
                {"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
               {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.read_until("activation_policy_prohibited"));
  p.write_line(R"({"id":1,"window":"capsule","cmd":"timer_start","args":{"minutes":25,"recordSession":true}})");
  ASSERT_TRUE(p.read_until(R"({"answer":1,"ok":true,"value":{"state":"running")"));

  // Activation, token and join went through; the key lives in the private keyring.
  ASSERT_TRUE(fake.wait_for_sockets(1, 20s));
  EXPECT_EQ(fake.requests_to("/activate").size(), 1u);
  // The two members go in by ephemeral id and must come out as numbered slots: e-p1 in focus as
  // slot 0 with resting false, e-p2 at rest as slot 1 with resting true, so visibleCount is 2.
  ASSERT_TRUE(fake.send(
      {FakeFrame::text(R"({"type":"presence_snapshot","revision":1,"members":[{"ephemeral_id":"e-p1","state":"focus"},)"
                       R"({"ephemeral_id":"e-p2","state":"rest"}]})")}));
  ASSERT_TRUE(
      p.read_until(R"("connection":"connected","visibleCount":2,"members":[{"slot":0,"resting":false,"stale":false},)"
                   R"({"slot":1,"resting":true,"stale":false}])"));
  EXPECT_NE(p.output().find(R"("event":"presence_session_live")"), std::string::npos);

  ::kill(p.pid(), SIGTERM);
  auto status = p.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(fake.wait_for_socket_ends(1));
  // No token, ticket or challenge the program sent reached its output.
  std::vector<std::string> secrets{"Bearer"};
  for (const auto& logged : fake.requests()) {
    const auto& r = logged.request;
    // Keeps what follows the scheme: in "Bearer abc" the space is at 6, so the part from 7, "abc",
    // is kept. Without a space, npos + 1 wraps to 0 and the whole value is kept.
    if (auto auth = r.header("Authorization")) secrets.push_back(auth->substr(auth->find(' ') + 1));
    if (auto ticket = r.header("X-Assignment-Ticket")) secrets.push_back(*ticket);
    if (r.path == "/presence-token")
      secrets.push_back(nlohmann::json::parse(r.body).at("challenge").get<std::string>());
  }
  // The list starts with the word Bearer, so four entries mean at least three values came from
  // requests. Without this bound the search below could pass with almost nothing to look for.
  ASSERT_GE(secrets.size(), 4u);
  for (const auto& secret : secrets) EXPECT_EQ(p.output().find(secret), std::string::npos) << secret;
}

}  // namespace
