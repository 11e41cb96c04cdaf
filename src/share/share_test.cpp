/*
 * Checks the share text, the file naming, the whole job and the admission gate without the real
 * clipboard, browser or clock. Fakes builds a ShareEnv whose functions answer from its fields and
 * whose runner records its arguments, while Answers collects what the gate replies. The gate tests
 * supply their own `start`, which runs a job at once, keeps it for later or lets it go unrun, so
 * the test decides when a share ends.
 */
#include "share/share.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace {

using testing_support::TempDir;

// The minutes sit on both sides of the changes in wording: 59 is the last without hours, 60 drops
// the minutes, 61 has both. The expected text goes through form_encode, so one address is also
// spelled out in full.
TEST(ShareUrl, WordsTheMinutesAndEncodesTheText) {
  const struct {
    std::uint32_t minutes;
    const char* text;
  } cases[] = {{1, "今日は1分集中しました"},       {25, "今日は25分集中しました"},
               {59, "今日は59分集中しました"},     {60, "今日は1時間集中しました"},
               {61, "今日は1時間1分集中しました"}, {90, "今日は1時間30分集中しました"},
               {1440, "今日は24時間集中しました"}};
  for (const auto& c : cases) {
    auto url = share::share_url(3, c.minutes);
    ASSERT_TRUE(url.ok()) << c.minutes;
    EXPECT_EQ(url.value(), "https://x.com/intent/tweet?text=" + share::form_encode(c.text) + "&hashtags=PELORINE");
  }
  EXPECT_EQ(
      share::share_url(1, 90).value(),
      "https://x.com/intent/tweet?text=%E4%BB%8A%E6%97%A5%E3%81%AF1%E6%99%82%E9%96%9330%E5%88%86%E9%9B%86%E4%B8%AD"
      "%E3%81%97%E3%81%BE%E3%81%97%E3%81%9F&hashtags=PELORINE");
  // Each count is tried just outside 1 to 1440 while the other is valid, then both at zero.
  for (auto [sessions, minutes] : {std::pair{0u, 25u}, {1441u, 25u}, {1u, 0u}, {1u, 1441u}, {0u, 0u}}) {
    auto r = share::share_url(sessions, minutes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "share_invalid_record");
  }
  EXPECT_TRUE(share::share_url(1440, 1).ok());
}

TEST(ShareUrl, FormEncoding) {
  // Characters of three and four UTF-8 bytes are included because escaping works byte by byte.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"azAZ09*-._", "azAZ09*-._"}, {"a b", "a+b"},      {"+&=?#%/~!'()", "%2B%26%3D%3F%23%25%2F%7E%21%27%28%29"},
      {"\n\x7f", "%0A%7F"},         {"分", "%E5%88%86"}, {"😀", "%F0%9F%98%80"}};
  for (const auto& c : cases) EXPECT_EQ(share::form_encode(c.in), c.out) << c.in;
}

// tm counts years from 1900 and months from 0, so month 0 prints as 01 in the stamp
// 20260102-030405.
std::tm fixed_time() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  return t;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SavePngAt, NewNamesForEachSaveOfTheSameSecond) {
  TempDir dir;
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  auto first = share::save_png_at(dir.path(), bytes, fixed_time());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->filename(), "pelorine-20260102-030405.png");
  EXPECT_EQ(read_all(*first), std::string("\1\2\3"));
  auto second = share::save_png_at(dir.path(), bytes, fixed_time());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->filename(), "pelorine-20260102-030405-2.png");
  EXPECT_EQ(read_all(*first), std::string("\1\2\3"));  // never overwritten
  // With the two saves above this fills all 100 names of that second, so the next save finds none
  // free.
  for (int n = 3; n <= 100; ++n) ASSERT_TRUE(share::save_png_at(dir.path(), bytes, fixed_time()).ok()) << n;
  EXPECT_TRUE(std::filesystem::exists(dir / "pelorine-20260102-030405-100.png"));
  auto full = share::save_png_at(dir.path(), bytes, fixed_time());
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "share_save_failed");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 100);
}

TEST(SavePngAt, OtherErrorsStopAtOnceAndAFailedWriteLeavesNothing) {
  TempDir dir;
  // A regular file stands where a folder is expected, so open fails with ENOTDIR, not EEXIST, and
  // no further name is tried.
  std::ofstream(dir / "file") << "x";
  auto not_a_folder = share::save_png_at(dir / "file", std::vector<std::uint8_t>{1}, fixed_time());
  ASSERT_FALSE(not_a_folder.ok());
  EXPECT_EQ(not_a_folder.error(), "share_save_failed");

  // A write that fails part-way (file size limit): the file is removed.
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, writing past the limit returns an error and does not kill the process.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // Of 65536 bytes the first 1024 fit: write_all sees a short write, tries the rest and gets
  // EFBIG. Limit and signal are restored before the checks, because a failed ASSERT leaves the
  // test at once.
  auto r = share::save_png_at(dir.path(), std::vector<std::uint8_t>(64 * 1024, 7), fixed_time());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, SIG_DFL);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "share_save_failed");
  EXPECT_FALSE(std::filesystem::exists(dir / "pelorine-20260102-030405.png"));
}

// Takes the place of the process runner that opens the browser: keeps each argument it is given
// and returns the outcome fixed at construction.
class CountingRunner final : public privacy::ProcessRunner {
 public:
  explicit CountingRunner(privacy::RunOutcome outcome) : outcome_(outcome) {}
  privacy::RunOutcome run(const std::string&, const std::string& argument, std::chrono::milliseconds) override {
    urls.push_back(argument);
    return outcome_;
  }
  std::vector<std::string> urls;

 private:
  privacy::RunOutcome outcome_;
};

std::vector<std::uint8_t> valid_png() {
  share::RgbaImage image{1200, 675, std::vector<std::uint8_t>(1200 * 675 * 4, 0x55)};
  return share::encode_png(image).value();
}

// The environment's functions capture `this`, so a Fakes must stay in place and outlive what env()
// returns. The flags are read when a function is called, but the runner is copied by env(), so a
// replacement must be set before.
struct Fakes {
  TempDir downloads;
  bool clipboard_ok = true;
  bool has_downloads = true;
  int clipboard_writes = 0;
  std::shared_ptr<CountingRunner> runner = std::make_shared<CountingRunner>(privacy::RunOutcome::ExitedZero);

  share::ShareEnv env() {
    share::ShareEnv e;
    e.write_clipboard = [this](const share::RgbaImage& image) {
      ++clipboard_writes;
      EXPECT_EQ(image.pixels.size(), 1200u * 675u * 4u);
      return clipboard_ok;
    };
    e.downloads_dir = [this]() -> std::optional<std::filesystem::path> {
      if (!has_downloads) return std::nullopt;
      return downloads.path();
    };
    e.local_now = fixed_time;
    e.browser.runner = runner;
    return e;
  }
  long files() const { return std::distance(std::filesystem::directory_iterator(downloads.path()), {}); }
};

// The first three rows are wrong in later steps too, so the error shows which check comes first.
// In the last row the failed clipboard is what makes the missing folder matter.
TEST(ShareForWindow, TheFirstFailingStepDecides) {
  const auto png = valid_png();
  const std::vector<std::uint8_t> bad_png(100, 0);
  const struct {
    const char* name;
    const char* label;
    std::uint32_t minutes;
    bool good_png, clipboard_ok, has_downloads;
    const char* error;
  } cases[] = {
      {"window before record", "overlay", 0, false, false, false, "share_window_not_allowed"},
      {"record before png", "capsule", 0, false, false, false, "share_invalid_record"},
      {"png before clipboard", "capsule", 25, false, false, false, "share_invalid_png"},
      {"no downloads", "capsule", 25, true, false, false, "share_download_unavailable"},
  };
  for (const auto& c : cases) {
    Fakes f;
    f.clipboard_ok = c.clipboard_ok;
    f.has_downloads = c.has_downloads;
    auto r = share::share_for_window(c.label, 1, c.minutes, c.good_png ? png : bad_png, f.env());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_TRUE(f.runner->urls.empty()) << c.name;  // a failed image step never opens the browser
    EXPECT_EQ(f.files(), 0) << c.name;
  }
}

TEST(ShareForWindow, ClipboardFirstThenTheFileThenTheBrowser) {
  const auto png = valid_png();
  {
    Fakes f;
    auto r = share::share_for_window("capsule", 2, 90, png, f.env());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->to_json().dump(), R"({"image":"copied","savedName":null,"browserOpened":true})");
    EXPECT_EQ(f.files(), 0);
    ASSERT_EQ(f.runner->urls.size(), 1u);
    EXPECT_EQ(f.runner->urls[0], share::share_url(2, 90).value());
  }
  {
    Fakes f;
    f.clipboard_ok = false;
    auto r = share::share_for_window("capsule", 2, 90, png, f.env());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->to_json().dump(),
              R"({"image":"saved","savedName":"pelorine-20260102-030405.png","browserOpened":true})");
    auto saved = read_all(f.downloads / "pelorine-20260102-030405.png");
    auto decoded = share::validate_png(std::vector<std::uint8_t>(saved.begin(), saved.end()));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->pixels, share::validate_png(png)->pixels);
  }
  {
    Fakes f;
    f.runner = std::make_shared<CountingRunner>(privacy::RunOutcome::Failed);
    auto r = share::share_for_window("capsule", 2, 90, png, f.env());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->to_json().dump(), R"({"image":"copied","savedName":null,"browserOpened":false})");
  }
}

// Collects replies in the order they arrive. The reply captures `this`, so an Answers must outlive
// any job that can still answer; the mutex allows replies from several threads.
struct Answers {
  std::mutex m;
  std::vector<share::ShareOutcome> got;
  share::Admission::Reply reply() {
    return [this](share::ShareOutcome o) {
      std::lock_guard lock(m);
      got.push_back(std::move(o));
    };
  }
};

TEST(ShareAdmission, OneShareAtATimeAndTheFlagAlwaysComesBack) {
  std::atomic<bool> busy{false};
  auto inline_start = [](std::function<void()> job) { job(); };
  auto ok_work = [] { return share::ShareOutcome(share::ShareResult{true, std::nullopt, true}); };

  Answers a;
  share::with_share_admission("capsule", busy, inline_start, ok_work, a.reply());
  // An error from the work is passed through unchanged, while an exception becomes share_failed.
  // Each call also needs the flag that the one before gave back.
  share::with_share_admission(
      "capsule", busy, inline_start, [] { return share::ShareOutcome(base::err(std::string("share_invalid_png"))); },
      a.reply());
  share::with_share_admission(
      "capsule", busy, inline_start, []() -> share::ShareOutcome { throw std::runtime_error("boom"); }, a.reply());
  ASSERT_EQ(a.got.size(), 3u);
  EXPECT_TRUE(a.got[0].ok());
  EXPECT_EQ(a.got[1].error(), "share_invalid_png");
  EXPECT_EQ(a.got[2].error(), "share_failed");
  EXPECT_FALSE(busy.load());

  // Dropped without running: answered, flag released.
  Answers dropped;
  // Declared after `dropped`, so a job still held at scope end is destroyed first and can answer
  // into it.
  std::function<void()> kept;
  share::with_share_admission(
      "capsule", busy, [&](std::function<void()> job) { kept = std::move(job); }, ok_work, dropped.reply());
  EXPECT_TRUE(busy.load());
  EXPECT_TRUE(dropped.got.empty());
  // Destroys the job and with it the last reference to the Admission, whose destructor answers.
  kept = nullptr;
  ASSERT_EQ(dropped.got.size(), 1u);
  EXPECT_EQ(dropped.got[0].error(), "share_failed");
  EXPECT_FALSE(busy.load());

  // While one runs: "share_busy"; another window is refused before the flag.
  Answers running, second;
  std::function<void()> pending;
  share::with_share_admission(
      "capsule", busy, [&](std::function<void()> job) { pending = std::move(job); }, ok_work, running.reply());
  // The held job keeps the flag set, so this call is refused; the next has the wrong label as well
  // and gets the label error.
  share::with_share_admission("capsule", busy, inline_start, ok_work, second.reply());
  share::with_share_admission("overlay", busy, inline_start, ok_work, second.reply());
  ASSERT_EQ(second.got.size(), 2u);
  EXPECT_EQ(second.got[0].error(), "share_busy");
  EXPECT_EQ(second.got[1].error(), "share_window_not_allowed");
  pending();
  ASSERT_EQ(running.got.size(), 1u);
  EXPECT_TRUE(running.got[0].ok());
  EXPECT_FALSE(busy.load());
  // Admitted again once the first has answered.
  share::with_share_admission("capsule", busy, inline_start, ok_work, second.reply());
  EXPECT_TRUE(second.got.back().ok());

  // The flag is already false when the answer goes out.
  bool flag_at_answer = true;
  // The variable starts as true, so the check also fails if the reply is never called.
  share::with_share_admission("capsule", busy, inline_start, ok_work,
                              [&](share::ShareOutcome) { flag_at_answer = busy.load(); });
  EXPECT_FALSE(flag_at_answer);
}

// Jobs are only stored while the threads race. Run inline, the first could finish and free the
// flag, and a later thread would rightly be admitted too.
TEST(ShareAdmission, ConcurrentCallsAdmitExactlyOne) {
  std::atomic<bool> busy{false};
  std::atomic<int> admitted{0}, refused{0};
  std::vector<std::function<void()>> jobs;
  std::mutex jm;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      share::with_share_admission(
          "capsule", busy,
          [&](std::function<void()> job) {
            std::lock_guard lock(jm);
            jobs.push_back(std::move(job));
          },
          [] { return share::ShareOutcome(share::ShareResult{}); },
          [&](share::ShareOutcome o) { (o.ok() ? admitted : refused)++; });
    });
  }
  // After the join `jobs` no longer changes: of 8 calls, 1 left a job and 7 were refused.
  for (auto& t : threads) t.join();
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_EQ(refused.load(), 7);
  for (auto& j : jobs) j();
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_FALSE(busy.load());
}

}  // namespace
