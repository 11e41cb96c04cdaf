#include "report/report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/url.hpp"
#include "config/web_origin.hpp"
#include "logging/log.hpp"

namespace report {
namespace {

// Decodes one scalar value of valid UTF-8 at i; advances i.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// UTF-8 with every ill-formed subsequence replaced by U+FFFD (one per
// maximal subpart, as the Unicode Standard recommends).
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
    }
    if (k == len) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += k;
  }
  return out;
}

bool valid_utf8(std::string_view s) { return utf8_lossy(s) == s; }

}  // namespace

std::string trim_white_space(std::string_view text) {
  std::optional<std::size_t> first;
  std::size_t last_end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    if (!is_white_space(next_scalar(text, i))) {
      if (!first) first = at;
      last_end = i;
    }
  }
  if (!first) return {};
  return std::string(text.substr(*first, last_end - *first));
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string occurred_at(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm utc{};
  ::gmtime_r(&tt, &utc);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out = base;
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string f = digits;
    if (frac % 1'000'000 == 0) {
      f.resize(3);
    } else if (frac % 1'000 == 0) {
      f.resize(6);
    }
    out += "." + f;
  }
  return out + "+00:00";
}

FeedbackPayload FeedbackPayload::make(std::string kind, std::string logs, std::string message,
                                      std::chrono::system_clock::time_point now) {
  // "macos": the service accepts only the wire values it knows.
  return FeedbackPayload{std::move(kind),          PELORINE_VERSION, "macos",
                         report::occurred_at(now), std::move(logs),  std::move(message)};
}

std::string FeedbackPayload::to_json() const {
  base::Json j = base::Json::object();
  j["kind"] = kind;
  j["app_version"] = app_version;
  j["os_family"] = os_family;
  j["occurred_at"] = occurred_at;
  j["logs"] = logs;
  j["message"] = message;
  return base::to_line(j);
}

std::optional<std::string> feedback_endpoint(std::string_view origin) {
  auto url = base::url::parse(origin);
  if (!url) return std::nullopt;
  if (url->scheme == "http" && url->host != "127.0.0.1" && url->host != "localhost") return std::nullopt;
  if (url->scheme != "http" && url->scheme != "https") return std::nullopt;
  url->path = "/api/feedback";
  url->query.reset();
  url->fragment.reset();
  return url->href();
}

std::string feedback_origin() {
  const char* v = std::getenv("PELORINE_FEEDBACK_ORIGIN");
  if (v != nullptr && valid_utf8(v)) return v;
  return std::string(config::kWebOrigin);
}

bool post_feedback(const Delivery& delivery, const FeedbackPayload& payload) {
  auto endpoint = feedback_endpoint(delivery.origin);
  if (!endpoint) return false;
  base::http::Policy policy;
  policy.schemes = "http,https";
  policy.max_redirects = 0;
  policy.total_timeout = delivery.timeout;
  policy.read_body = false;
  policy.proxy_from_environment = true;
  base::http::Client client(policy, delivery.trust);
  base::http::Request request;
  request.method = "POST";
  request.url = *endpoint;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = payload.to_json();
  auto response = client.perform(request);
  return response.ok() && response->status >= 200 && response->status <= 299;
}

namespace {

// A log file opened once, without following a link at its name and without
// waiting for a FIFO's writer; what is read or copied comes from this
// descriptor, so the file examined is the file read. Only the program's own
// file is a log (base::paths::is_own_file): a hard link to another file of
// the user's is left out as a FIFO is.
struct LogFile {
  enum class Kind { Absent, NotOwn, Unreadable, Open };
  Kind kind = Kind::Absent;
  int fd = -1;
  struct stat st {};

  explicit LogFile(const std::filesystem::path& path) {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      // Nothing there (or nothing that can be examined); a link; or a
      // file of this user's that it may not read.
      struct stat link {};
      if (::lstat(path.c_str(), &link) != 0) {
        kind = Kind::Absent;
      } else {
        kind = base::paths::is_own_file(link) ? Kind::Unreadable : Kind::NotOwn;
      }
      return;
    }
    if (::fstat(fd, &st) != 0) {
      kind = Kind::Unreadable;
    } else {
      kind = base::paths::is_own_file(st) ? Kind::Open : Kind::NotOwn;
    }
    if (kind != Kind::Open) {
      ::close(fd);
      fd = -1;
    }
  }
  ~LogFile() {
    if (fd >= 0) ::close(fd);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
};

// Reads up to `n` bytes at `at`; fewer only at the end of the file. -1 on
// a read error.
ssize_t read_at(int fd, char* buf, std::size_t n, off_t at) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, buf + done, n - done, at + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

std::error_code append_if_present(std::string& buffer, const std::filesystem::path& path) {
  LogFile file(path);
  if (file.kind == LogFile::Kind::Absent || file.kind == LogFile::Kind::NotOwn) return {};
  if (file.kind == LogFile::Kind::Unreadable) return std::make_error_code(std::errc::io_error);
  // Only the end is read: one byte more than the tail limit tells whether
  // the oldest line in it is whole, so the kept lines are the same as from
  // the whole file, whatever its size.
  const off_t size = file.st.st_size;
  const off_t want = std::min<off_t>(size, static_cast<off_t>(kLogTailBytes) + 1);
  std::string bytes(static_cast<std::size_t>(want), '\0');
  const ssize_t got = read_at(file.fd, bytes.data(), bytes.size(), size - want);
  if (got < 0) return std::make_error_code(std::errc::io_error);
  bytes.resize(static_cast<std::size_t>(got));
  if (!buffer.empty() && buffer.back() != '\n' && !bytes.empty()) buffer += '\n';
  buffer += bytes;
  return {};
}

base::Result<std::string, std::error_code> collect_feedback_logs(const std::optional<std::filesystem::path>& log) {
  if (!log) return std::string();
  std::string buffer;
  if (auto ec = append_if_present(buffer, logging::rotated_path(*log))) return base::err(ec);
  if (auto ec = append_if_present(buffer, *log)) return base::err(ec);
  std::string text = utf8_lossy(buffer);
  // Whole lines from the end, as many as fit. A line ends after its line
  // feed (the last one may have none).
  std::size_t start = text.size(), total = 0;
  while (start > 0) {
    std::size_t line_start = 0;
    if (start >= 2) {
      auto prev = text.rfind('\n', start - 2);
      line_start = prev == std::string::npos ? 0 : prev + 1;
    }
    std::size_t len = start - line_start;
    if (total + len > kLogTailBytes) break;
    total += len;
    start = line_start;
  }
  return text.substr(start);
}

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies the newest whole lines of the open log that fit in `limit` bytes
// (all of it when it is no larger) to `target`, in bounded memory.
bool copy_tail(const LogFile& source, const std::filesystem::path& target, std::uintmax_t limit) {
  const off_t size = source.st.st_size;
  std::vector<char> chunk(64 * 1024);
  off_t start = 0;
  if (static_cast<std::uintmax_t>(size) > limit) {
    // The kept part starts after the last line feed before it: one byte
    // earlier tells whether its first line is whole.
    off_t at = size - static_cast<off_t>(limit) - 1;
    start = size;
    while (at < size && start == size) {
      const ssize_t got = read_at(source.fd, chunk.data(), chunk.size(), at);
      if (got <= 0) return false;
      const auto end = chunk.begin() + got;
      if (auto feed = std::find(chunk.begin(), end, '\n'); feed != end) start = at + (feed - chunk.begin()) + 1;
      at += got;
    }
  }
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The copy keeps the log's own mode, as a whole-file copy does.
  bool ok = ::fchmod(fd, source.st.st_mode & 0777) == 0;
  for (off_t at = start; ok && at < size;) {
    const auto n = static_cast<std::size_t>(std::min<off_t>(size - at, static_cast<off_t>(chunk.size())));
    ok = read_at(source.fd, chunk.data(), n, at) == static_cast<ssize_t>(n) && write_all(fd, chunk.data(), n);
    at += static_cast<off_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace

bool copy_if_present(const std::filesystem::path& source, const std::filesystem::path& folder) {
  LogFile file(source);
  if (file.kind == LogFile::Kind::Absent) return true;
  if (file.kind != LogFile::Kind::Open) return false;
  // A log left by another writer can be any size; the program's own never
  // grows much past the rotation size, so that much is what is passed on.
  return copy_tail(file, folder / source.filename(), logging::kRotateAboveBytes);
}

Finish finish_delivery(bool delivered, const std::optional<std::filesystem::path>& log,
                       const std::filesystem::path& desktop, std::string_view stamp) {
  if (delivered) return Finish::Sent;
  auto folder = desktop / ("pelorine-report-" + std::string(stamp));
  std::error_code ec;
  // Mode 0777 under the user's umask: the user's own folder.
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder, ec)) return Finish::Failed;
  if (!log) return Finish::Exported;
  bool ok = copy_if_present(*log, folder);
  ok = copy_if_present(logging::rotated_path(*log), folder) && ok;
  return ok ? Finish::Exported : Finish::Failed;
}

ReportEnv system_env() {
  ReportEnv env;
  env.delivery = [] { return Delivery{feedback_origin()}; };
  env.now = [] { return std::chrono::system_clock::now(); };
  env.local_now = [] {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
  };
  env.desktop_dir = [] { return base::paths::user_dir(base::paths::UserDir::Desktop); };
  env.log_path = [] { return logging::current_path(); };
  return env;
}

base::Result<void, std::string> send_feedback(std::string_view message, const ReportEnv& env) {
  std::string trimmed = trim_white_space(message);
  std::size_t n = count_scalars(trimmed);
  if (n == 0 || n > kMaxMessageChars) {
    logging::write(logging::LogEvent::feedback_send_failed());
    return base::err(std::string("invalid_message"));
  }
  auto payload = FeedbackPayload::make("feedback", "", std::move(trimmed), env.now());
  if (!post_feedback(env.delivery(), payload)) {
    logging::write(logging::LogEvent::feedback_send_failed());
    return base::err(std::string("delivery_failed"));
  }
  logging::write(logging::LogEvent::feedback_sent());
  return {};
}

base::Result<std::string, std::string> report_issue(const ReportEnv& env) {
  auto desktop = env.desktop_dir();
  if (!desktop) return base::err(std::string("export_failed"));
  std::tm local = env.local_now();
  char stamp[32];
  if (std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local) == 0) return base::err(std::string("export_failed"));
  auto log = env.log_path();
  auto tail = collect_feedback_logs(log);
  if (!tail.ok()) return base::err(std::string("export_failed"));
  auto payload = FeedbackPayload::make("issue", std::move(tail).value(), "", env.now());
  bool delivered = post_feedback(env.delivery(), payload);
  switch (finish_delivery(delivered, log, *desktop, stamp)) {
    case Finish::Sent:
      return std::string("sent");
    case Finish::Exported:
      return std::string("exported");
    case Finish::Failed:
      break;
  }
  return base::err(std::string("export_failed"));
}

}  // namespace report
