/*
 * Tests the summary question from the inside out: first the URL and the body reader as plain
 * tables, then whole requests against a loopback TLS server, and last the command that takes its
 * origin from the environment. The server records what it receives, so the tests can also prove
 * that a request was never sent or a redirect never followed. A certificate authority made for the
 * test stands in for the system's trust store.
 */
#include "presence/summary/summary.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "presence/adapters/runtime_transport.hpp"
#include "support/fake_presence.hpp"
#include "support/loopback_server.hpp"
#include "support/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using presence::summary::FetchOptions;
using presence::summary::SummaryFailure;
using testing_support::LoopbackServer;
using testing_support::Reply;
using testing_support::TestCa;

constexpr const char* kPath = "/v1/presence/summary";

TEST(SummaryEndpoint, KeepsSchemeHostAndPortOfAnHttpsOriginOnly) {
  // The endpoint comes out normalised: spaces around it go, scheme and host turn to lower case,
  // and :443 is dropped as the https default while :8443 stays. Loopback hosts get no exemption
  // from https.
  struct Case {
    const char* origin;
    std::optional<std::string> endpoint;
  } cases[] = {
      {"https://presence.example.org", "https://presence.example.org/v1/presence/summary"},
      {"  HTTPS://Presence.Example.org:8443  ", "https://presence.example.org:8443/v1/presence/summary"},
      {"https://presence.example.org:443", "https://presence.example.org/v1/presence/summary"},
      {"https://127.0.0.1:9000", "https://127.0.0.1:9000/v1/presence/summary"},
      {"https://presence.example.org/base/path?x=1#frag", "https://presence.example.org/v1/presence/summary"},
      {"http://127.0.0.1:9000", std::nullopt},
      {"http://localhost", std::nullopt},
      {"wss://presence.example.org", std::nullopt},
      {"https://user@presence.example.org", std::nullopt},
      {"https://:secret@presence.example.org", std::nullopt},
      {"off", std::nullopt},
      {"", std::nullopt},
      {"presence.example.org", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(presence::summary::summary_endpoint(c.origin), c.endpoint) << c.origin;
  }
}

TEST(SummaryBody, ReadsOneBooleanMemberAndNothingAfterTheObject) {
  // Other members may be present and white space may surround the object, but 1, null and "true"
  // are not taken for booleans. A repeated member makes the body unreadable, so neither value
  // wins.
  struct Case {
    const char* body;
    std::optional<bool> present;
  } cases[] = {
      {R"({"someone_present":true})", true},
      {R"({"someone_present":false})", false},
      {" {\"pool\":3,\"someone_present\":true,\"x\":[1]} \n", true},
      {R"({"someone_present":true,"someone_present":false})", std::nullopt},
      {R"({"someone_present":"true"})", std::nullopt},
      {R"({"someone_present":1})", std::nullopt},
      {R"({"someone_present":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([true])", std::nullopt},
      {R"({"someone_present":true} x)", std::nullopt},
      {R"({"someone_present":true}{})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(presence::summary::read_summary(c.body), c.present) << c.body;
  }
}

class SummaryFetch : public ::testing::Test {
 protected:
  FetchOptions options(std::chrono::milliseconds timeout = 5s) const {
    FetchOptions o;
    o.timeout = timeout;
    // Trusts the test authority, so the server's certificate passes without touching the system
    // store.
    o.trust = base::http::Trust::pem(ca_.cert_pem());
    return o;
  }

  // Must come before the server, whose initialiser has this authority issue its certificate.
  TestCa ca_;
  LoopbackServer server_{ca_.issue()};
};

TEST_F(SummaryFetch, AsksOnceWithAnAnonymousGetAndReadsTheAnswer) {
  server_.on(kPath, Reply::with_status(200, R"({"someone_present":true,"members":12})"));
  // The path and query added here must vanish; the recorded target below is the bare summary path.
  auto r = presence::summary::fetch_summary(server_.origin() + "/ignored?q=1", options());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value());

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kPath);
  EXPECT_TRUE(requests[0].body.empty());
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_FALSE(requests[0].header("Cookie"));

  // Replaces the earlier reply for the same path. A clear false has to come back as success,
  // unlike a failure.
  server_.on(kPath, Reply::with_status(200, R"({"someone_present":false})"));
  auto nobody = presence::summary::fetch_summary(server_.origin(), options());
  ASSERT_TRUE(nobody.ok());
  EXPECT_FALSE(nobody.value());
}

TEST_F(SummaryFetch, EveryFailureIsAFailure) {
  Reply redirect = Reply::with_status(301);
  redirect.headers = {{"Location", server_.url("/elsewhere")}};
  // The redirect's target would answer true, so following it would show up as a success.
  server_.on("/elsewhere", Reply::with_status(200, R"({"someone_present":true})"));
  Reply slow = Reply::with_status(200, R"({"someone_present":true})");
  slow.delay = 2s;
  Reply reset;
  reset.reset = true;

  // The failure tells how far the request got. The 503 has a readable body, yet Status wins
  // because the body is not looked at. The 65 KiB reply fails as Transport, so the client gave up
  // on it before read_summary saw it.
  struct Case {
    const char* name;
    Reply reply;
    SummaryFailure failure;
  } cases[] = {
      {"204 empty", Reply::with_status(204), SummaryFailure::Body},
      {"301 not followed", redirect, SummaryFailure::Status},
      {"503", Reply::with_status(503, R"({"someone_present":true})"), SummaryFailure::Status},
      {"repeated member", Reply::with_status(200, R"({"someone_present":true,"someone_present":true})"),
       SummaryFailure::Body},
      {"trailing text", Reply::with_status(200, R"({"someone_present":true}ok)"), SummaryFailure::Body},
      {"65 KiB", Reply::with_status(200, R"({"someone_present":true,"pad":")" + std::string(65 * 1024, 'a') + "\"}"),
       SummaryFailure::Transport},
      {"slower than the time-out", slow, SummaryFailure::Transport},
      {"connection reset", reset, SummaryFailure::Transport},
  };
  for (auto& c : cases) {
    server_.on(kPath, c.reply);
    // 500 ms is well below the 2 s delay of the slow reply, so that case times out without holding
    // up the test for long.
    auto r = presence::summary::fetch_summary(server_.origin(), options(500ms));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.failure) << c.name;
  }
  // Eight cases, eight requests. A followed redirect or a retry after the reset would make it
  // more.
  EXPECT_EQ(server_.requests().size(), std::size(cases)) << "one request each, the redirect not followed";
}

TEST_F(SummaryFetch, VerifiesTheServersCertificate) {
  server_.on(kPath, Reply::with_status(200, R"({"someone_present":true})"));
  auto system_store = presence::summary::fetch_summary(server_.origin(), FetchOptions{});
  ASSERT_FALSE(system_store.ok()) << "a certificate of the test CA is not trusted by the system";
  EXPECT_EQ(system_store.error(), SummaryFailure::Transport);

  // This certificate comes from the trusted authority but names another host, so only the name
  // check can refuse it.
  LoopbackServer wrong_name(ca_.issue({"DNS:elsewhere.example"}, "elsewhere.example"));
  wrong_name.on(kPath, Reply::with_status(200, R"({"someone_present":true})"));
  auto r = presence::summary::fetch_summary(wrong_name.origin(), options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SummaryFailure::Transport);
}

// Sets the variable for one scope and puts back what was there. The environment belongs to the
// whole process, so a leftover value would reach later tests.
class OriginVariable {
 public:
  explicit OriginVariable(const std::string& value) {
    // The text is copied because the setenv below may invalidate the pointer from getenv.
    if (const char* old = std::getenv(kName)) saved_ = old;
    ::setenv(kName, value.c_str(), 1);
  }
  ~OriginVariable() {
    // A variable that was not set is removed again, not left empty.
    if (saved_) {
      ::setenv(kName, saved_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "PELORINE_PRESENCE_ORIGIN";
  std::optional<std::string> saved_;
};

TEST_F(SummaryFetch, TheCommandReadsTheVariableOnEachCallAndSendsNothingWhenOff) {
  server_.on(kPath, Reply::with_status(200, R"({"someone_present":true})"));
  {
    OriginVariable origin(server_.origin());
    EXPECT_TRUE(presence::summary::presence_summary(options()));
  }
  // "off" is recognised in any case and with white space around it.
  for (const char* off : {"off", " OFF ", "oFf\t"}) {
    OriginVariable origin(off);
    EXPECT_FALSE(presence::summary::presence_summary(options())) << off;
  }
  {
    // The server does listen on this port, so the false comes from refusing plain http, not from a
    // failed connection.
    OriginVariable origin("http://127.0.0.1:" + std::to_string(server_.port()));
    EXPECT_FALSE(presence::summary::presence_summary(options()));
  }
  {
    OriginVariable origin("https://user@127.0.0.1:" + std::to_string(server_.port()));
    EXPECT_FALSE(presence::summary::presence_summary(options()));
  }
  // One request in all, from the first block: the origins that were off or refused sent nothing.
  EXPECT_EQ(server_.requests().size(), 1u);
}

// The presence service itself answers from its pools: someone is present
// while a member holds a socket in either pool.
TEST_F(SummaryFetch, ThePresenceServiceAnswersFromItsPools) {
  testing_support::FakePresence service(ca_.issue());
  // Keeps a failed question (no value) apart from a clear no (false), which presence_summary would
  // merge.
  auto ask = [&] {
    auto r = presence::summary::fetch_summary(service.tls_origin(), options());
    return r.ok() ? std::optional<bool>(r.value()) : std::nullopt;
  };
  EXPECT_EQ(ask(), false);

  service.accept_token("tok");
  service.add_ticket("ticket");
  presence::adapters::RuntimeTransport member;
  presence::adapters::SocketHeaders headers;
  headers.emplace("Authorization", presence::credential::SecretText(std::string_view("Bearer tok")));
  headers.emplace("X-Assignment-Ticket", presence::credential::SecretText(std::string_view("ticket")));
  ASSERT_TRUE(member.open_socket(service.socket_url("pool-b"), headers, 1).ok());
  // The service counts members on its own side, so the test waits for the count before asking;
  // otherwise the answer could depend on timing. The same holds after closing.
  ASSERT_TRUE(service.wait_for_members("pool-b", 1));
  EXPECT_EQ(ask(), true);

  member.close_socket();
  ASSERT_TRUE(service.wait_for_members("pool-b", 0));
  EXPECT_EQ(ask(), false);

  // A scripted reply still comes first.
  service.script(kPath, testing_support::FakeReply::json(503, "{}"));
  // No value, not false: the scripted 503 took the place of the answer from the pools.
  EXPECT_EQ(ask(), std::nullopt);
}

}  // namespace
