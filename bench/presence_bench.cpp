// The presence worker's all-day paths through the real driver, fed by a
// scripted in-memory transport (no sockets):
// - BM_WorkerCycle: one cycle's work with 10,000 members in the pool (driver
//   snapshot, change test against the last published one, the page's JSON),
//   as "bare_ratio" to a bare nlohmann::json dump of the seven shown members.
// - BM_FramesToDriver: one presence_changed frame per poll through the driver,
//   as frames per second and "bare_ratio" to a bare parse of the same text.
// - BM_DriverHeap: the driver's heap bytes live in a full pool against an idle
//   driver (mallinfo2 deltas; zero under ASan, whose allocator mallinfo2
//   does not see).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/manual_runtime_clock.hpp"
#include "../tests/support/memory_keychain.hpp"
#include "../tests/support/scripted_transport.hpp"
#include "base/json.hpp"
#include "presence/driver/driver.hpp"
#include "presence/driver/snapshot.hpp"

namespace {

using namespace presence;
using driver::PresenceDriver;

constexpr int kPoolMembers = 10000;

std::string member_id(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "m-%014d", i);
  return buf;
}

std::string roster_text(int members, std::uint64_t revision) {
  std::string text = R"({"type":"presence_snapshot","revision":)" + std::to_string(revision) + R"(,"members":[)";
  for (int i = 0; i < members; ++i) {
    if (i > 0) text += ",";
    text += R"({"ephemeral_id":")" + member_id(i) + R"(","state":")" + (i % 3 == 0 ? "rest" : "focus") + "\"}";
  }
  return text + "]}";
}

std::string change_text(std::uint64_t revision, int member, bool rest) {
  return R"({"type":"presence_changed","revision":)" + std::to_string(revision) +
         R"(,"changes":[{"event":"state","ephemeral_id":")" + member_id(member) + R"(","state":")" +
         (rest ? "rest" : "focus") + "\"}]}";
}

// A server text is at most 4 KiB, so a large pool arrives as a snapshot of
// the first members and then joins, 50 to a frame.
std::vector<std::string> pool_frames(int members) {
  constexpr int kPerFrame = 50;
  std::vector<std::string> frames{roster_text(std::min(members, kPerFrame), 1)};
  for (int first = kPerFrame; first < members; first += kPerFrame) {
    std::string text =
        R"({"type":"presence_changed","revision":)" + std::to_string(frames.size() + 1) + R"(,"changes":[)";
    for (int i = first; i < std::min(members, first + kPerFrame); ++i) {
      if (i > first) text += ",";
      text += R"({"event":"joined","ephemeral_id":")" + member_id(i) + R"(","state":")" +
              (i % 3 == 0 ? "rest" : "focus") + "\"}";
    }
    frames.push_back(text + "]}");
  }
  return frames;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// A driver on a scripted transport; live() runs it through activation,
// token, join and socket to a first roster of `members`.
struct Rig {
  std::shared_ptr<testing_support::ManualRuntimeClock> clock = std::make_shared<testing_support::ManualRuntimeClock>();
  std::shared_ptr<testing_support::MemoryKeychain> keychain = std::make_shared<testing_support::MemoryKeychain>();
  std::shared_ptr<driver::scripted::Net> net = std::make_shared<driver::scripted::Net>();
  runtime::OperationToken token;
  std::unique_ptr<PresenceDriver> driver;
  std::uint64_t revision = 1;

  Rig() {
    driver::DriverOptions options;
    options.instant_now = [] { return std::chrono::steady_clock::now(); };
    driver = std::make_unique<PresenceDriver>(std::string(driver::scripted::kOrigin), clock,
                                              std::make_unique<driver::scripted::FakeTransport>(net), keychain,
                                              std::move(options));
  }

  // Each frame is handed to the driver alone and read by one poll.
  bool live(const std::vector<std::string>& frames) {
    if (driver->start_session("25m", token, 1)) return false;
    for (int i = 0; i < 4; ++i) driver->poll();
    for (const auto& frame : frames) {
      net->text(1, frame);
      driver->poll();
    }
    revision = frames.size();
    return driver->snapshot().connection == driver::ConnectionStatus::Connected;
  }
};

template <class Body>
double nanos_per_round(int rounds, Body&& body) {
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) body();
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - begin).count() / rounds;
}

void BM_WorkerCycle(benchmark::State& state) {
  Rig rig;
  if (!rig.live(pool_frames(kPoolMembers)) || rig.driver->session().members().size() != kPoolMembers) {
    state.SkipWithError("driver did not go live");
    return;
  }
  driver::DriverSnapshot published = rig.driver->snapshot();
  published.measurement_revision = 1;
  const base::Json shown = driver::to_json(published);
  const double bare = nanos_per_round(20000, [&] {
    auto out = shown.dump();
    benchmark::DoNotOptimize(out.data());
  });

  auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto fresh = rig.driver->snapshot();
    if (driver::differs_for_publication(published, fresh)) {
      fresh.measurement_revision = published.measurement_revision + 1;
      published = std::move(fresh);
    }
    auto out = driver::to_text(published);
    benchmark::DoNotOptimize(out.data());
  }
  auto end = std::chrono::steady_clock::now();
  const double per_cycle =
      std::chrono::duration<double, std::nano>(end - begin).count() / static_cast<double>(state.iterations());
  state.counters["pool_members"] = static_cast<double>(rig.driver->session().members().size());
  state.counters["shown"] = static_cast<double>(published.members.size());
  state.counters["bare_ns"] = bare;
  state.counters["bare_ratio"] = per_cycle / bare;
}
BENCHMARK(BM_WorkerCycle);

void BM_FramesToDriver(benchmark::State& state) {
  Rig rig;
  if (!rig.live(pool_frames(7))) {
    state.SkipWithError("driver did not go live");
    return;
  }
  const std::string sample = change_text(2, 1, true);
  const double bare = nanos_per_round(20000, [&] {
    auto v = nlohmann::json::parse(sample);
    benchmark::DoNotOptimize(v.size());
  });

  bool rest = false;
  auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Alternate one shown member between focus and rest: every frame is a
    // real change in revision order.
    rest = !rest;
    rig.net->text(1, change_text(++rig.revision, 1, rest));
    rig.driver->poll();
  }
  auto end = std::chrono::steady_clock::now();
  const double per_frame =
      std::chrono::duration<double, std::nano>(end - begin).count() / static_cast<double>(state.iterations());
  if (rig.driver->session().members().size() != 7 || !rig.net->events.empty())
    state.SkipWithError("frames not applied");
  state.SetItemsProcessed(state.iterations());
  state.counters["bare_ns"] = bare;
  state.counters["bare_ratio"] = per_frame / bare;
}
BENCHMARK(BM_FramesToDriver);

void BM_DriverHeap(benchmark::State& state) {
  double idle_bytes = 0;
  double pool_bytes = 0;
  for (auto _ : state) {
    const std::size_t before_idle = heap_in_use();
    auto idle = std::make_unique<Rig>();
    idle_bytes = static_cast<double>(heap_in_use() - before_idle);

    // The roster's frames are built before measuring: the transport hands
    // each over and the driver drops it once read.
    const auto frames = pool_frames(kPoolMembers);
    const std::size_t before_pool = heap_in_use();
    auto full = std::make_unique<Rig>();
    if (!full->live(frames)) {
      state.SkipWithError("driver did not go live");
      return;
    }
    // The scripted transport's own call log is not the driver's.
    full->net->calls = {};
    full->net->sent = {};
    full->net->open_headers = {};
    full->net->open_deadlines = {};
    full->net->send_deadlines = {};
    pool_bytes = static_cast<double>(heap_in_use() - before_pool);
    benchmark::DoNotOptimize(full->driver->session().members().size());
    if (full->driver->session().members().size() != kPoolMembers) state.SkipWithError("pool not full");
  }
  state.counters["idle_bytes"] = idle_bytes;
  state.counters["full_pool_bytes"] = pool_bytes;
  state.counters["bytes_per_member"] = (pool_bytes - idle_bytes) / kPoolMembers;
}
BENCHMARK(BM_DriverHeap)->Iterations(3);

}  // namespace
