/*
 * Drives the HTTP client against servers on the loopback interface and checks both ends of an
 * exchange: the result the caller gets, and what the server saw of the request. Each test starts
 * its own servers, so hit counts begin at zero and a count of 0 proves that a request never went
 * out. Policies start from one helper and change only the fields under test. The expected errors
 * pin down how finish sorts libcurl's result codes and the flags its callbacks set. Time limits
 * that could fail on a slow machine go through a scaling helper.
 */
#include "base/http/client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "support/loopback_server.hpp"
#include "support/test_ca.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace std::chrono_literals;
using base::http::Client;
using base::http::Error;
using base::http::Policy;
using base::http::Request;
using testing_support::LoopbackServer;
using testing_support::Reply;

// Plain http has to be allowed here, because a server started without a certificate is reached
// over http and the default policy permits https alone. The other fields keep their defaults,
// among them no followed redirects and a body that is read.
Policy loopback_policy() {
  Policy p;
  p.schemes = "http,https";
  p.total_timeout = 5s;
  return p;
}

Request get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

// A round trip that checks the request as the server received it, the query string and both custom
// headers included, and then the reply. Header lookups on the server side use a different case
// from the one sent for Content-Type.
TEST(HttpClient, SendsTheRequestAsGivenAndReadsTheReply) {
  LoopbackServer server;
  Reply reply = Reply::with_status(201, "made");
  reply.headers = {{"Content-Type", "text/plain"}};
  server.on("/api/x", reply);

  Request request;
  request.method = "POST";
  request.url = server.url("/api/x?q=1");
  request.headers = {{"Content-Type", "application/json"}, {"X-Probe", "yes"}};
  request.body = std::string(2 * 1024 * 1024, 'b');  // large enough for libcurl to want a 100-continue
  Policy policy = loopback_policy();
  auto response = Client(policy).perform(request);
  ASSERT_TRUE(response.ok()) << base::http::describe(response.error());
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "made");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/x?q=1");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("X-Probe"), "yes");
  // prepare puts a bare "Expect:" line first in the header list, which makes libcurl leave that
  // header out. Without it, the 2 MiB body would make libcurl announce itself and wait for an
  // interim reply.
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  EXPECT_EQ(seen[0].header("Referer"), std::nullopt);
  EXPECT_EQ(seen[0].body, request.body);
}

// The cap is inclusive. on_body refuses a chunk only when it is larger than the room left, so
// 65,536 bytes fill a cap of 65,536 exactly and pass, while one byte more sets too_large and
// fails.
TEST(HttpClient, BodyCapCountsWhatArrivesAndWhatIsAnnounced) {
  LoopbackServer server;
  const std::string at_cap(65'536, 'a');
  const std::string past_cap(65'537, 'a');
  server.on("/at", Reply::with_status(200, at_cap));
  server.on("/past", Reply::with_status(200, past_cap));
  Reply chunked = Reply::with_status(200, past_cap);
  // A chunked reply carries no Content-Length, so nothing can be refused in advance and the
  // running count in on_body has to catch the extra byte.
  chunked.chunked = true;
  server.on("/chunked", chunked);
  Reply announced = Reply::with_status(200, "short");
  // Only five bytes are sent, well under the cap, so the failure must come from the announced
  // length. libcurl compares that with CURLOPT_MAXFILESIZE_LARGE, and finish maps its code to
  // TooLarge as well.
  announced.content_length = 1'000'000;
  server.on("/announced", announced);
  Reply endless;
  endless.endless = true;
  server.on("/endless", endless);

  Policy policy = loopback_policy();
  policy.body_cap = 65'536;
  Client client(policy);
  auto ok = client.perform(get(server.url("/at")));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->body.size(), 65'536u);
  // The error must be TooLarge and not Timeout: for the endless body this shows that the cap ends
  // the transfer before the 5 s limit does.
  for (const char* path : {"/past", "/chunked", "/announced", "/endless"}) {
    auto r = client.perform(get(server.url(path)));
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), Error::TooLarge) << path;
  }
}

// With read_body off, on_header returns 0 at the end of the final header block. libcurl reports
// that as a write error, and finish turns it back into a Response because headers_done is set.
TEST(HttpClient, WithoutReadingTheBodyTheStatusDecidesAtTheHeaders) {
  LoopbackServer server;
  Reply endless;
  endless.endless = true;
  server.on("/endless", endless);
  Reply headers_then_stall = Reply::with_status(204);
  headers_then_stall.stall = Reply::Stall::AfterHeaders;
  headers_then_stall.content_length = 10;
  server.on("/stall", headers_then_stall);
  server.on("/moved", [] {
    Reply r = Reply::with_status(302);
    r.headers = {{"Location", "/elsewhere"}};
    return r;
  }());
  server.on("/elsewhere", Reply::with_status(200));

  Policy policy = loopback_policy();
  policy.read_body = false;
  // The limit is 3 s and each exchange must finish within 2 s, so a success cannot be the result
  // of waiting close to the time-out. Both values are scaled alike, which keeps the gap between
  // them.
  policy.total_timeout = testing_support::scaled(3s);
  Client client(policy);
  const struct {
    const char* path;
    long status;
  } cases[] = {{"/endless", 200}, {"/stall", 204}, {"/moved", 302}, {"/missing", 404}};
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = client.perform(get(server.url(c.path)));
    ASSERT_TRUE(r.ok()) << c.path << " " << base::http::describe(r.error());
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_TRUE(r->body.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::scaled(2s)) << c.path;
  }
  // The redirect was not followed.
  for (const auto& seen : server.requests()) EXPECT_NE(seen.path, "/elsewhere");
}

// Covers a silent peer, a broken connection and replies that are not proper HTTP. The ones that
// are not time-outs end up as Connect, the error finish falls back to.
TEST(HttpClient, FaultsBecomeErrorsWithinTheTimeOut) {
  LoopbackServer server;
  Reply hang;
  hang.stall = Reply::Stall::BeforeResponse;
  server.on("/hang", hang);
  Reply drip = Reply::with_status(200, std::string(100, 'd'));
  // Data keeps trickling in, so a limit on idle time would not trigger. The policy's time-out
  // covers the whole exchange, and progress does not extend it.
  drip.drip = 50ms;
  server.on("/drip", drip);
  Reply reset;
  reset.reset = true;
  server.on("/reset", reset);
  Reply malformed;
  malformed.raw = "HTTP/1.1 abc\r\n\r\n";
  server.on("/malformed", malformed);
  Reply garbage;
  // Without a status line libcurl reports an unsupported protocol, the same code as for a refused
  // redirect. finish tells them apart by the response status: it is not a 3xx here, so the error
  // is Connect and not Scheme.
  garbage.raw = "hello there\r\n\r\n";
  server.on("/garbage", garbage);
  Reply huge_headers;
  // A single 300 KiB header line is more than libcurl accepts. The body cap plays no part, since
  // the body is announced as empty.
  huge_headers.raw = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(300 * 1024, 'h') + "\r\nContent-Length: 0\r\n\r\n";
  server.on("/huge-headers", huge_headers);

  Policy policy = loopback_policy();
  policy.total_timeout = 500ms;
  // Run in both modes because finish treats a write error as success when the body is not read.
  // That shortcut requires headers_done, so a fault before the headers are complete must still
  // come out as an error.
  for (bool read_body : {true, false}) {
    policy.read_body = read_body;
    Client client(policy);
    const struct {
      const char* path;
      Error error;
    } cases[] = {{"/hang", Error::Timeout},
                 {"/reset", Error::Connect},
                 {"/malformed", Error::Connect},
                 {"/garbage", Error::Connect},
                 {"/huge-headers", Error::Connect}};
    for (const auto& c : cases) {
      auto start = std::chrono::steady_clock::now();
      auto r = client.perform(get(server.url(c.path)));
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error(), c.error) << c.path << " got " << base::http::describe(r.error());
      EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::scaled(3s)) << c.path;
    }
  }
  // The slow body is tried only with reading on; with it off the exchange would succeed as soon as
  // the headers were in.
  policy.read_body = true;
  auto dripped = Client(policy).perform(get(server.url("/drip")));
  ASSERT_FALSE(dripped.ok());
  EXPECT_EQ(dripped.error(), Error::Timeout);

  // A closed port.
  LoopbackServer* gone = new LoopbackServer;
  // Using the address of a server that has just gone gives a port with no listener. The URL has to
  // be taken before the delete.
  std::string closed = gone->url("/");
  delete gone;
  auto refused = Client(policy).perform(get(closed));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), Error::Connect);
}

// Goes through the scheme check before connecting, a redirect left alone, a chain followed, a loop
// cut off and a redirect to a refused scheme.
TEST(HttpClient, SchemesAndRedirectsFollowThePolicy) {
  LoopbackServer server;
  auto redirect_to = [](std::string location) {
    Reply r = Reply::with_status(302);
    r.headers = {{"Location", std::move(location)}};
    return r;
  };
  server.on("/target", Reply::with_status(200, "here"));
  server.on("/hop1", redirect_to("/hop2"));
  server.on("/hop2", redirect_to("/target"));
  server.on("/loop", redirect_to("/loop"));
  server.on("/to-ftp", redirect_to("ftp://127.0.0.1/x"));

  Policy https_only = loopback_policy();
  https_only.schemes = "https";
  auto refused = Client(https_only).perform(get(server.url("/target")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), Error::Scheme);
  // scheme_allowed rejects the URL before a handle is even prepared, so the server sees nothing.
  EXPECT_EQ(server.hits(), 0u);

  Policy none = loopback_policy();
  auto unfollowed = Client(none).perform(get(server.url("/hop1")));
  ASSERT_TRUE(unfollowed.ok());
  EXPECT_EQ(unfollowed->status, 302);
  EXPECT_EQ(server.hits(), 1u);

  Policy follow = loopback_policy();
  // The chain /hop1, /hop2, /target takes two redirects and fits within five. /loop always points
  // at itself, so it runs out of the five and libcurl's code becomes Redirects.
  follow.max_redirects = 5;
  auto followed = Client(follow).perform(get(server.url("/hop1")));
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "here");

  auto looped = Client(follow).perform(get(server.url("/loop")));
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error(), Error::Redirects);

  auto elsewhere = Client(follow).perform(get(server.url("/to-ftp")));
  ASSERT_FALSE(elsewhere.ok());
  // libcurl refuses ftp with its unsupported-protocol code while the last status is still 302, and
  // that 3xx is what makes finish answer Scheme.
  EXPECT_EQ(elsewhere.error(), Error::Scheme);
}

TEST(HttpClient, RedirectsKeepAuthorizationHomeAndPlainHttpOnThisMachine) {
  LoopbackServer origin;
  LoopbackServer other;
  auto redirect_to = [](std::string location) {
    Reply r = Reply::with_status(307);
    r.headers = {{"Location", std::move(location)}};
    return r;
  };
  other.on("/landing", Reply::with_status(200, "there"));
  origin.on("/home", Reply::with_status(200, "here"));
  origin.on("/same-host", redirect_to("/home"));
  origin.on("/other-host", redirect_to(other.url("/landing")));
  // A private address outside 127.x.x.x, so plain_allowed refuses it. http itself is in the
  // policy's schemes, which leaves the loopback rule as the only reason for refusal.
  origin.on("/plain-elsewhere", redirect_to("http://10.255.255.1:9/x"));
  origin.on("/tls-only", redirect_to("https://127.0.0.1:1/x"));

  Policy policy = loopback_policy();
  policy.max_redirects = 5;
  policy.plain_http_loopback_only = true;
  auto with_auth = [](const std::string& url) {
    Request r = get(url);
    r.headers = {{"Authorization", "Bearer t0ken"}};
    return r;
  };

  auto same = Client(policy).perform(with_auth(origin.url("/same-host")));
  ASSERT_TRUE(same.ok());
  // Two hits are the redirect and its target; entry 1 is therefore the request for /home, the one
  // that must still carry the header.
  ASSERT_EQ(origin.hits(), 2u);
  EXPECT_EQ(origin.requests()[1].header("Authorization"), "Bearer t0ken");

  // Another port of this machine is another host: the bearer stays behind.
  auto moved = Client(policy).perform(with_auth(origin.url("/other-host")));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->body, "there");
  ASSERT_EQ(other.hits(), 1u);
  EXPECT_FALSE(other.requests()[0].header("Authorization"));

  // Plain http away from this machine is refused before any connection.
  auto away = Client(policy).perform(with_auth(origin.url("/plain-elsewhere")), {},
                                     std::chrono::steady_clock::now() + testing_support::scaled(20s));
  ASSERT_FALSE(away.ok());
  // finish looks at plain_refused before anything else, so the callback's abort shows up as
  // Scheme. A real connection attempt would have given Connect or Timeout. This call uses the
  // overload with a deadline, so the rule is checked on the multi handle too.
  EXPECT_EQ(away.error(), Error::Scheme);

  // Redirect schemes narrower than the request's.
  Policy narrow = policy;
  // The first request may still use http because schemes is unchanged; only the hop to /home, also
  // http, is held to the narrower list.
  narrow.redirect_schemes = "https";
  auto plain_hop = Client(narrow).perform(get(origin.url("/same-host")));
  ASSERT_FALSE(plain_hop.ok());
  EXPECT_EQ(plain_hop.error(), Error::Scheme);
}

TEST(HttpClient, RetryAfterComesFromTheFinalReply) {
  LoopbackServer server;
  Reply busy = Reply::with_status(429, "{}");
  // Only the blanks around the value go: "  +30 " becomes "+30". The plus sign stays because the
  // client hands the text on without reading it as a number.
  busy.headers = {{"Retry-After", "  +30 "}};
  server.on("/busy", busy);
  Reply hop = Reply::with_status(302);
  // The status line of the next reply clears retry_after in on_header, so the 99 from the hop must
  // not reach the caller along with the 200 from /plain.
  hop.headers = {{"Location", "/plain"}, {"Retry-After", "99"}};
  server.on("/hop", hop);
  server.on("/plain", Reply::with_status(200, "ok"));

  Policy policy = loopback_policy();
  policy.max_redirects = 5;
  auto r = Client(policy).perform(get(server.url("/busy")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->retry_after, "+30");

  auto after_hop = Client(policy).perform(get(server.url("/hop")));
  ASSERT_TRUE(after_hop.ok());
  EXPECT_EQ(after_hop->status, 200);
  EXPECT_FALSE(after_hop->retry_after);
}

TEST(HttpClient, TlsIsVerifiedAgainstTheGivenTrust) {
  testing_support::TestCa ca;
  testing_support::TestCa stranger("Someone else's CA");
  LoopbackServer trusted(ca.issue());
  trusted.on("/x", Reply::with_status(200, "secret"));
  LoopbackServer untrusted(stranger.issue());
  untrusted.on("/x", Reply::with_status(200, "secret"));
  // Signed by the CA the client trusts but issued for another name, so the chain is valid and only
  // the host name check can reject it.
  LoopbackServer wrong_host(ca.issue({"DNS:other.example"}, "other.example"));
  wrong_host.on("/x", Reply::with_status(200, "secret"));

  Policy policy = loopback_policy();
  policy.schemes = "https";
  Client client(policy, base::http::Trust::pem(ca.cert_pem()));
  auto ok = client.perform(get(trusted.url("/x")));
  ASSERT_TRUE(ok.ok()) << base::http::describe(ok.error());
  EXPECT_EQ(ok->body, "secret");
  // The same certificate has to serve for localhost too, as the host check compares the name in
  // the URL with those in the certificate.
  auto by_name = client.perform(get("https://localhost:" + std::to_string(trusted.port()) + "/x"));
  ASSERT_TRUE(by_name.ok());

  for (const LoopbackServer* server : {&untrusted, &wrong_host}) {
    auto r = client.perform(get(server->url("/x")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::Tls);
    // Verification fails during the handshake, before the request is sent, so neither server
    // counts a hit.
    EXPECT_EQ(server->hits(), 0u);
  }
  // The system store does not know the test CA.
  auto system = Client(policy).perform(get(trusted.url("/x")));
  ASSERT_FALSE(system.ok());
  EXPECT_EQ(system.error(), Error::Tls);
}

// Sets an environment variable, or removes it when the value is null, and puts the former state
// back at the end of the scope. The environment belongs to the whole process, so other threads see
// the change as well.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string, because the pointer from getenv may no longer hold once setenv or
    // unsetenv changes the variable. An empty optional means the variable was not set, which
    // differs from set but empty.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpClient, ProxiesComeFromTheEnvironmentOnlyWhenThePolicySaysSo) {
  LoopbackServer server;
  server.on("/x", Reply::with_status(200));
  LoopbackServer* gone = new LoopbackServer;
  std::string dead_proxy = gone->origin();
  delete gone;
  // Points at a port whose server is gone, so a request sent through the proxy cannot succeed.
  // Both spellings of no_proxy are removed as well, since an exemption for this machine would let
  // the request go direct and spoil the test.
  ScopedEnv proxy("http_proxy", dead_proxy.c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);

  Policy policy = loopback_policy();
  policy.proxy_from_environment = true;
  auto through_proxy = Client(policy).perform(get(server.url("/x")));
  ASSERT_FALSE(through_proxy.ok());
  EXPECT_EQ(server.hits(), 0u);

  // The dead proxy is still set in the environment at this point, so success here shows that the
  // policy alone turned it off.
  policy.proxy_from_environment = false;
  auto direct = Client(policy).perform(get(server.url("/x")));
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(server.hits(), 1u);
}

// The cases are a line break in the value, one in the name, a colon in the name, an empty name and
// a NUL in the value. The last needs an explicit length of 3, or the string would stop at "a".
TEST(HttpClient, RefusesHeadersThatWouldSplitTheRequest) {
  LoopbackServer server;
  Client client(loopback_policy());
  for (auto header : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "a\r\nX-Injected: 1"}, {"X-A\nB", "v"}, {"X:A", "v"}, {"", "v"}, {"X-A", std::string("a\0b", 3)}}) {
    Request r = get(server.url("/"));
    r.headers = {header};
    auto result = client.perform(r);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), Error::Setup);
  }
  // prepare marks each of these as bad_request, and perform returns before any connection is made.
  EXPECT_EQ(server.hits(), 0u);
}

}  // namespace

namespace {

TEST(HttpClient, AStopOrADeadlineEndsAnExchangeAtOnce) {
  LoopbackServer server;
  Reply stalled = Reply::with_status(200, "late");
  stalled.stall = Reply::Stall::BeforeResponse;
  server.on("/stalled", stalled);
  server.on("/fine", Reply::with_status(200, "ok"));
  Policy policy = loopback_policy();
  policy.total_timeout = 0ms;  // no time-out of its own: only the stop and the deadline end it
  Client client(policy);
  // With no real deadline, the wait is still clamped to 1,000 ms per step, so the stop token is
  // asked again at least once a second.
  constexpr auto kNever = std::chrono::steady_clock::time_point::max();

  auto fine = client.perform(get(server.url("/fine")), {}, kNever);
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->body, "ok");

  std::stop_source stop;
  std::thread stopper([&] {
    // /fine was hit 1, so hit 2 is the stalled request. Waiting for it means the stop arrives
    // while the exchange is in progress, not before it starts.
    server.wait_for_hits(2);
    stop.request_stop();
  });
  auto stopped = client.perform(get(server.url("/stalled")), stop.get_token(), kNever);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable would terminate the program.
  stopper.join();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), Error::Cancelled);

  // The first wait is at most 100 ms. When it ends, the deadline is checked again and the result
  // is Timeout, although the policy has no limit of its own.
  auto late = client.perform(get(server.url("/stalled")), {}, std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), Error::Timeout);
  server.release();
}

}  // namespace
