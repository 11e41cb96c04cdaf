/*
 * Tests each step of the updater on its own: reading its settings, judging feed answers, verifying
 * a download and installing a bundle. Most tests serve a prepared reply from a loopback HTTPS
 * server, obtain an updater that trusts that server's certificate authority, and compare the error
 * kind or the offered release. Installs run on a real bundle in a temporary folder, with a script
 * in place of pkexec and a replaced file operation to bring about a refusal. Two key pairs are
 * shared by the suite; the folder and the server belong to one test. Stalled replies are released
 * before a test ends.
 */
#include "updates/updater.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/loopback_server.hpp"
#include "support/test_ca.hpp"
#include "support/time_scale.hpp"
#include "support/update_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::LoopbackServer;
using testing_support::MinisignKey;
using testing_support::Reply;
using testing_support::TempDir;
using testing_support::TestCa;
using updates::updater::ErrorKind;
using updates::updater::PendingUpdate;
using updates::updater::Updater;

// For exchanges that should end by themselves or by a stop, so that a timeout cannot be the cause
// of the result.
constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();

// Fixtures build archives as byte vectors, while the updater and the replies take strings.
std::string text(const testing_support::Bytes& b) { return std::string(b.begin(), b.end()); }

// Creates no installed bundle by itself; the tests that install make one first, at the folder the
// environment's install path lies in.
class UpdaterTest : public ::testing::Test {
 protected:
  // Made once for the suite. The second key signs archives that the configured key must refuse.
  static void SetUpTestSuite() {
    key_ = new MinisignKey();
    other_key_ = new MinisignKey();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_key_;
  }

  // The smallest plug-in map the updater accepts, with one endpoint. The arguments are not
  // checked, so the tests of bad settings build theirs here too.
  base::Json plugins(const std::string& endpoint, const std::string& pubkey) const {
    base::Json settings = base::Json::object();
    settings["endpoints"] = base::Json::array({endpoint});
    settings["pubkey"] = pubkey;
    return base::Json{{"updater", settings}};
  }
  updates::updater::Environment environment() const {
    updates::updater::Environment env;
    env.current_version = base::parse_semver("1.4.0");
    env.install_path = tmp_ / "PELORINE/bin/pelorine-desktop";
    // Trusts only this test's own authority, so a server with a certificate from another one is
    // refused.
    env.trust = base::http::Trust::pem(ca_.cert_pem());
    return env;
  }
  Updater updater(const std::string& path = "/pilot/latest.json") const {
    auto u = Updater::obtain(plugins(server_.url(path), key_->pubkey_setting()), environment());
    // A fatal assertion can only be used in a function that returns void, so this one records the
    // failure and goes on.
    EXPECT_TRUE(u.ok()) << (u.ok() ? "" : u.error().message);
    return std::move(u).value();
  }
  // The platforms argument is the inside of the JSON object: one entry, or several joined by
  // commas.
  std::string feed(const std::string& version, const std::string& platforms) const {
    return R"({"version":")" + version + R"(","pub_date":"2026-12-16T10:00:00Z","platforms":{)" + platforms + "}}";
  }
  // The signature is a fixed text that fits no archive. That is enough here, because a check
  // passes it on and only a download verifies it.
  std::string entry(const std::string& key, const std::string& url) const {
    return "\"" + key + R"(":{"url":")" + url + R"(","signature":"c2ln"})";
  }

  static MinisignKey* key_;
  static MinisignKey* other_key_;
  TempDir tmp_;
  TestCa ca_;
  // Declared after ca_, which must exist before it can issue the server's certificate.
  LoopbackServer server_{ca_.issue()};
};
MinisignKey* UpdaterTest::key_ = nullptr;
MinisignKey* UpdaterTest::other_key_ = nullptr;

TEST_F(UpdaterTest, ObtainingNeedsHttpsEndpointsAndAnEd25519Key) {
  std::string ed_key = key_->pubkey_setting();
  std::string file = key_->public_key_file();
  std::string raw;
  // The second line of a minisign public key file holds 56 base64 characters, which decode to 42
  // bytes: a two-byte algorithm, an eight-byte key id and the 32-byte key.
  updates::minisign::decode_base64(file.substr(file.find('\n') + 1, 56), raw);
  // Changes the algorithm from "Ed" to "ED" and leaves the length and the key as they are, so only
  // the algorithm can be the reason for the refusal.
  raw[1] = 'D';
  // Put back into the form of the setting: a comment line and the key line, encoded once more as a
  // whole.
  std::string other_alg = testing_support::base64("untrusted comment: x\n" + testing_support::base64(raw) + "\n");
  const std::pair<const char*, base::Json> bad[] = {
      {"no key", plugins("https://h.example/pilot/latest.json", "")},
      {"not an Ed key", plugins("https://h.example/pilot/latest.json", other_alg)},
      {"http endpoint", plugins("http://h.example/pilot/latest.json", ed_key)},
      {"not a URL", plugins("latest.json", ed_key)},
      {"no updater entry", base::Json::object()},
      {"no endpoints", base::Json{{"updater", base::Json{{"endpoints", base::Json::array()}, {"pubkey", ed_key}}}}},
  };
  for (const auto& [name, settings] : bad) {
    auto u = Updater::obtain(settings, environment());
    ASSERT_FALSE(u.ok()) << name;
    EXPECT_EQ(u.error().kind, ErrorKind::Settings) << name;
  }
  // The counterpart to the rows above: the same address with the proper key is accepted, so each
  // refusal comes from the one thing its row changed.
  EXPECT_TRUE(Updater::obtain(plugins("https://h.example/pilot/latest.json", ed_key), environment()).ok());
}

TEST_F(UpdaterTest, FeedDecisions) {
  // Each platform key has its own address, so the offered URL shows which entry was chosen. When
  // both Linux keys are present, the one with the bundle type wins.
  const std::string app = entry("linux-x86_64-app", "https://h.example/app.tar.gz");
  const std::string plain = entry("linux-x86_64", "https://h.example/plain.tar.gz");
  const std::string mac = entry("darwin-x86_64", "https://h.example/mac.tar.gz");
  // An empty message or url means that the row does not compare it.
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> offered;  // version offered, or none
    std::optional<ErrorKind> error = std::nullopt;
    std::string message = "";
    std::string url = "";
  };
  auto body = [](std::string b) { return Reply::with_status(200, std::move(b)); };
  std::string oversized = feed("1.5.0", plain);
  // Goes in just before the closing brace. The notes alone are 1 MiB, so the whole body exceeds
  // the cap of 1,048,576 bytes while staying valid JSON for a newer release; only its size can
  // make it fail.
  oversized.insert(oversized.size() - 1, R"(,"notes":")" + std::string(1 << 20, 'x') + "\"");
  Reply reset;
  reset.reset = true;
  // Without an error, an empty offer means that the check succeeded and found nothing newer. The
  // macOS rows show that a missing platform entry is an error even for 1.0.0, which would not be
  // offered anyway. A 404 or 503 counts as no description, while a cut or oversized body counts as
  // a failed request.
  const Case cases[] = {
      {"204", Reply::with_status(204), std::nullopt},
      {"leading v's", body(feed("vvv1.5.0", plain)), "1.5.0", {}, "", "https://h.example/plain.tar.gz"},
      {"same version", body(feed("1.4.0", plain)), std::nullopt},
      {"older pre-release", body(feed("1.4.0-rc.1", plain)), std::nullopt},
      {"newer pre-release", body(feed("1.5.0-beta.1", plain)), "1.5.0-beta.1"},
      {"both linux keys", body(feed("1.5.0", plain + "," + app)), "1.5.0", {}, "", "https://h.example/app.tar.gz"},
      {"single-platform form",
       body(R"({"version":"1.5.0","url":"https://h.example/one","signature":"s"})"),
       "1.5.0",
       {},
       "",
       "https://h.example/one"},
      {"short version", body(feed("1.5", plain)), std::nullopt, ErrorKind::InvalidVersion},
      {"numeric version", body(R"({"version":15,"url":"u","signature":"s"})"), std::nullopt,
       ErrorKind::InvalidDescription},
      {"both names", body(R"({"version":"1.5.0","name":"1.5.0","url":"u","signature":"s"})"), std::nullopt,
       ErrorKind::InvalidDescription},
      {"repeated member", body(R"({"version":"1.5.0","url":"u","url":"v","signature":"s"})"), std::nullopt,
       ErrorKind::InvalidDescription},
      {"bad pub_date", body(R"({"version":"1.5.0","pub_date":"yesterday","url":"u","signature":"s"})"), std::nullopt,
       ErrorKind::InvalidDescription},
      {"only macOS", body(feed("1.5.0", mac)), std::nullopt, ErrorKind::NoPlatformEntry},
      {"only macOS, not newer", body(feed("1.0.0", mac)), std::nullopt, ErrorKind::NoPlatformEntry},
      {"missing url", body(R"({"version":"1.5.0","signature":"s"})"), std::nullopt, ErrorKind::InvalidDescription,
       "the `url` field was not set on the updater response"},
      {"missing signature", body(R"({"version":"1.5.0","url":"u"})"), std::nullopt, ErrorKind::InvalidDescription,
       "the `signature` field was not set on the updater response"},
      {"404", Reply::with_status(404, "nope"), std::nullopt, ErrorKind::NoReleaseDescription},
      {"503", Reply::with_status(503), std::nullopt, ErrorKind::NoReleaseDescription},
      {"not JSON", body("<html>"), std::nullopt, ErrorKind::NotJson},
      {"oversized", body(oversized), std::nullopt, ErrorKind::Request},
      {"reset", reset, std::nullopt, ErrorKind::Request},
  };
  for (const auto& c : cases) {
    // Replaces the reply of the previous row on the same path; the updater is obtained anew for
    // each row.
    server_.on("/pilot/latest.json", c.reply);
    auto r = updater().check(kNoDeadline, {});
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind, *c.error) << c.name << ": " << r.error().message;
      if (!c.message.empty()) {
        EXPECT_EQ(r.error().message, c.message) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    // Fatal, because the lines below read the offered update and there must be one to read.
    ASSERT_EQ(r->has_value(), c.offered.has_value()) << c.name;
    if (c.offered) {
      EXPECT_EQ(base::to_string((*r)->version), *c.offered) << c.name;
      if (!c.url.empty()) {
        EXPECT_EQ((*r)->download_url, c.url) << c.name;
      }
    }
  }
}

TEST_F(UpdaterTest, FeedRequestIsExactlyTheConfiguredAddressWithItsHeaders) {
  server_.on("/pilot/latest.json", Reply::with_status(204));
  ASSERT_TRUE(updater().check(kNoDeadline, {}).ok());
  auto requests = server_.requests();
  // Exactly one request: the check neither repeats itself nor asks for anything else first.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/pilot/latest.json");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "pelorine-updater/1.4.0");

  // Placeholders, plain and percent-encoded, take this platform's values.
  server_.on("/1.4.0/linux/x86_64/app", Reply::with_status(204));
  // Mixes both spellings in one address. Each placeholder is a path segment of its own, so a wrong
  // value shows at its place in the target.
  ASSERT_TRUE(updater("/{{current_version}}/%7B%7Btarget%7D%7D/{{arch}}/{{bundle_type}}").check(kNoDeadline, {}).ok());
  EXPECT_EQ(server_.requests().back().target, "/1.4.0/linux/x86_64/app");
}

TEST_F(UpdaterTest, FeedOverAnUntrustedCertificateOrRedirectedToHttpFails) {
  // An authority the environment does not trust. The server would answer 204, a success, so the
  // failure can only come from the certificate.
  TestCa stranger("someone else");
  LoopbackServer untrusted(stranger.issue());
  untrusted.on("/pilot/latest.json", Reply::with_status(204));
  auto u = Updater::obtain(plugins(untrusted.url("/pilot/latest.json"), key_->pubkey_setting()), environment());
  auto r = u->check(kNoDeadline, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Request);

  // Serves without TLS and would also answer 204, so following the redirect would look like a
  // successful check.
  LoopbackServer plain;
  plain.on("/pilot/latest.json", Reply::with_status(204));
  Reply redirect = Reply::with_status(302);
  redirect.headers = {{"Location", plain.url("/pilot/latest.json")}};
  server_.on("/pilot/latest.json", redirect);
  r = updater().check(kNoDeadline, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Request);
  // The redirect is refused before a connection is made, so not even the request line goes out in
  // plain text.
  EXPECT_EQ(plain.hits(), 0u);
}

TEST_F(UpdaterTest, DownloadVerifiesTheArchiveBeforeHandingItOver) {
  const std::string archive = text(testing_support::bundle_archive("1.5.0"));
  server_.on("/a.tar.gz", Reply::with_status(200, archive));
  // Announces 1.5.0 whatever the archive holds, since a download judges the signature and not the
  // version inside.
  auto download = [&](const std::string& signature, const std::string& path = "/a.tar.gz") {
    return updater().download(PendingUpdate{base::parse_semver("1.5.0"), server_.url(path), signature}, kNoDeadline,
                              {});
  };
  // Minisign knows two signature forms, one over the file itself and the older of the two, and one
  // over its hash. Both must be accepted.
  for (bool legacy : {false, true}) {
    auto r = download(key_->sign(archive, legacy));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, archive);
  }
  auto last = server_.requests().back();
  EXPECT_EQ(last.header("Accept"), "application/octet-stream");
  EXPECT_EQ(last.header("User-Agent"), "pelorine-updater/1.4.0");

  std::string flipped = archive;
  // Flips one bit and keeps the length, so only the signature can reveal the change.
  flipped[10] ^= 1;
  server_.on("/flipped.tar.gz", Reply::with_status(200, flipped));
  const std::string good = key_->sign(archive);
  std::string sig_text;
  updates::minisign::decode_base64(good, sig_text);
  std::string edited = sig_text;
  // The search starts before the final newline and so finds the one that ends the third line. The
  // mark lands on the trusted comment, leaving the archive's own signature intact; only the second
  // signature, which covers the comment, no longer fits.
  edited.insert(edited.rfind("\n", edited.size() - 2), "!");  // end of the trusted comment
  struct Case {
    const char* name;
    std::string signature;
    std::string path = "/a.tar.gz";
    ErrorKind kind = ErrorKind::Signature;
  };
  // The first three rows can be decoded but do not verify; the last two fail earlier, at the
  // base64 and at the text inside it, and have kinds of their own.
  const Case cases[] = {
      {"other key", other_key_->sign(archive)},
      {"flipped byte", good, "/flipped.tar.gz"},
      {"edited trusted comment", testing_support::base64(edited)},
      {"bad base64", "%%%", "/a.tar.gz", ErrorKind::SignatureBase64},
      {"not text", testing_support::base64("\xff\xfe"), "/a.tar.gz", ErrorKind::SignatureText},
  };
  for (const auto& c : cases) {
    auto r = download(c.signature, c.path);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
  }
}

TEST_F(UpdaterTest, DownloadFailures) {
  Reply huge = Reply::with_status(200, "x");
  // Declares 268,435,457 bytes, one more than the cap, and then sends no body. The declared length
  // is all there is to refuse it by.
  huge.content_length = (std::size_t{256} << 20) + 1;
  huge.stall = Reply::Stall::AfterHeaders;
  Reply reset;
  reset.reset = true;
  server_.on("/404", Reply::with_status(404));
  server_.on("/huge", huge);
  server_.on("/reset", reset);
  // Plain HTTP: the endpoints were checked when the updater was obtained, but a download address
  // comes from the feed and must be held to https as well.
  LoopbackServer plain;
  plain.on("/a.tar.gz", Reply::with_status(200, "x"));
  const std::pair<std::string, std::string> cases[] = {
      {server_.url("/404"), "Download request failed with status: 404"},
      {server_.url("/huge"), ""},
      {server_.url("/reset"), ""},
      {plain.url("/a.tar.gz"), ""},
  };
  for (const auto& [url, message] : cases) {
    // The signature fits the body "x", so a failure here is not one of verification. The deadline
    // keeps a stalled reply from holding up the test for good.
    auto r = updater().download(PendingUpdate{base::parse_semver("1.5.0"), url, key_->sign("x")},
                                std::chrono::steady_clock::now() + testing_support::scaled(30s), {});
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().kind, ErrorKind::Download) << url;
    // Only the status message is the updater's own wording; the other rows have text from the HTTP
    // client in them and are judged by kind.
    if (!message.empty()) {
      EXPECT_EQ(r.error().message, message);
    }
  }
  server_.release();
}

TEST_F(UpdaterTest, AStopOrTheDeadlineEndsAStalledDownloadAtOnce) {
  Reply stalled = Reply::with_status(200, "x");
  stalled.stall = Reply::Stall::BeforeResponse;
  server_.on("/stalled", stalled);
  Updater u = updater();
  // The signature is not looked at, because no body arrives to be verified.
  PendingUpdate update{base::parse_semver("1.5.0"), server_.url("/stalled"), "c2ln"};
  std::stop_source stop;
  // The download blocks until it is stopped, so it runs on a thread of its own. With no deadline,
  // the stop is the only thing that can end it.
  auto result = std::async(std::launch::async, [&] { return u.download(update, kNoDeadline, stop.get_token()); });
  // Waits until the request has reached the server, so that the stop meets an exchange under way
  // and not one yet to begin.
  ASSERT_TRUE(server_.wait_for_hits(1));
  stop.request_stop();
  ASSERT_EQ(result.wait_for(testing_support::scaled(10s)), std::future_status::ready) << "the stop ended the wait";
  EXPECT_EQ(result.get().error().kind, ErrorKind::Download);

  // The same stalled address again, now with an empty stop token, so this time the deadline has to
  // end it.
  auto r = u.download(update, std::chrono::steady_clock::now() + 200ms, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Download);
  server_.release();
}

TEST_F(UpdaterTest, InstallAsksAnAdministratorWhenTheFolderRefuses) {
  testing_support::make_installed_bundle(tmp_ / "PELORINE");
  fs::create_directory(tmp_ / "rec");
  fs::path pkexec = tmp_ / "rec/pkexec";
  // Writes its arguments to a file, one per line, and exits with 126 as pkexec does for a
  // dismissed prompt. The test can then check the command without any privileges.
  testing_support::write_file(pkexec,
                              "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (tmp_ / "rec/args").string() + "\nexit 126\n");
  ::chmod(pkexec.c_str(), 0755);
  auto env = environment();
  env.pkexec = pkexec.string();
  // Fails the first step of an install in place as a folder without write permission would, while
  // the bundle itself stays writable for the second half of the test.
  env.fs_ops.make_temp_dir = [](std::string&) { return EACCES; };
  auto u = Updater::obtain(plugins(server_.url("/pilot/latest.json"), key_->pubkey_setting()), env);
  const std::string archive = text(testing_support::bundle_archive("1.5.0"));
  PendingUpdate update{base::parse_semver("1.5.0"), "https://h.example/a", key_->sign(archive)};

  ::testing::internal::CaptureStderr();
  auto r = u->install(update, archive);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Install);
  EXPECT_EQ(r.error().message, "Failed to move the new app into place");
  EXPECT_NE(err.find("app installation needs admin privileges\n"), std::string::npos);
  std::string args = testing_support::read_file(tmp_ / "rec/args");
  // The elevated command is the installed program itself with the install option. It ends with the
  // signature's file and the version, so the elevated side is told what to verify and which
  // release to expect.
  EXPECT_TRUE(args.starts_with(env.install_path.string() + "\n--install-update\n")) << args;
  EXPECT_TRUE(args.ends_with("/update.tar.gz.sig\n1.5.0\n")) << args;
  // A declined prompt leaves the old bundle as it was.
  EXPECT_EQ(testing_support::read_file(tmp_ / "PELORINE/version"), "1.4.0\n");

  // Without the refusal it installs in place.
  auto direct = Updater::obtain(plugins(server_.url("/pilot/latest.json"), key_->pubkey_setting()), environment());
  // The same archive and update with the system's file operations, which shows that the refusal
  // above came from the replaced one alone.
  ASSERT_TRUE(direct->install(update, archive).ok());
  EXPECT_EQ(testing_support::read_file(tmp_ / "PELORINE/version"), "1.5.0\n");
}

TEST_F(UpdaterTest, AStopEndsTheAdministratorsInstallWhileItAsksForThePassword) {
  testing_support::make_installed_bundle(tmp_ / "PELORINE");
  fs::create_directory(tmp_ / "rec");
  auto env = environment();
  // Stands in for a pkexec that is still waiting for the password, and leaves its marks in the rec
  // folder.
  env.pkexec = testing_support::waiting_pkexec(tmp_ / "rec", false).string();
  env.fs_ops.make_temp_dir = [](std::string&) { return EACCES; };
  auto u = Updater::obtain(plugins(server_.url("/pilot/latest.json"), key_->pubkey_setting()), env);
  const std::string archive = text(testing_support::bundle_archive("1.5.0"));
  PendingUpdate update{base::parse_semver("1.5.0"), "https://h.example/a", key_->sign(archive)};
  std::stop_source stop;

  ::testing::internal::CaptureStderr();
  auto result = std::async(std::launch::async, [&] { return u->install(update, archive, stop.get_token()); });
  const bool asked = testing_support::eventually([&] { return fs::exists(tmp_ / "rec/staged"); });
  stop.request_stop();
  const bool ended = result.wait_for(testing_support::scaled(10s)) == std::future_status::ready;
  testing_support::write_file(tmp_ / "rec/go", "");
  auto r = result.get();
  (void)::testing::internal::GetCapturedStderr();
  // The assertions come only now, after the thread has ended and the error stream is restored.
  ASSERT_TRUE(asked);
  EXPECT_TRUE(ended) << "the stop did not reach pkexec";
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Install);
  // The ending tells a stop from a declined prompt, which gives the same message without it.
  EXPECT_EQ(r.error().message, "Failed to move the new app into place: the program is quitting");
  EXPECT_EQ(testing_support::read_file(tmp_ / "PELORINE/version"), "1.4.0\n");
}

}  // namespace
