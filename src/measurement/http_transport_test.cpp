/*
 * Drives the HTTPS client and its reply parsers against a loopback measurement service, either
 * with the service's own behaviour or with canned replies set per path. The small builders at the
 * top turn a seed into a matching registration, batch and deletion, so a test can predict the
 * bearer and body of a request and then break one detail. Some tests read back what the server
 * recorded, or its hit count, to show what was sent or that nothing was. The reply tables pair a
 * status and body with the expected outcome, where an empty optional stands for InvalidReply.
 * Tests of parse_upload, the disposition functions and the verifier call them directly, without a
 * server.
 */
#include "measurement/http_transport.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "base/hex.hpp"
#include "support/measurement_service.hpp"

namespace {

using namespace measurement;
using namespace measurement::transport;
using presence::credential::SecretBytes;
using testing_support::MeasurementService;
using testing_support::Reply;
using Json = nlohmann::json;

// Default id of both a registration and a deletion, so values built without an id refer to the
// same measurement.
constexpr char kId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Byte i is seed + 7 * i, cut to eight bits: seed 1 gives 1, 8, 15 and ends at 218, while seed 101
// wraps at i = 23 (262 becomes 6). The first byte is the seed itself, so two different seeds never
// give the same secret.
SecretBytes secret(std::uint8_t seed) {
  std::vector<std::uint8_t> b(32);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return SecretBytes(b);
}

// Builds the expected header value independently of the transport: 7 characters of prefix and two
// hex digits for each of the 32 bytes, 71 in all.
std::string bearer(const SecretBytes& s) {
  std::string out = "Bearer ";
  base::append_hex(out, s.view());
  return out;
}

// The sending secret comes from the seed and the deletion verifier from seed + 100. A deletion is
// therefore accepted for material(1) only with secret(101), which is the default of deletion().
// The sum is cut to eight bits, so seeds above 155 wrap.
RegistrationMaterial material(std::uint8_t seed = 1, std::string id = kId) {
  RegistrationMaterial m;
  m.credentials.measurement_id = id;
  m.credentials.consent_version = "v1";
  m.credentials.sending_secret = secret(seed);
  m.credentials.started_at = 1'700'000'000;
  m.credentials.expires_at = 1'700'000'000 + 180 * 86'400;
  m.body.registration.measurement_id = id;
  // These two strings are the same instants as started_at and expires_at above, 180 days apart.
  // Change one form and the other must follow.
  m.body.registration.subject = {"2023-11-14T22:13:20Z", "2024-05-12T22:13:20Z", "1.4.0", daily::OsFamily::Macos,
                                 daily::Origin::Fresh};
  m.body.registration.channel = daily::Channel::Pilot;
  m.body.consent_version = "v1";
  m.body.deletion_verifier = verifier("delete", id, secret(seed + 100).view());
  return m;
}

// Copies the identity, consent, channel and subject from the registration, because an upload
// refuses a row that differs from it in one of these. Tests change a single field afterwards to
// get a mismatch.
daily::PendingSnapshot row(const RegistrationMaterial& m, std::string day, std::uint64_t revision = 1) {
  daily::PendingSnapshot r;
  r.day_key = m.body.registration.measurement_id + ":" + day;
  auto& s = r.snapshot;
  s.event_id = "e-" + day + "-" + std::to_string(revision);
  s.measurement_id = m.body.registration.measurement_id;
  s.consent_version = m.body.consent_version;
  s.revision = revision;
  // The move comes after day_key and event_id have been built from the string; earlier, they would
  // be made from a moved-from value.
  s.jst_day = std::move(day);
  s.app_version = "1.4.0";
  s.channel = m.body.registration.channel;
  s.subject = m.body.registration.subject;
  s.counters.manual_starts = 2;
  return r;
}

// Row i gets the day 2023-11-(10 + i), so keys within a batch differ. Up to n = 21 the days stay
// within November (10 to 30); a larger n would produce dates that do not exist.
UploadMaterial upload_of(std::size_t n, std::uint8_t seed = 1) {
  UploadMaterial u{material(seed), {}};
  for (std::size_t i = 0; i < n; ++i) {
    u.rows.push_back(row(u.registration, "2023-11-" + std::to_string(10 + i)));
  }
  return u;
}

// The default seed 101 matches the verifier that material(1) registers. The request carries a
// secret of its own, distinct from the one used for sending.
DeletionRequest deletion(std::uint8_t seed = 101, std::string id = kId) {
  return DeletionRequest{std::move(id), secret(seed), 1'700'000'000, 1'700'000'000 + 30 * 86'400};
}

// Trusts the CA of this one service and requires https, so the transport cannot talk to a server
// whose certificate comes from elsewhere.
HttpTransport transport_for(const MeasurementService& service,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto t = HttpTransport::client(service.origin(), timeout, true, base::http::Trust::pem(service.ca().cert_pem()));
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

// Keeps batch order: identity i belongs to row i. The positions that parse_upload returns and the
// id[i] used in the reply tables rely on this.
std::vector<AckIdentity> identities_of(const UploadMaterial& u) {
  std::vector<AckIdentity> out;
  for (const auto& r : u.rows) out.push_back(*AckIdentity::from_snapshot(r));
  return out;
}

// The echo of one row as it stands in the "acknowledged" list. An entry of "results" is the same
// object with a status added.
Json ident(const AckIdentity& a) { return {{"key", a.key}, {"revision", a.revision}, {"eventId", a.event_id}}; }
Json result(const AckIdentity& a, const char* status) {
  Json j = ident(a);
  j["status"] = status;
  return j;
}

// Runs the three exchanges in the order register, upload, delete against the service's own
// handlers. The order matters twice: the deletion is checked against the registered verifier, and
// the recorded requests are compared by position.
TEST(MeasurementTransport, RequestsAreFramedExactly) {
  MeasurementService service;
  auto t = transport_for(service);
  auto reg = material();
  auto registered = t.register_classified(reg);
  ASSERT_TRUE(registered.ok());
  EXPECT_EQ(registered->disposition, Disposition::Accepted);
  ASSERT_TRUE(registered->receipt);
  // Compares addresses, not contents: the receipt points at the caller's own material, which must
  // therefore outlive it.
  EXPECT_EQ(registered->receipt->material, &reg);

  auto up = upload_of(2);
  ASSERT_TRUE(t.upload(up).ok());
  auto del = deletion(101);
  ASSERT_TRUE(t.request_deletion(del).ok());

  auto requests = service.server().requests();
  ASSERT_EQ(requests.size(), 3u);
  // Spelled out as text and not built with a JSON library, because the comparison is byte for byte
  // and fixes member order and spacing too.
  const std::string registration_body =
      std::string(R"({"schemaVersion":1,"registration":{"measurementId":")") + kId +
      R"(","subject":{"startedAt":"2023-11-14T22:13:20Z","expiresAt":"2024-05-12T22:13:20Z","entryAppVersion":"1.4.0",)"
      R"("entryOsFamily":"macos","origin":"fresh"},"channel":"pilot"},"consentVersion":"v1","deletionVerifier":")" +
      reg.body.deletion_verifier + R"("})";
  std::vector<daily::UsageDaySnapshot> snapshots{up.rows[0].snapshot, up.rows[1].snapshot};
  // Registration and upload share the sending secret of seed 1, while deletion is authorized by
  // the separate secret of seed 101.
  const struct {
    const char* path;
    std::string authorization;
    std::string body;
  } expected[] = {
      {"/api/registrations", bearer(secret(1)), registration_body},
      {"/api/usage-days", bearer(secret(1)), *daily::upload_body(snapshots)},
      {"/api/deletions", bearer(secret(101)), std::string(R"({"measurementId":")") + kId + R"(","schemaVersion":1})"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, expected[i].path);
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[i].header("Authorization"), expected[i].authorization);
    EXPECT_EQ(requests[i].header("Authorization")->size(), 71u);
    EXPECT_FALSE(requests[i].header("Referer"));
    EXPECT_EQ(requests[i].body, expected[i].body);
  }
  // The fake checked the deletion against the registered verifier and dropped the rows.
  EXPECT_FALSE(service.registered(kId));
  EXPECT_TRUE(service.rows().empty());
}

// Checks both sides of the 65,536 byte limit, for the request body and then for the reply body.
// The payloads are plain letters and not JSON, which works because post hands back the body
// without reading it.
TEST(MeasurementTransport, BodiesAreCappedAt64KiBEachWay) {
  MeasurementService service;
  service.server().on("/echo", Reply::with_status(200, R"({"code":"ok"})"));
  auto t = transport_for(service);
  const auto s = secret(1);

  auto at_cap = t.post(std::string(kMaxBody, 'a'), "/echo", s.view());
  ASSERT_TRUE(at_cap.ok());
  EXPECT_EQ(at_cap->status, 200);
  EXPECT_EQ(service.server().requests().back().body.size(), kMaxBody);
  // Taken after the accepted request, so an unchanged count shows that the oversized body was
  // refused before anything was sent.
  const auto hits = service.server().hits();
  auto over = t.post(std::string(kMaxBody + 1, 'a'), "/echo", s.view());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), TransportError::TooLarge);
  EXPECT_EQ(service.server().hits(), hits);

  // Replies: exactly the cap passes; one byte more fails, announced or not.
  Reply full = Reply::with_status(200, std::string(kMaxBody, 'x'));
  Reply long_announced = Reply::with_status(200, std::string(kMaxBody + 1, 'x'));
  // Same body, but chunked encoding states no total length up front. The client has to count while
  // receiving and cannot rely on a length header.
  Reply long_chunked = long_announced;
  long_chunked.chunked = true;
  service.server().on("/full", full);
  service.server().on("/announced", long_announced);
  service.server().on("/chunked", long_chunked);
  auto ok = t.post("{}", "/full", s.view());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->body.size(), kMaxBody);
  for (const char* path : {"/announced", "/chunked"}) {
    auto r = t.post("{}", path, s.view());
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), TransportError::TooLarge) << path;
  }
}

// Five ways for a transfer to fail, all of which must surface as Network and not as InvalidReply.
// That includes the last one, where bytes do arrive but are not HTTP.
TEST(MeasurementTransport, TransferFaultsAreNetworkFailures) {
  MeasurementService service;
  auto t = transport_for(service, std::chrono::milliseconds(400));
  auto reg = material();
  Reply hung;
  hung.stall = Reply::Stall::BeforeResponse;
  Reply reset;
  reset.reset = true;
  Reply drip = Reply::with_status(200, R"({"code":"registered"})");
  // Each pause is far below the 400 ms timeout, so this case fails as expected only if the timeout
  // bounds the whole exchange and not the gap between two reads.
  drip.drip = std::chrono::milliseconds(40);
  Reply stalled_body = Reply::with_status(200, R"({"code":"registered"})");
  stalled_body.stall = Reply::Stall::AfterHeaders;
  Reply garbage;
  garbage.raw = "SSH-2.0-nope\r\n\r\n";
  for (auto& [name, reply] : std::vector<std::pair<const char*, Reply>>{
           {"hung", hung}, {"reset", reset}, {"drip", drip}, {"stalled body", stalled_body}, {"not http", garbage}}) {
    SCOPED_TRACE(name);
    service.fault("/api/registrations", reply);
    auto r = t.register_classified(reg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), TransportError::Network);
  }
  service.server().release();
}

// Covers certificate checks, the https requirement and redirects in turn. The later parts share
// one plain server, whose hit count carries over from one step to the next.
TEST(MeasurementTransport, OnlyTheTrustedServiceIsSpokenTo) {
  MeasurementService service;
  auto reg = material();
  // A certificate from another CA, and one of the right CA for another host.
  testing_support::TestCa other;
  // The string only selects which certificate the impostor presents; the client trusts the
  // service's CA in both passes. The first pass fails on the issuer, the second on the host name,
  // since that certificate is valid only for another host.
  for (const std::string& ca : {other.cert_pem(), service.ca().cert_pem()}) {
    testing_support::PemPair cert =
        ca == other.cert_pem() ? other.issue() : service.ca().issue({"DNS:elsewhere.example"}, "elsewhere.example");
    testing_support::LoopbackServer impostor(cert);
    // Atomic because the handler runs on the server's side while the test thread reads the count.
    // Zero shows that the handshake failed before the request, with its bearer, was delivered.
    std::atomic<int> handled{0};
    impostor.on("/api/registrations", testing_support::LoopbackServer::Handler([&](const auto&) {
                  ++handled;
                  return Reply::with_status(200, R"({"code":"registered"})");
                }));
    auto t = HttpTransport::client(impostor.origin(), std::chrono::seconds(2), true,
                                   base::http::Trust::pem(service.ca().cert_pem()));
    ASSERT_TRUE(t);
    auto r = t->register_classified(reg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), TransportError::Network);
    EXPECT_EQ(handled.load(), 0);
  }

  // Plain http is refused before connecting when https is required.
  testing_support::LoopbackServer plain;
  plain.on("/api/registrations", Reply::with_status(200, R"({"code":"registered"})"));
  // Building the client succeeds even though the origin is plain http; the https rule takes effect
  // when a request is made.
  auto strict = HttpTransport::client(plain.origin(), std::chrono::seconds(2), true);
  ASSERT_TRUE(strict);
  auto refused = strict->register_classified(reg);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), TransportError::Network);
  EXPECT_EQ(plain.hits(), 0u);
  // Shows that the same server answers once https is not required, so the refusal above was due to
  // the rule. It also raises the server's hit count from 0 to 1.
  auto lax = HttpTransport::client(plain.origin(), std::chrono::seconds(2), false);
  ASSERT_TRUE(lax && lax->register_classified(reg).ok());

  // A redirect is an answer, not a way elsewhere.
  Reply moved = Reply::with_status(307, "<html>moved</html>");
  moved.headers = {{"Location", plain.url("/api/registrations")}};
  service.fault("/api/registrations", moved);
  auto redirected = transport_for(service).register_classified(reg);
  ASSERT_FALSE(redirected.ok());
  // The exchange itself succeeded, so this is not Network: the HTML body is not a code reply.
  EXPECT_EQ(redirected.error(), TransportError::InvalidReply);
  // The one hit is the earlier request of the lax client; a followed redirect would make it 2.
  EXPECT_EQ(plain.hits(), 1u);
}

// The variables belong to the whole process, so they are set before the transport is built and
// removed as soon as the exchange is over.
TEST(MeasurementTransport, ProxySettingsAreIgnored) {
  // A closed port: any proxy use would fail.
  unsigned short closed = 0;
  {
    // The server lives only within this block. Its port was just in use and is closed once the
    // block ends, so a connection to it should be refused.
    testing_support::LoopbackServer gone;
    closed = gone.port();
  }
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closed);
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"};
  for (const char* n : names) setenv(n, proxy.c_str(), 1);
  // An exemption inherited from the environment could cover the loopback address and hide the use
  // of a proxy.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  MeasurementService service;
  auto r = transport_for(service).register_classified(material());
  // Comes before the assertion, which returns from the test on failure and would leave the
  // settings in place for the tests that follow.
  for (const char* n : names) unsetenv(n);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(service.hits("/api/registrations"), 1u);
}

// A reply passes only if its body is strictly one {"code"} object and the code fits the status.
// "revoked" is valid with 410 but not with 400, and "accepted" belongs to uploads, so it is
// invalid here even with 200. Whitespace after the value is allowed, before it is not.
TEST(MeasurementTransport, RegistrationRepliesAreClassified) {
  MeasurementService service;
  auto t = transport_for(service);
  auto reg = material();
  // A receipt comes only with Accepted. The other dispositions are successful results that confirm
  // nothing.
  struct Case {
    unsigned status;
    std::string body;
    std::optional<Disposition> disposition;  // nothing: InvalidReply
    bool receipt;
  };
  const Case cases[] = {
      {200, R"({"code":"registered"})", Disposition::Accepted, true},
      {200, "{\"code\":\"registered\"}\r\n \t", Disposition::Accepted, true},
      {429, R"({"code":"capacity"})", Disposition::Transient, false},
      {503, R"({"code":"capacity"})", Disposition::Transient, false},
      {410, R"({"code":"revoked"})", Disposition::Revoked, false},
      {404, R"({"code":"registration_not_found"})", Disposition::NotFound, false},
      {400, R"({"code":"schema"})", Disposition::Rejected, false},
      {409, R"({"code":"metadata"})", Disposition::Rejected, false},
      {401, R"({"code":"unauthorized"})", Disposition::Rejected, false},
      {503, R"({"code":"maintenance"})", Disposition::Transient, false},
      {429, R"({"code":"capacity"})", Disposition::Transient, false},
      {201, R"({"code":"registered"})", std::nullopt, false},
      {200, R"({"code":"accepted"})", std::nullopt, false},
      {400, R"({"code":"revoked"})", std::nullopt, false},
      {500, R"({"code":"internal"})", std::nullopt, false},
      {200, std::string(R"({"code":"registered","measurementId":")") + kId + "\"}", std::nullopt, false},
      {200, R"({"code":"registered","code":"registered"})", std::nullopt, false},
      {200, R"({"code":null})", std::nullopt, false},
      {200, R"({})", std::nullopt, false},
      {200, R"({"code":"registered"} {})", std::nullopt, false},
      {200, R"( {"code":"registered"})", std::nullopt, false},
      {200, R"(["registered"])", std::nullopt, false},
      {503, "<html>Service Unavailable</html>", std::nullopt, false},
      {200, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Reply reply = Reply::with_status(c.status, c.body);
    reply.headers = {{"Retry-After", "3600"}};  // never read
    service.fault("/api/registrations", reply);
    auto r = t.register_classified(reg);
    if (!c.disposition) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), TransportError::InvalidReply);
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->disposition, *c.disposition);
    EXPECT_EQ(r->receipt.has_value(), c.receipt);
  }
}

// Tests the two functions side by side, because the disposition alone is ambiguous: 503 "capacity"
// and 500 "capacity" both give Transient, yet only the first is a defined rejection. Unknown pairs
// fall back to Transient, so rejection_status is what tells them apart. Codes match exactly,
// including case.
TEST(MeasurementTransport, DispositionTable) {
  struct Case {
    unsigned status;
    const char* code;
    bool rejection;
    Disposition disposition;
  };
  const Case cases[] = {
      {200, "accepted", false, Disposition::Accepted},
      {200, "registered", false, Disposition::Accepted},
      {201, "accepted", false, Disposition::Transient},
      {400, "late", true, Disposition::Rejected},
      {401, "late", false, Disposition::Transient},
      {400, "invalid_payload", true, Disposition::Rejected},
      {400, "metadata", true, Disposition::Rejected},
      {409, "metadata", true, Disposition::Rejected},
      {410, "metadata", false, Disposition::Transient},
      {401, "unauthorized", true, Disposition::Rejected},
      {404, "not_found", true, Disposition::NotFound},
      {404, "registration_not_found", true, Disposition::NotFound},
      {409, "conflict", true, Disposition::Rejected},
      {410, "revoked", true, Disposition::Revoked},
      {429, "capacity", true, Disposition::Transient},
      {503, "capacity", true, Disposition::Transient},
      {500, "capacity", false, Disposition::Transient},
      {503, "disabled", true, Disposition::Transient},
      {503, "configuration", true, Disposition::Transient},
      {503, "server_time", true, Disposition::Transient},
      {400, "schemas", false, Disposition::Transient},
      {400, "", false, Disposition::Transient},
      {400, "SCHEMA", false, Disposition::Transient},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.code);
    EXPECT_EQ(rejection_status(c.code, static_cast<std::uint16_t>(c.status)), c.rejection);
    EXPECT_EQ(disposition(static_cast<std::uint16_t>(c.status), c.code), c.disposition);
  }
}

// Each reply is judged against the identities that were sent. A complete 200 answer has one result
// for each row in batch order, and its acknowledged list holds the same identities without the
// stale ones. A partial answer stops at the first failing row, whose status must equal the code. A
// rejection of the whole batch has neither list.
TEST(MeasurementTransport, UploadRepliesMustAnswerTheBatch) {
  auto up = upload_of(5);
  auto id = identities_of(up);
  // A view into id, as are the spans in the table, so id must stay unchanged while the cases run.
  auto three = std::span(id).first(3);
  // Rows are sent with revision 1, so the stored revision here is 2. Stale means the service holds
  // a newer one, which is why the variant with an equal revision is invalid.
  Json stale = result(id[1], "stale");
  stale["storedRevision"] = id[1].revision + 1;
  Json stale_equal = result(id[1], "stale");
  stale_equal["storedRevision"] = id[1].revision;
  Json stale_huge = result(id[1], "stale");
  // This is 2^53, one more than the largest integer that a JSON number held as a double can
  // represent without ambiguity.
  stale_huge["storedRevision"] = 9'007'199'254'740'992ull;
  // Right key and event id but revision 2 in place of 1: an echo has to match in all its parts.
  Json swapped = ident(id[2]);
  swapped["revision"] = id[2].revision + 1;
  struct Case {
    const char* name;
    unsigned status;
    Json body;
    std::span<const AckIdentity> sent;
    std::optional<std::vector<std::size_t>> acknowledged;  // nothing: InvalidReply
  };
  // For example, "partial capacity" sends five rows and gets two results, row 0 inserted and row 1
  // stopped. Only position 0 is acknowledged, and rows 2 to 4 are not mentioned. The same body
  // with 503 is invalid, although 503 "capacity" is a defined rejection when it covers a whole
  // batch.
  const std::vector<Case> cases = {
      {"full",
       200,
       {{"code", "accepted"},
        {"acknowledged", {ident(id[0]), ident(id[1]), ident(id[2])}},
        {"results", {result(id[0], "inserted"), result(id[1], "replaced"), result(id[2], "duplicate")}}},
       three,
       std::vector<std::size_t>{0, 1, 2}},
      {"stale in the middle",
       200,
       {{"code", "accepted"},
        {"acknowledged", {ident(id[0]), ident(id[2])}},
        {"results", {result(id[0], "inserted"), stale, result(id[2], "duplicate")}}},
       three,
       std::vector<std::size_t>{0, 2}},
      {"stale listed as acknowledged",
       200,
       {{"code", "accepted"},
        {"acknowledged", {ident(id[0]), ident(id[1]), ident(id[2])}},
        {"results", {result(id[0], "inserted"), stale, result(id[2], "duplicate")}}},
       three,
       std::nullopt},
      {"stale not above",
       200,
       {{"code", "accepted"},
        {"acknowledged", {ident(id[0]), ident(id[2])}},
        {"results", {result(id[0], "inserted"), stale_equal, result(id[2], "duplicate")}}},
       three,
       std::nullopt},
      {"stale past 2^53",
       200,
       {{"code", "accepted"},
        {"acknowledged", {ident(id[0]), ident(id[2])}},
        {"results", {result(id[0], "inserted"), stale_huge, result(id[2], "duplicate")}}},
       three,
       std::nullopt},
      {"two results for three rows",
       200,
       {{"code", "accepted"},
        {"acknowledged", {ident(id[0]), ident(id[1])}},
        {"results", {result(id[0], "inserted"), result(id[1], "inserted")}}},
       three,
       std::nullopt},
      {"acknowledged out of order",
       200,
       {{"code", "accepted"},
        {"acknowledged", {ident(id[1]), ident(id[0]), ident(id[2])}},
        {"results", {result(id[0], "inserted"), result(id[1], "inserted"), result(id[2], "inserted")}}},
       three,
       std::nullopt},
      {"echo of another revision",
       200,
       {{"code", "accepted"},
        {"acknowledged", {ident(id[0]), ident(id[1]), swapped}},
        {"results", {result(id[0], "inserted"), result(id[1], "inserted"), result(id[2], "inserted")}}},
       three,
       std::nullopt},
      {"partial capacity",
       429,
       {{"code", "capacity"},
        {"acknowledged", {ident(id[0])}},
        {"results", {result(id[0], "inserted"), result(id[1], "capacity")}}},
       id,
       std::vector<std::size_t>{0}},
      {"partial capacity at 503",
       503,
       {{"code", "capacity"},
        {"acknowledged", {ident(id[0])}},
        {"results", {result(id[0], "inserted"), result(id[1], "capacity")}}},
       id,
       std::nullopt},
      {"partial stop with another status",
       400,
       {{"code", "schema"},
        {"acknowledged", {ident(id[0])}},
        {"results", {result(id[0], "inserted"), result(id[1], "late")}}},
       id,
       std::nullopt},
      {"partial 200 that is not accepted",
       200,
       {{"code", "capacity"},
        {"acknowledged", {ident(id[0])}},
        {"results", {result(id[0], "inserted"), result(id[1], "capacity")}}},
       id,
       std::nullopt},
      {"whole batch rejection", 400, {{"code", "schema"}}, id, std::vector<std::size_t>{}},
      {"whole batch nulls",
       503,
       {{"code", "maintenance"}, {"acknowledged", nullptr}, {"results", nullptr}},
       id,
       std::vector<std::size_t>{}},
      {"whole batch, undefined pair", 500, {{"code", "schema"}}, id, std::nullopt},
      {"only results",
       200,
       {{"code", "accepted"}, {"results", {result(id[0], "inserted")}}},
       std::span(id).first(1),
       std::nullopt},
      {"unknown member",
       200,
       {{"code", "accepted"}, {"acknowledged", {ident(id[0])}}, {"results", {result(id[0], "inserted")}}, {"extra", 1}},
       std::span(id).first(1),
       std::nullopt},
      {"unknown result status",
       200,
       {{"code", "accepted"}, {"acknowledged", Json::array()}, {"results", {result(id[0], "ignored")}}},
       std::span(id).first(1),
       std::nullopt},
      {"more results than rows",
       200,
       {{"code", "accepted"},
        {"acknowledged", {ident(id[0]), ident(id[1])}},
        {"results", {result(id[0], "inserted"), result(id[1], "inserted")}}},
       std::span(id).first(1),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_upload(static_cast<std::uint16_t>(c.status), c.body.dump(), c.sent);
    if (!c.acknowledged) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), TransportError::InvalidReply);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value(), *c.acknowledged);
    }
  }
  EXPECT_FALSE(parse_upload(200, R"({"code":"accepted","acknowledged":[],"results":[]} x)", three).ok());
}

// A row ends up acknowledged, quarantined or in neither list. Stale rows and rows refused for good
// are quarantined; a transient stop, a revocation or a missing registration quarantines nothing.
TEST(MeasurementTransport, UploadReceiptsSortRowsIntoAcknowledgedAndQuarantined) {
  MeasurementService service;
  auto t = transport_for(service);
  auto up = upload_of(5);
  auto id = identities_of(up);
  // Turns row pointers back into batch positions by subtraction. That is defined only for pointers
  // into up.rows, so it must not be used on receipts of other batches.
  auto rows_of = [&](const std::vector<const daily::PendingSnapshot*>& rows) {
    std::vector<std::size_t> out;
    for (auto* r : rows) out.push_back(static_cast<std::size_t>(r - up.rows.data()));
    return out;
  };
  Json stale = result(id[1], "stale");
  stale["storedRevision"] = 7;
  struct Case {
    const char* name;
    unsigned status;
    Json body;
    std::vector<std::size_t> acknowledged, quarantined;
    Disposition disposition;
  };
  // In "stale then late" row 0 is acknowledged and rows 1 and 2 are quarantined, while rows 3 and
  // 4 were never reached and appear nowhere. In "whole batch schema" no single row is blamed, so
  // all five are quarantined.
  const std::vector<Case> cases = {
      {"capacity after one",
       429,
       {{"code", "capacity"},
        {"acknowledged", {ident(id[0])}},
        {"results", {result(id[0], "inserted"), result(id[1], "capacity")}}},
       {0},
       {},
       Disposition::Transient},
      {"schema after one",
       400,
       {{"code", "schema"},
        {"acknowledged", {ident(id[0])}},
        {"results", {result(id[0], "duplicate"), result(id[1], "schema")}}},
       {0},
       {1},
       Disposition::Rejected},
      {"stale then late",
       400,
       {{"code", "late"},
        {"acknowledged", {ident(id[0])}},
        {"results", {result(id[0], "replaced"), stale, result(id[2], "late")}}},
       {0},
       {1, 2},
       Disposition::Rejected},
      {"whole batch schema", 400, {{"code", "schema"}}, {}, {0, 1, 2, 3, 4}, Disposition::Rejected},
      {"whole batch maintenance", 503, {{"code", "maintenance"}}, {}, {}, Disposition::Transient},
      {"whole batch capacity", 503, {{"code", "capacity"}}, {}, {}, Disposition::Transient},
      {"revoked", 410, {{"code", "revoked"}}, {}, {}, Disposition::Revoked},
      {"not registered", 404, {{"code", "registration_not_found"}}, {}, {}, Disposition::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.fault("/api/usage-days", MeasurementService::json_reply(c.status, c.body));
    auto r = t.upload(up);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(rows_of(r->acknowledged_rows), c.acknowledged);
    EXPECT_EQ(rows_of(r->quarantined_rows), c.quarantined);
    EXPECT_EQ(r->disposition, c.disposition);
  }

  // Against the service itself: registered, then one row comes back stale.
  ASSERT_TRUE(t.register_classified(up.registration).ok());
  auto newer = upload_of(1);
  // Same key as row 1 of the large batch (10 + 1 = 11) but revision 5, so that row, sent with
  // revision 1, comes back stale. The other four are new to the service.
  newer.rows[0] = row(newer.registration, "2023-11-11", 5);
  ASSERT_TRUE(t.upload(newer).ok());
  auto r = t.upload(up);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(rows_of(r->acknowledged_rows), (std::vector<std::size_t>{0, 2, 3, 4}));
  EXPECT_EQ(rows_of(r->quarantined_rows), (std::vector<std::size_t>{1}));
  // A stale row does not change the outcome of the exchange; it shows only in the quarantined
  // list.
  EXPECT_EQ(r->disposition, Disposition::Accepted);
  // A bearer the service does not know is refused as a whole batch.
  auto stranger = upload_of(2, 9);
  auto refused = t.upload(stranger);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->disposition, Disposition::Rejected);
  EXPECT_EQ(refused->quarantined_rows.size(), 2u);
}

// Each batch breaks one rule and is otherwise well formed, so the error can be traced to that
// rule. InvalidRequest has to come from checks made before connecting.
TEST(MeasurementTransport, MalformedBatchesAreNeverSent) {
  MeasurementService service;
  auto t = transport_for(service);
  auto duplicate = upload_of(2);
  // The key includes the day, so both rows now have the same key even though their event ids still
  // differ.
  duplicate.rows[1].snapshot.jst_day = duplicate.rows[0].snapshot.jst_day;
  auto foreign = upload_of(2);
  foreign.rows[1].snapshot.measurement_id = "another";
  auto other_subject = upload_of(2);
  other_subject.rows[0].snapshot.subject.origin = daily::Origin::Reset;
  auto other_channel = upload_of(1);
  other_channel.rows[0].snapshot.channel = daily::Channel::Test;
  auto other_consent = upload_of(1);
  other_consent.rows[0].snapshot.consent_version = "v2";
  auto empty = upload_of(0);
  // The days run from 10 to 30, all valid and distinct, so the number of rows is the only thing
  // wrong.
  auto many = upload_of(21);
  for (const auto& [name, u] :
       std::vector<std::pair<const char*, const UploadMaterial*>>{{"empty", &empty},
                                                                  {"21 rows", &many},
                                                                  {"same key twice", &duplicate},
                                                                  {"another identity", &foreign},
                                                                  {"another subject", &other_subject},
                                                                  {"another channel", &other_channel},
                                                                  {"another consent", &other_consent}}) {
    SCOPED_TRACE(name);
    auto r = t.upload(*u);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), TransportError::InvalidRequest);
  }
  EXPECT_EQ(service.server().hits(), 0u);
}

// Three outcomes are told apart: a receipt for 200 "deleted" with the requested id, success
// without a receipt for a pending deletion or a defined rejection, and InvalidReply. The id is
// required in the first two kinds of answer and forbidden in a rejection, where null counts as
// absent.
TEST(MeasurementTransport, DeletionRepliesAreClassified) {
  MeasurementService service;
  auto t = transport_for(service);
  auto del = deletion();
  const std::string id = kId;
  struct Case {
    unsigned status;
    Json body;
    std::optional<bool> receipt;  // nothing: InvalidReply
  };
  const Case cases[] = {
      {200, {{"code", "deleted"}, {"measurementId", id}}, true},
      {202, {{"code", "deletion_pending"}, {"measurementId", id}}, false},
      {200, {{"code", "deletion_pending"}, {"measurementId", id}}, std::nullopt},
      {200, {{"code", "deleted"}}, std::nullopt},
      {200, {{"code", "deleted"}, {"measurementId", "someone-else"}}, std::nullopt},
      {503, {{"code", "maintenance"}}, false},
      {503, {{"code", "maintenance"}, {"measurementId", nullptr}}, false},
      {503, {{"code", "maintenance"}, {"measurementId", id}}, std::nullopt},
      {401, {{"code", "unauthorized"}}, false},
      {500, {{"code", "maintenance"}}, std::nullopt},
      {200, {{"code", "deleted"}, {"measurementId", id}, {"deletedAt", 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.dump());
    service.fault("/api/deletions", MeasurementService::json_reply(c.status, c.body));
    auto r = t.request_deletion(del);
    if (!c.receipt) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), TransportError::InvalidReply);
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->has_value(), *c.receipt);
    if (*r) {
      // The first dereference reaches the optional inside the result, the second the receipt,
      // which points at the caller's own request.
      EXPECT_EQ((*r)->request, &del);
    }
  }
}

// The server never answers and the timeout is 30 s, so within the time allowed only the watch can
// end the exchange.
TEST(MeasurementTransport, AWatchedExchangeEndsAtOnceWhenWoken) {
  MeasurementService service;
  auto t = transport_for(service, std::chrono::seconds(30));
  Reply hung;
  hung.stall = Reply::Stall::BeforeResponse;
  service.fault("/api/registrations", hung);
  // Guards wake, which is stored through the watch's callback and called from the stopper thread.
  std::mutex m;
  std::function<void()> wake;
  std::atomic<bool> stop{false};
  // The parts are the question whether to stop, the interval at which it is asked anyway, and a
  // callback that receives the function for waking the exchange early.
  base::http::Watch watch{[&] { return stop.load(); }, std::chrono::seconds(1),
                          [&](std::function<void()> w) {
                            std::lock_guard lock(m);
                            wake = std::move(w);
                          }};
  std::thread stopper([&] {
    // Waits until the request has reached the server, so that the stop hits an exchange in
    // progress and not one that has yet to begin.
    service.server().wait_for_hits(1);
    // Set before waking, because a woken exchange asks the predicate again. In the other order it
    // could still see false and carry on until the next periodic check.
    stop = true;
    std::lock_guard lock(m);
    if (wake) wake();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = t.register_classified(material(), watch);
  const auto took = std::chrono::steady_clock::now() - start;
  // With this thread finished and the exchange returned, wake can be used below without the lock.
  stopper.join();
  // Called after the exchange ended: does nothing.
  wake();
  // Done ahead of the assertions, which may leave the test early and would then skip it.
  service.server().release();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TransportError::Network);
  // Woken, not found by the once-a-second check.
  EXPECT_LT(took, std::chrono::milliseconds(900));
}

// Covers input that is refused without any traffic: origins when the client is built, then a path
// and a secret when post is called.
TEST(MeasurementTransport, ClientNeedsAnAbsoluteOrigin) {
  EXPECT_FALSE(HttpTransport::client("measurement.example", std::chrono::seconds(5), true));
  EXPECT_FALSE(HttpTransport::client("", std::chrono::seconds(5), true));
  // Only built and inspected; no request goes to the built-in origin.
  auto production = HttpTransport::production();
  ASSERT_TRUE(production);
  EXPECT_TRUE(production->origin().starts_with("https://"));
  // A path that cannot be resolved against the origin is never sent.
  MeasurementService service;
  // A leading double slash makes the text after it a host, and the opening bracket starts an IPv6
  // address that is never closed, so no URL can be formed.
  auto r = transport_for(service).post("{}", "//[bad", secret(1).view());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TransportError::InvalidEndpoint);
  // One byte short of the required 32. The temporary secret lives until the end of the whole
  // statement, so the span stays valid during the call.
  auto short_secret = transport_for(service).post("{}", "/api/registrations", std::span(secret(1).view()).first(31));
  ASSERT_FALSE(short_secret.ok());
  EXPECT_EQ(short_secret.error(), TransportError::InvalidRequest);
  EXPECT_EQ(service.server().hits(), 0u);
}

// The verifier is 32 bytes written as 64 lowercase hex digits. Changing a single position of the
// secret or of the id must change it, which would fail if either input were cut short or partly
// ignored.
TEST(MeasurementTransport, VerifierDependsOnEveryByte) {
  const auto base_secret = secret(3);
  const std::string base = verifier("delete", kId, base_secret.view());
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (std::size_t i = 0; i < 32; ++i) {
    std::vector<std::uint8_t> changed(base_secret.view().begin(), base_secret.view().end());
    // Flips only the lowest bit, the smallest change a byte can have.
    changed[i] ^= 1;
    EXPECT_NE(verifier("delete", kId, changed), base) << i;
  }
  std::string id = kId;
  for (std::size_t i = 0; i < id.size(); ++i) {
    std::string changed = id;
    // Picks 'b' where the character is already 'a', so the text really differs at every position,
    // hyphens included. The first change turns "0f8f" into "af8f".
    changed[i] = changed[i] == 'a' ? 'b' : 'a';
    EXPECT_NE(verifier("delete", changed, base_secret.view()), base) << i;
  }
}

}  // namespace
