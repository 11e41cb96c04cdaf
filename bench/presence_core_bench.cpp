// Presence's pure core on the paths that run all day: reading one server text
// (parse and ServerMessage), and building and writing the seven-member
// snapshot the page gets four times a second. Each prints its time as a ratio
// ("bare_ratio") to a bare nlohmann::json parse and dump of the same text
// measured in the same run. BM_RosterBytesPerMember prints the roster's heap
// bytes per member at 10,000 members next to a bare std::map of the same ids.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "presence/driver/snapshot.hpp"
#include "presence/protocol.hpp"
#include "presence/session/session.hpp"

namespace {

using namespace presence;

// Time never moves on this clock, so the emote recorded by LiveView has the same age in every
// iteration.
class FixedClock final : public session::Clock {
 public:
  session::Duration now() const override { return session::Duration::from_secs(100); }
  std::uint64_t unix_millis() const override { return 0; }
};

// Pads to 14 digits, so 3 gives m-00000000000003. These 16 characters are one more than libstdc++
// keeps inside a std::string, so there every id costs a heap block, which BM_RosterBytesPerMember
// counts.
std::string member_id(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "m-%014d", i);
  return buf;
}

std::string snapshot_text(int members, std::uint64_t revision) {
  std::string text = R"({"type":"presence_snapshot","revision":)" + std::to_string(revision) + R"(,"members":[)";
  for (int i = 0; i < members; ++i) {
    if (i > 0) text += ",";
    text += R"({"ephemeral_id":")" + member_id(i) + R"(","state":")" + (i % 3 == 0 ? "rest" : "focus") + "\"}";
  }
  return text + "]}";
}

// Nanoseconds of one bare nlohmann parse and dump of `text`.
double bare_nanos(const std::string& text) {
  constexpr int kRounds = 20000;
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    auto v = nlohmann::json::parse(text);
    auto out = v.dump();
    benchmark::DoNotOptimize(out.data());
  }
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - begin).count() / kRounds;
}

// Measures the baseline first, then times the whole loop with one pair of clock reads, so no clock
// call of its own falls inside an iteration. A body of 6,000 ns against a bare 3,000 ns gives
// bare_ratio 2.
template <class Body>
void run_with_ratio(benchmark::State& state, const std::string& baseline_text, Body&& body) {
  const double baseline = bare_nanos(baseline_text);
  auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  auto end = std::chrono::steady_clock::now();
  const double per_iteration =
      std::chrono::duration<double, std::nano>(end - begin).count() / static_cast<double>(state.iterations());
  state.counters["bare_ns"] = baseline;
  state.counters["bare_ratio"] = per_iteration / baseline;
  state.counters["per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ServerTextRead(benchmark::State& state) {
  const std::string text = snapshot_text(7, 42);
  // The baseline also dumps the text, which this body does not, so a ratio of 1 does not mean that
  // read_server_message is free.
  run_with_ratio(state, text, [&] {
    auto value = base::parse_json(text);
    auto message = protocol::read_server_message(*value);
    benchmark::DoNotOptimize(message->value.index());
  });
}
BENCHMARK(BM_ServerTextRead);

// A live session with seven members in slots, one emote showing.
struct LiveView {
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
  session::SessionMachine session{clock};
  driver::RosterView view;
  driver::SnapshotInputs inputs;

  // Walks the session through its steps in order: the join yields an OpenSocket command, whose
  // epoch is then passed with the socket opening and the first server text. The view is
  // synchronized after that, when the session has its roster, and the phase is read last.
  LiveView() {
    session::JoinResponse r;
    r.ephemeral_id = "me";
    r.ping = "ping";
    r.pong = "pong";
    r.pool_id = "p";
    r.heartbeat_interval_sec = 10;
    r.pong_timeout_sec = 30;
    r.protocol_version = 2;
    auto cmds = session.join_succeeded(credential::SecretText(std::string_view("t")), std::move(r));
    const auto epoch = std::get<session::SessionCommand::OpenSocket>(cmds.at(0).value).epoch;
    session.socket_opened(epoch);
    (void)session.server_text(epoch, snapshot_text(7, 1));
    view.synchronize(session, false);
    view.record_emote(member_id(3), protocol::EmoteKind::Kira, clock->now());
    inputs.flags.has_origin = true;
    inputs.flags.wanted = true;
    inputs.flags.phase = session.phase();
    inputs.flags.been_live = true;
    inputs.flags.nothing_in_progress = false;
    inputs.visit_generation = 3;
    inputs.attempt_failed_changes = 0;
  }
};

// The baseline text is the output of the same build, so the ratio compares producing the text with
// a bare parse and dump of it.
void BM_SnapshotBuildAndWrite(benchmark::State& state) {
  LiveView live;
  const std::string text =
      driver::to_text(driver::build_snapshot(live.inputs, live.session, live.view, live.clock->now()));
  run_with_ratio(state, text, [&] {
    auto s = driver::build_snapshot(live.inputs, live.session, live.view, live.clock->now());
    auto out = driver::to_text(s);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_SnapshotBuildAndWrite);

// Bytes handed out by malloc across the process and not yet freed; only differences between two
// readings are used.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_RosterBytesPerMember(benchmark::State& state) {
  constexpr int kMembers = 10000;
  std::vector<protocol::PresenceMember> members;
  members.reserve(kMembers);
  for (int i = 0; i < kMembers; ++i) members.push_back({member_id(i), protocol::PresenceState::Focus});

  double roster_bytes = 0;
  double bare_bytes = 0;
  for (auto _ : state) {
    // Created before the first reading, like members, so neither counts towards the roster.
    auto clock = std::make_shared<FixedClock>();
    const std::size_t before = heap_in_use();
    auto machine = std::make_unique<session::SessionMachine>(clock);
    auto view = std::make_unique<driver::RosterView>();
    (void)machine->apply_server_message({protocol::ServerMessage::PresenceSnapshot{1, members}});
    view->synchronize(*machine, false);
    // The message's copy of members was a temporary and is gone by now, so what remains is what
    // the machine and the view hold.
    roster_bytes = static_cast<double>(heap_in_use() - before) / kMembers;

    // The machine and the view are still alive, so their bytes are in both readings and cancel
    // out.
    const std::size_t bare_before = heap_in_use();
    auto bare = std::make_unique<std::map<std::string, std::uint8_t>>();
    for (const auto& m : members) bare->emplace(m.ephemeral_id, 0);
    bare_bytes = static_cast<double>(heap_in_use() - bare_before) / kMembers;
    benchmark::DoNotOptimize(bare->size());
    benchmark::DoNotOptimize(machine->members().size());
  }
  state.counters["roster_bytes_per_member"] = roster_bytes;
  state.counters["bare_map_bytes_per_member"] = bare_bytes;
  state.counters["bare_ratio"] = roster_bytes / bare_bytes;
}
// Three fixed iterations, since the counters hold heap sizes from the last one and need no timing
// precision.
BENCHMARK(BM_RosterBytesPerMember)->Iterations(3);

}  // namespace
