// Text frames of the pool socket, one per line of the input, fed to a live
// session the way the driver feeds them: a transfer frame first, else the
// session's own messages. An empty line lets 10 s pass and polls. Whenever the
// session drops its socket it joins again, so later frames still count.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "presence/protocol.hpp"
#include "presence/session/clock.hpp"
#include "presence/session/session.hpp"
#include "presence/transfer/transfer.hpp"

namespace {

using presence::session::Duration;
using presence::session::JoinResponse;
using presence::session::SecretText;
using presence::session::SessionCommand;
using presence::session::SessionCommands;
using presence::session::SessionMachine;
using presence::session::SessionPhase;

// Time stands still unless advance_secs is called, so a run depends on its input alone and a
// failing input fails again when replayed.
class StepClock final : public presence::session::Clock {
 public:
  Duration now() const override { return now_; }
  // Both readings come from now_, so they can't drift apart: after two empty lines the clock
  // stands at 20 s and this gives 1'700'000'020'000.
  std::uint64_t unix_millis() const override { return 1'700'000'000'000 + now_.whole_secs() * 1000; }
  void advance_secs(std::uint64_t s) { now_ = now_.saturating_add(Duration::from_secs(s)); }

 private:
  Duration now_;
};

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "presence_frames: %s\n", what);
  std::abort();
}

// The ephemeral id "me" is the one check() looks for in the roster; change the two together.
JoinResponse join_reply() {
  JoinResponse r;
  r.assignment_ticket = SecretText(std::string_view("ticket"));
  r.ephemeral_id = "me";
  r.grace_sec = 5;
  r.heartbeat_interval_sec = 25;
  r.ping = "ping";
  r.pool_id = "pool-1";
  r.pong = "pong";
  r.pong_timeout_sec = 60;
  r.protocol_version = 2;
  r.generation = 1;
  r.ttl_sec = 60;
  r.websocket_url = "wss://presence.example/v1/pools/pool-1/connect";
  return r;
}

// Joins and opens the socket; answers its epoch.
std::uint64_t open(SessionMachine& m) {
  (void)m.begin_join(SecretText(std::string_view("token")), "25m");
  auto cmds = m.join_succeeded(SecretText(std::string_view("token")), join_reply());
  require(cmds.size() == 1 && std::holds_alternative<SessionCommand::OpenSocket>(cmds[0].value), "no socket to open");
  // server_text takes this epoch along with each frame, so the caller has to replace its copy
  // after every rejoin.
  const auto epoch = std::get<SessionCommand::OpenSocket>(cmds[0].value).epoch;
  m.socket_opened(epoch);
  return epoch;
}

// Runs after each poll or session frame, before any rejoin, so it sees the roster as that one step
// left it.
void check(const SessionMachine& m, const SessionCommands& cmds) {
  require(!m.members().contains("me"), "the roster holds the device itself");
  for (const auto& c : cmds) {
    if (const auto* send = std::get_if<SessionCommand::SendMessage>(&c.value)) {
      auto text = presence::protocol::write_client_message(send->message);
      require(base::parse_json(text).has_value(), "a client message is not JSON");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Shared with the machine, so that the loop can move the time the session reads.
  auto clock = std::make_shared<StepClock>();
  SessionMachine m(clock);
  std::uint64_t epoch = open(m);

  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::size_t nl = input.find('\n');
    const std::string_view frame = input.substr(0, nl);
    // Without a newline the rest of the input is the last frame. "a\n\nb" gives "a", an empty line
    // and "b", while "a\n" gives only "a", as the loop ends once nothing is left.
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);

    SessionCommands cmds;
    if (frame.empty()) {
      clock->advance_secs(10);
      cmds = m.poll();
    } else if (presence::transfer::parse_frame(frame)) {
      // A transfer frame reaches neither the session nor the clock, so there is nothing new to
      // check.
      continue;
    } else {
      cmds = m.server_text(epoch, frame);
    }
    check(m, cmds);
    // Idle and Stopped sessions are not rejoined; later lines still reach them, with the old
    // epoch.
    if (!m.socket_epoch() && m.phase() != SessionPhase::Idle && m.phase() != SessionPhase::Stopped) {
      epoch = open(m);
    }
  }
  return 0;
}
