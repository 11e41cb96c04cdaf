/*
 * Checks a share request, puts its image on the clipboard or into a file, and opens the browser
 * with the finished text. share_image goes through with_share_admission, which takes the busy
 * flag, wraps the reply in an Admission and passes on the job; share_for_window then does the work
 * with the functions of a ShareEnv. The outcome travels back through Admission::finish. Errors are
 * plain strings, and the first one ends the job.
 */
#include "share/share.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.hpp"
#include "shell/app.hpp"
#include "shell/clipboard.hpp"

namespace share {

std::atomic<bool> SHARE_BUSY{false};

namespace {

// Leaves out a zero part: 45 gives 45分, 60 gives 1時間, 90 gives 1時間30分.
std::string duration_words(std::uint32_t m) {
  std::uint32_t h = m / 60, r = m % 60;
  if (m < 60) return std::to_string(m) + "分";
  if (r == 0) return std::to_string(h) + "時間";
  return std::to_string(h) + "時間" + std::to_string(r) + "分";
}

}  // namespace

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Through a signed char, bytes from 0x80 up would be negative and the shift below would index
    // outside kHex.
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

namespace {

// write may take only part of the data, so the loop goes on from `done`; after a signal it retries
// from the same offset.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

base::Json ShareResult::to_json() const {
  base::Json j = base::Json::object();
  j["image"] = copied ? "copied" : "saved";
  j["savedName"] = saved_name ? base::Json(*saved_name) : base::Json(nullptr);
  j["browserOpened"] = browser_opened;
  return j;
}

base::Result<std::string, std::string> share_url(std::uint32_t completed_sessions, std::uint32_t focused_minutes) {
  if (completed_sessions < 1 || completed_sessions > 1440 || focused_minutes < 1 || focused_minutes > 1440) {
    return base::err(std::string("share_invalid_record"));
  }
  std::string text = "今日は" + duration_words(focused_minutes) + "集中しました";
  return std::string(privacy::kPostIntentPrefix) + "text=" + form_encode(text) + "&hashtags=PELORINE";
}

base::Result<std::filesystem::path, std::string> save_png_at(const std::filesystem::path& folder,
                                                             std::span<const std::uint8_t> bytes,
                                                             const std::tm& local_now) {
  char stamp[32];
  if (std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local_now) == 0) {
    return base::err(std::string("share_save_failed"));
  }
  const std::string base = std::string("pelorine-") + stamp;
  for (int n = 1; n <= 100; ++n) {
    std::string name = n == 1 ? base + ".png" : base + "-" + std::to_string(n) + ".png";
    std::filesystem::path path = folder / name;
    // The user's own file: mode 0666 under the user's umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      // A taken name moves on to the next suffix. Another error would likely hit the other names
      // alike, so it ends the search.
      if (errno == EEXIST) continue;
      return base::err(std::string("share_save_failed"));
    }
    bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even after a failed
    // write.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
      ::unlink(path.c_str());
      return base::err(std::string("share_save_failed"));
    }
    return path;
  }
  return base::err(std::string("share_save_failed"));
}

ShareEnv system_env(shell::App& app) {
  ShareEnv env;
  std::shared_ptr<shell::Clipboard> clipboard = app.clipboard();
  env.write_clipboard = [clipboard](const RgbaImage& image) {
    if (!clipboard) return false;
    return clipboard->write_image(image.pixels, static_cast<int>(image.width), static_cast<int>(image.height));
  };
  env.downloads_dir = [] { return base::paths::user_dir(base::paths::UserDir::Download); };
  env.local_now = [] {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
  };
  // A test build may manage a stand-in opener; the product never does.
  if (auto browser = app.try_state<privacy::Browser>()) env.browser = *browser;
  return env;
}

ShareOutcome share_for_window(std::string_view label, std::uint32_t completed_sessions, std::uint32_t focused_minutes,
                              std::span<const std::uint8_t> png, const ShareEnv& env) {
  if (label != "capsule") return base::err(std::string("share_window_not_allowed"));
  auto url = share_url(completed_sessions, focused_minutes);
  if (!url.ok()) return base::err(url.error());
  auto image = validate_png(png);
  if (!image.ok()) return base::err(image.error());

  ShareResult result;
  // A missing function counts as a failed copy, and either leads to the file.
  if (env.write_clipboard && env.write_clipboard(image.value())) {
    result.copied = true;
  } else {
    // The saved file is a fresh encoding of the checked pixels, not the page's bytes.
    auto encoded = encode_png(image.value());
    if (!encoded.ok()) return base::err(encoded.error());
    auto folder = env.downloads_dir ? env.downloads_dir() : std::nullopt;
    if (!folder) return base::err(std::string("share_download_unavailable"));
    auto saved = save_png_at(*folder, encoded.value(), env.local_now());
    if (!saved.ok()) return base::err(saved.error());
    result.saved_name = saved.value().filename().string();
  }
  // By now the image is delivered, so a browser that fails to open is reported in the result and
  // not as an error.
  result.browser_opened = privacy::open_browser(url.value(), env.browser).ok();
  return result;
}

// Answers at most once: a later call, such as the destructor's, finds reply_ empty and returns.
// The flag is cleared before the reply runs so that the reply itself may start another share.
void Admission::finish(ShareOutcome outcome) {
  if (!reply_) return;
  Reply reply = std::move(reply_);
  // A moved-from std::function is in an unspecified state, so it is emptied explicitly for the
  // check above.
  reply_ = nullptr;
  busy_->store(false, std::memory_order_release);
  reply(std::move(outcome));
}

void with_share_admission(std::string_view label, std::atomic<bool>& busy,
                          const std::function<void(std::function<void()>)>& start, std::function<ShareOutcome()> work,
                          Admission::Reply reply) {
  if (label != "capsule") return reply(base::err(std::string("share_window_not_allowed")));
  bool expected = false;
  // Test and set happen in one atomic step, so of several simultaneous callers just one gets past.
  if (!busy.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return reply(base::err(std::string("share_busy")));
  }
  // Shared because std::function needs a copyable job and Admission cannot be copied; the last
  // copy of the job to go runs the destructor.
  auto admission = std::make_shared<Admission>(busy, std::move(reply));
  start([admission, work = std::move(work)] {
    try {
      admission->finish(work());
    } catch (...) {
      // If it was the reply that threw, reply_ is already empty and this does nothing.
      admission->finish(base::err(std::string("share_failed")));
    }
  });
}

void share_image(shell::App& app, std::string_view label, std::uint32_t completed_sessions,
                 std::uint32_t focused_minutes, std::vector<std::uint8_t> png, Admission::Reply reply) {
  // The job can outlive the caller's string, so it takes a copy; `app` is captured by reference
  // and must outlive the job.
  std::string owned_label(label);
  with_share_admission(
      label, SHARE_BUSY, [&app](std::function<void()> job) { app.spawn_blocking(std::move(job)); },
      [&app, owned_label, completed_sessions, focused_minutes, png = std::move(png)] {
        return share_for_window(owned_label, completed_sessions, focused_minutes, png, system_env(app));
      },
      std::move(reply));
}

}  // namespace share
