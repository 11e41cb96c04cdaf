// share_image from its JSON arguments (a ~2 MiB PNG as a byte array) to the
// reply, next to a bare libpng decode of the same bytes, in the same run.
// Counters: the peak resident memory each adds while it runs (MiB), and the
// time as a ratio to the bare decode.
#include <benchmark/benchmark.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

#include "base/json.hpp"
#include "share/record.hpp"
#include "share/share.hpp"

namespace {

struct Input {
  std::vector<std::uint8_t> png;
  std::string args;  // the command's JSON arguments as the page sends them
};

const Input& input() {
  static const Input in = [] {
    // Noise in the low five bits of each colour: just under 2 MiB compressed.
    share::RgbaImage image{1200, 675, std::vector<std::uint8_t>(1200 * 675 * 4)};
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
      image.pixels[i] = (i % 4 == 3) ? 0xFF : static_cast<std::uint8_t>(rng() & 0x1F);
    }
    Input r;
    r.png = share::encode_png(image).value();
    base::Json args = {{"record", {{"kind", "today"}, {"completedSessions", 3}, {"focusedMinutes", 95}}},
                       {"png", r.png}};
    r.args = base::to_line(args);
    return r;
  }();
  return in;
}

// Peak resident growth of one run of fn, from the kernel's high-water mark
// in a forked child (which starts with the parent's pages already counted).
template <class F>
double peak_mib(F&& fn) {
  auto hwm_kib = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0L;
  };
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    long before = hwm_kib();
    fn();
    double mib = static_cast<double>(hwm_kib() - before) / 1024.0;
    (void)!::write(fds[1], &mib, sizeof mib);
    ::_exit(0);
  }
  double mib = -1;
  ::close(fds[1]);
  (void)!::read(fds[0], &mib, sizeof mib);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return mib;
}

class NoOpener final : public privacy::ProcessRunner {
 public:
  privacy::RunOutcome run(const std::string&, const std::string&, std::chrono::milliseconds) override {
    return privacy::RunOutcome::ExitedZero;
  }
};

std::string share_once(const std::string& text) {
  auto args = base::parse_json(text).value();
  auto record = share::read_share_record(args["record"]).value();
  auto png = base::decode::bytes(args["png"]).value();
  share::ShareEnv env;
  env.write_clipboard = [](const share::RgbaImage&) { return true; };
  env.browser.runner = std::make_shared<NoOpener>();
  auto r = share::share_for_window("capsule", record.completed_sessions, record.focused_minutes, png, env);
  return base::to_line(r.value().to_json());
}

std::size_t bare_decode(const std::vector<std::uint8_t>& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) std::abort();
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) std::abort();
  return pixels.size();
}

double bare_seconds() {
  static const double s = [] {
    const auto& in = input();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) benchmark::DoNotOptimize(bare_decode(in.png));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 10;
  }();
  return s;
}

void BM_BarePngDecode(benchmark::State& state) {
  const auto& in = input();
  for (auto _ : state) benchmark::DoNotOptimize(bare_decode(in.png));
  state.counters["png_bytes"] = static_cast<double>(in.png.size());
  state.counters["peak_mib"] = peak_mib([&] { benchmark::DoNotOptimize(bare_decode(in.png)); });
}
BENCHMARK(BM_BarePngDecode)->Unit(benchmark::kMillisecond);

void BM_ShareImageFromJson(benchmark::State& state) {
  const auto& in = input();
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(share_once(in.args));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["json_bytes"] = static_cast<double>(in.args.size());
  state.counters["x_bare_decode"] = total / static_cast<double>(state.iterations()) / bare_seconds();
  state.counters["peak_mib"] = peak_mib([&] { benchmark::DoNotOptimize(share_once(in.args)); });
}
BENCHMARK(BM_ShareImageFromJson)->Unit(benchmark::kMillisecond);

}  // namespace
