#include "report/report.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

#include "base/json.hpp"
#include "logging/log.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::LoopbackServer;
using testing_support::Reply;
using testing_support::TempDir;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A report environment around a temp folder, a fixed clock and one origin.
struct Env {
  TempDir dir;
  std::string origin;
  std::optional<std::string> ca;
  bool has_desktop = true;
  std::chrono::milliseconds timeout = 3s;

  std::filesystem::path log() const { return dir / "logs" / "pelorine.log.jsonl"; }
  std::filesystem::path desktop() const { return dir / "Desktop"; }

  Env() { EXPECT_FALSE(logging::init(log())); }

  report::ReportEnv env() {
    report::ReportEnv e;
    e.delivery = [this] {
      report::Delivery d{origin, timeout};
      if (ca) d.trust = base::http::Trust::pem(*ca);
      return d;
    };
    e.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'767'312'245'123)); };
    e.local_now = [] {
      std::tm t{};
      t.tm_year = 126;
      t.tm_mon = 0;
      t.tm_mday = 2;
      t.tm_hour = 3;
      t.tm_min = 4;
      t.tm_sec = 5;
      return t;
    };
    e.desktop_dir = [this]() -> std::optional<std::filesystem::path> {
      if (!has_desktop) return std::nullopt;
      return desktop();
    };
    e.log_path = [] { return logging::current_path(); };
    return e;
  }
  std::vector<std::string> log_events() const {
    std::vector<std::string> events;
    std::istringstream in(read_all(log()));
    std::string line;
    while (std::getline(in, line)) events.push_back(base::parse_json(line)->at("event").get<std::string>());
    return events;
  }
};

TEST(SendFeedback, TrimsAndCountsScalarValues) {
  const std::string kanji = "漢", emoji = "😀";
  const struct {
    std::string message;
    std::optional<std::string> sent;  // nullopt: invalid_message
  } cases[] = {
      {"", std::nullopt},
      {"  \n\r\n\t \v\f ", std::nullopt},
      {"\u3000\u3000", std::nullopt},
      {"\u0085", std::nullopt},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f", std::nullopt},
      {"  hello \n", "hello"},
      {"\u3000 あ い\u2029", "あ い"},
      {"\u200b", "\u200b"},  // zero width space is not White_Space
      {repeat(kanji, 2000), repeat(kanji, 2000)},
      {repeat(kanji, 2001), std::nullopt},
      {repeat(emoji, 2000), repeat(emoji, 2000)},
      {repeat(emoji, 2001), std::nullopt},
      {" " + repeat("a", 2000) + " ", repeat("a", 2000)},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.on("/api/feedback", Reply::with_status(204));
    Env env;
    env.origin = server.origin();
    auto r = report::send_feedback(c.message, env.env());
    if (!c.sent) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "invalid_message");
      EXPECT_EQ(server.hits(), 0u);
      EXPECT_EQ(env.log_events(), std::vector<std::string>{"feedback_send_failed"});
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      ASSERT_EQ(server.hits(), 1u);
      EXPECT_EQ(base::parse_json(server.requests()[0].body)->at("message"), *c.sent);
      EXPECT_EQ(env.log_events(), std::vector<std::string>{"feedback_sent"});
    }
  }
}

TEST(FeedbackEndpoint, HttpsAnywhereHttpOnlyOnLoopback) {
  const struct {
    const char* origin;
    const char* endpoint;
  } cases[] = {
      {"https://feedback.example", "https://feedback.example/api/feedback"},
      {"https://Feedback.Example:8443/some/path?q=1#f", "https://feedback.example:8443/api/feedback"},
      {"https://user:pw@feedback.example", "https://user:pw@feedback.example/api/feedback"},
      {"http://localhost:9000", "http://localhost:9000/api/feedback"},
      {"http://LOCALHOST", "http://localhost/api/feedback"},
      {"http://127.0.0.1:1", "http://127.0.0.1:1/api/feedback"},
      {" https://h ", "https://h/api/feedback"},
      {"http://127.0.0.2", nullptr},
      {"http://[::1]:8000", nullptr},
      {"http://feedback.example", nullptr},
      {"http://localhost.example", nullptr},
      {"ftp://localhost", nullptr},
      {"", nullptr},
      {"not a url", nullptr},
      {"https://", nullptr},
  };
  for (const auto& c : cases) {
    auto e = report::feedback_endpoint(c.origin);
    if (c.endpoint == nullptr) {
      EXPECT_FALSE(e.has_value()) << c.origin << " -> " << *e;
    } else {
      EXPECT_EQ(e, c.endpoint) << c.origin;
    }
  }
}

TEST(OccurredAt, Rfc3339InUtcWithAsManyDigitsAsNeeded) {
  using std::chrono::nanoseconds;
  using tp = std::chrono::system_clock::time_point;
  const struct {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1'767'312'245'000'000'000, "2026-01-02T00:04:05+00:00"},
      {1'767'312'245'120'000'000, "2026-01-02T00:04:05.120+00:00"},
      {1'767'312'245'000'001'000, "2026-01-02T00:04:05.000001+00:00"},
      {1'767'312'245'123'456'789, "2026-01-02T00:04:05.123456789+00:00"},
      {1'767'312'245'100'000'001, "2026-01-02T00:04:05.100000001+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report::occurred_at(tp(std::chrono::duration_cast<tp::duration>(nanoseconds(c.ns)))), c.text);
  }
}

TEST(PostFeedback, OnlyA2xxAtTheHeadersCountsAsDelivered) {
  testing_support::TestCa ca;
  testing_support::TestCa stranger("Not trusted");
  LoopbackServer http;
  LoopbackServer https(ca.issue());
  LoopbackServer untrusted(stranger.issue());
  auto script = [](LoopbackServer& s, Reply r) { s.on("/api/feedback", std::move(r)); };

  struct Case {
    const char* name;
    Reply reply;
    bool delivered;
  };
  std::vector<Case> cases;
  for (unsigned status : {200u, 201u, 204u}) cases.push_back({"2xx", Reply::with_status(status), true});
  for (unsigned status : {302u, 404u, 429u, 500u, 503u}) {
    Reply r = Reply::with_status(status);
    r.headers = {{"Location", "/api/feedback2"}, {"Retry-After", "1"}};
    cases.push_back({"non-2xx", r, false});
  }
  Reply endless = Reply::with_status(200);
  endless.endless = true;
  cases.push_back({"endless 2xx body", endless, true});
  Reply hang;
  hang.stall = Reply::Stall::BeforeResponse;
  cases.push_back({"hang", hang, false});
  Reply reset;
  reset.reset = true;
  cases.push_back({"reset", reset, false});
  Reply oversized;
  oversized.raw = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(300 * 1024, 'h') + "\r\n\r\n";
  cases.push_back({"oversized headers", oversized, false});
  Reply malformed;
  malformed.raw = "HTTP/1.1 2OO OK\r\n\r\n";
  cases.push_back({"malformed status line", malformed, false});

  auto payload = report::FeedbackPayload::make("feedback", "", "hi", std::chrono::system_clock::time_point{});
  for (bool tls : {false, true}) {
    for (auto& c : cases) {
      LoopbackServer& server = tls ? https : http;
      script(server, c.reply);
      std::size_t before = server.hits();
      // Long enough for a TLS handshake on a loaded machine: a late reply
      // would land in the next case's count.
      report::Delivery d{server.origin(), testing_support::scaled(700ms)};
      if (tls) d.trust = base::http::Trust::pem(ca.cert_pem());
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(report::post_feedback(d, payload), c.delivered) << c.name << (tls ? " https" : " http");
      EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::scaled(3s)) << c.name;
      EXPECT_EQ(server.hits(), before + 1) << c.name;  // exactly one request: no retry, no redirect
    }
  }
  auto seen = http.requests().front();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/feedback");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(
      seen.body,
      R"({"kind":"feedback","app_version":"1.4.0","os_family":"macos","occurred_at":"1970-01-01T00:00:00+00:00","logs":"","message":"hi"})");

  script(untrusted, Reply::with_status(200));
  report::Delivery d{untrusted.origin(), 3s, base::http::Trust::pem(ca.cert_pem())};
  EXPECT_FALSE(report::post_feedback(d, payload));
  EXPECT_EQ(untrusted.hits(), 0u);
  // No endpoint: no request at all.
  EXPECT_FALSE(report::post_feedback(report::Delivery{"http://example.com"}, payload));
}

TEST(CollectFeedbackLogs, NewestWholeLinesWithinTheLimit) {
  TempDir dir;
  auto log = dir / "pelorine.log.jsonl";
  auto old = dir / "pelorine.log.jsonl.old";

  EXPECT_EQ(report::collect_feedback_logs(std::nullopt).value(), "");
  EXPECT_EQ(report::collect_feedback_logs(log).value(), "");  // neither file exists

  // 300 KiB of numbered 100-byte lines: the newest that fit, whole.
  std::string big;
  for (int i = 0; big.size() < 300 * 1024; ++i) {
    char line[101];
    std::snprintf(line, sizeof line, "%099d", i);
    big += std::string(line, 99) + "\n";
  }
  std::ofstream(log, std::ios::binary) << big;
  auto tail = report::collect_feedback_logs(log).value();
  EXPECT_LE(tail.size(), report::kLogTailBytes);
  EXPECT_GT(tail.size(), report::kLogTailBytes - 100);
  EXPECT_EQ(tail.size() % 100, 0u);
  EXPECT_TRUE(big.ends_with(tail));

  // Exactly at the limit is kept; a last line longer than the limit leaves nothing.
  std::string exact = std::string(report::kLogTailBytes - 1, 'x') + "\n";
  std::ofstream(log, std::ios::binary) << "first\n" << exact;
  EXPECT_EQ(report::collect_feedback_logs(log).value(), exact);
  std::ofstream(log, std::ios::binary) << "short\n" << std::string(report::kLogTailBytes + 1, 'y');
  EXPECT_EQ(report::collect_feedback_logs(log).value(), "");

  // The rotated copy first; a missing final line feed is supplied; bad UTF-8 replaced.
  std::ofstream(old, std::ios::binary) << "old1\nold2";
  std::ofstream(log, std::ios::binary) << "new1\n\xff\xc3new2";
  EXPECT_EQ(report::collect_feedback_logs(log).value(), "old1\nold2\nnew1\n\uFFFD\uFFFDnew2");
  std::ofstream(log, std::ios::binary) << "";
  EXPECT_EQ(report::collect_feedback_logs(log).value(), "old1\nold2");

  // A log that exists but cannot be read.
  std::filesystem::remove(log);
  std::filesystem::create_directory(log);
  EXPECT_EQ(report::collect_feedback_logs(log).value(), "old1\nold2");  // not a regular file: skipped
}

long max_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// `lines` numbered lines of `width` bytes each (line feed included).
std::string numbered_lines(int lines, int width) {
  std::string out;
  out.reserve(static_cast<std::size_t>(lines) * width);
  for (int i = 0; i < lines; ++i) {
    std::string line = std::to_string(i);
    line.resize(static_cast<std::size_t>(width - 1), '.');
    out += line + "\n";
  }
  return out;
}

// The last `n` bytes of a file.
std::string read_end(const std::filesystem::path& p, std::size_t n) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  const auto size = static_cast<std::size_t>(in.tellg());
  n = std::min(n, size);
  in.seekg(static_cast<std::streamoff>(size - n));
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  return out;
}

// A file of `size` bytes that ends in `tail`; the rest is a hole of zeros
// (no line feed) that costs no disk.
void write_sparse(const std::filesystem::path& path, std::uintmax_t size, const std::string& tail) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).close();
  std::filesystem::resize_file(path, size - tail.size());
  std::ofstream(path, std::ios::binary | std::ios::app) << tail;
  ASSERT_EQ(std::filesystem::file_size(path), size);
}

TEST(CollectFeedbackLogs, AHugeLogGivesTheSameTailInBoundedMemory) {
  TempDir dir;
  auto log = dir / "pelorine.log.jsonl";
  auto old = dir / "pelorine.log.jsonl.old";
  const std::string tail = "\n" + numbered_lines(3 * 1024, 100);  // 300 KiB
  constexpr std::uintmax_t kHuge = std::uintmax_t{64} << 20;

  // The log itself huge, no rotated copy.
  std::ofstream(log, std::ios::binary) << tail;
  const auto small = report::collect_feedback_logs(log).value();
  ASSERT_GT(small.size(), report::kLogTailBytes - 100);
  write_sparse(log, kHuge, tail);
  long before = max_rss_kib();
  EXPECT_EQ(report::collect_feedback_logs(log).value(), small);

  // The rotated copy huge under a short log: the tail reaches into it.
  std::ofstream(log, std::ios::binary) << "new1\nnew2";
  std::ofstream(old, std::ios::binary) << tail;
  const auto small_old = report::collect_feedback_logs(log).value();
  ASSERT_TRUE(small_old.ends_with("\nnew1\nnew2"));
  write_sparse(old, kHuge, tail);
  EXPECT_EQ(report::collect_feedback_logs(log).value(), small_old);
  EXPECT_LT((max_rss_kib() - before) / 1024, 16) << "the whole file was read";

  // A tail read that starts inside a line never keeps that partial line,
  // also when the rest of it would fit: one line of exactly the limit
  // after a longer one, and the same line one byte longer.
  for (std::size_t last : {report::kLogTailBytes, report::kLogTailBytes + 1}) {
    std::filesystem::remove(old);
    const std::string line = std::string(last - 1, 'z') + "\n";
    std::ofstream(log, std::ios::binary) << std::string(report::kLogTailBytes, 'a') << "\n" << line;
    EXPECT_EQ(report::collect_feedback_logs(log).value(), last <= report::kLogTailBytes ? line : "") << last;
    std::ofstream(log, std::ios::binary) << std::string(report::kLogTailBytes, 'a') << line;  // one line in all
    EXPECT_EQ(report::collect_feedback_logs(log).value(), "") << last;
  }
}

TEST(ReportIssue, SendsTheTailOrExportsTheLogs) {
  {
    LoopbackServer server;
    server.on("/api/feedback", Reply::with_status(201));
    Env env;
    env.origin = server.origin();
    logging::write(logging::LogEvent::window_pair_shown());
    auto r = report::report_issue(env.env());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), "sent");
    auto body = base::parse_json(server.requests().at(0).body).value();
    EXPECT_EQ(body["kind"], "issue");
    EXPECT_EQ(body["message"], "");
    EXPECT_EQ(body["occurred_at"], "2026-01-02T00:04:05.123+00:00");
    EXPECT_NE(body["logs"].get<std::string>().find("window_pair_shown"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(env.desktop()));
    EXPECT_EQ(env.log_events(), std::vector<std::string>{"window_pair_shown"});  // nothing logged
  }
  {
    Env env;
    env.origin = "http://127.0.0.1:9";  // below the ephemeral range: nothing a test starts listens there
    logging::write(logging::LogEvent::window_pair_shown());
    std::ofstream(logging::rotated_path(env.log())) << "older\n";
    auto r = report::report_issue(env.env());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), "exported");
    auto folder = env.desktop() / "pelorine-report-20260102-030405";
    EXPECT_EQ(read_all(folder / "pelorine.log.jsonl"), read_all(env.log()));
    EXPECT_EQ(read_all(folder / "pelorine.log.jsonl.old"), "older\n");
    // A second report in the same second shares the folder.
    EXPECT_EQ(report::report_issue(env.env()).value(), "exported");
  }
  {
    LoopbackServer server;
    server.on("/api/feedback", Reply::with_status(200));
    Env env;
    env.origin = server.origin();
    env.has_desktop = false;
    auto r = report::report_issue(env.env());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "export_failed");
    EXPECT_EQ(server.hits(), 0u);
  }
}

// A symbolic or hard link at either log path leads to some other file of the
// user's; a FIFO there would hold a reader until someone wrote to it. None
// is the program's own log: the writer appends nothing there, nothing of the
// other file is posted or copied, and the report goes out with what remains.
// In the Desktop copy such a path counts as a failed copy, the other log is
// still copied.
TEST(ReportIssue, ALinkOrAFifoAtALogPathIsNeitherWrittenNorRead) {
  enum class Odd { SymbolicLink, HardLink, Fifo };
  for (const bool at_rotated : {false, true}) {
    for (const Odd odd_kind : {Odd::SymbolicLink, Odd::HardLink, Odd::Fifo}) {
      for (const bool delivered : {true, false}) {
        const char* const names[] = {"a symbolic link", "a hard link", "a FIFO"};
        SCOPED_TRACE(std::string(names[static_cast<int>(odd_kind)]) +
                     (at_rotated ? " at the rotated copy" : " at the log") + (delivered ? ", sent" : ", exported"));
        LoopbackServer server;
        server.on("/api/feedback", Reply::with_status(201));
        Env env;
        env.origin = delivered ? server.origin() : "http://127.0.0.1:9";
        const auto other = env.dir / "private-notes.txt";
        std::ofstream(other) << "private line\n";
        const auto odd = at_rotated ? logging::rotated_path(env.log()) : env.log();
        const auto kept = at_rotated ? env.log() : logging::rotated_path(env.log());
        std::ofstream(kept) << "{\"event\":\"kept\"}\n";
        switch (odd_kind) {
          case Odd::SymbolicLink:
            std::filesystem::create_symlink(other, odd);
            break;
          case Odd::HardLink:
            std::filesystem::create_hard_link(other, odd);
            break;
          case Odd::Fifo:
            ASSERT_EQ(::mkfifo(odd.c_str(), 0600), 0);
            break;
        }
        // A line logged now goes to the log when that is the kept file.
        logging::write(logging::LogEvent::window_pair_shown());
        const std::string kept_text =
            std::string("{\"event\":\"kept\"}\n") + (at_rotated ? "{\"event\":\"window_pair_shown\"}\n" : "");

        auto r = report::report_issue(env.env());
        const auto folder = env.desktop() / "pelorine-report-20260102-030405";
        if (delivered) {
          ASSERT_TRUE(r.ok()) << r.error();
          EXPECT_EQ(r.value(), "sent");
          ASSERT_EQ(server.hits(), 1u);
          EXPECT_EQ(base::parse_json(server.requests()[0].body)->at("logs"), kept_text);
          EXPECT_FALSE(std::filesystem::exists(folder));
        } else {
          ASSERT_FALSE(r.ok());
          EXPECT_EQ(r.error(), "export_failed");
          EXPECT_EQ(read_all(folder / kept.filename()), kept_text);
          EXPECT_FALSE(std::filesystem::exists(folder / odd.filename()));
        }
        EXPECT_EQ(read_all(other), "private line\n");
      }
    }
  }
}

TEST(FinishDelivery, ExportRules) {
  TempDir dir;
  auto log = dir / "pelorine.log.jsonl";
  auto desktop = dir / "Desktop";
  EXPECT_EQ(report::finish_delivery(true, log, desktop, "s"), report::Finish::Sent);
  EXPECT_FALSE(std::filesystem::exists(desktop));
  // No log path: an empty folder.
  EXPECT_EQ(report::finish_delivery(false, std::nullopt, desktop, "a"), report::Finish::Exported);
  EXPECT_TRUE(std::filesystem::is_directory(desktop / "pelorine-report-a"));
  // Missing files are skipped.
  EXPECT_EQ(report::finish_delivery(false, log, desktop, "b"), report::Finish::Exported);
  // A log path that is a directory fails the export.
  std::filesystem::create_directory(log);
  EXPECT_EQ(report::finish_delivery(false, log, desktop, "c"), report::Finish::Failed);
  // A log larger than the rotation size: its newest whole lines within it.
  std::filesystem::remove(log);
  const auto limit = logging::kRotateAboveBytes;
  struct Case {
    std::uintmax_t size;
    int width;              // of each line at the end
    std::uintmax_t copied;  // bytes in the copy, all from the end
  };
  for (const Case c : {Case{std::uintmax_t{64} << 20, 100, limit / 100 * 100},
                       Case{std::uintmax_t{64} << 20, 1024, limit},  // a line starts exactly at the limit
                       Case{limit, 100, limit},                      // at the limit: whole
                       Case{limit + 1, 0, 0}}) {                     // no line feed at all: nothing whole
    const std::string lines = c.width > 0 ? numbered_lines(static_cast<int>(limit / c.width + 2), c.width) : "";
    write_sparse(log, c.size, lines.substr(lines.size() - std::min<std::size_t>(lines.size(), c.size)));
    std::filesystem::permissions(log, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string stamp = "big" + std::to_string(c.size) + "-" + std::to_string(c.width);
    ASSERT_EQ(report::finish_delivery(false, log, desktop, stamp), report::Finish::Exported);
    const auto copy = desktop / ("pelorine-report-" + stamp) / "pelorine.log.jsonl";
    const auto bytes = read_all(copy);
    EXPECT_EQ(bytes.size(), c.copied) << stamp;
    EXPECT_EQ(read_end(log, bytes.size()), bytes) << stamp;
    if (!bytes.empty() && c.copied < c.size) EXPECT_EQ(read_end(log, bytes.size() + 1).front(), '\n') << stamp;
    EXPECT_EQ(std::filesystem::status(copy).permissions(), std::filesystem::status(log).permissions()) << stamp;
  }
  std::filesystem::remove(log);
  // A Desktop that is a file: the folder cannot be made.
  std::ofstream(dir / "file") << "x";
  EXPECT_EQ(report::finish_delivery(false, std::nullopt, dir / "file", "d"), report::Finish::Failed);
}

}  // namespace
