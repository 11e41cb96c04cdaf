/*
 * Stands in for the network under the driver, so a test decides each reply and sees what was
 * asked. The test and the transport share one Net: the test fills its queues and hooks, and the
 * transport takes from them while writing its logs, the deadline in force and the epoch of the
 * open socket back into it. An operation with a scripted reply takes the oldest one, or a fixed
 * fallback when its queue is empty. Nothing here locks, so test and driver must not use the same
 * Net from different threads at once.
 */
#pragma once
// A scripted DriverTransport for the driver's tests: every call is logged,
// replies come from per-operation queues (a working service answers when a
// queue is empty), socket events are handed out one per call.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "presence/adapters/transport.hpp"

namespace presence::driver::scripted {

inline constexpr const char* kOrigin = "https://presence.test";

inline std::string socket_url(const std::string& pool) { return "wss://presence.test/v1/pools/" + pool + "/connect"; }

// The ticket and the socket address both follow the pool: "pool-b" gives "ticket-pool-b" and an
// address ending in /v1/pools/pool-b/connect. A test that changes pool_id afterwards has to change
// those two as well.
inline session::JoinResponse join_reply(const std::string& pool = "pool-a", std::uint64_t generation = 1) {
  session::JoinResponse r;
  r.assignment_ticket = credential::SecretText(std::string_view("ticket-" + pool));
  r.ephemeral_id = "e-self";
  r.grace_sec = 5;
  r.heartbeat_interval_sec = 15;
  r.ping = "ping";
  r.pool_id = pool;
  r.pong = "pong";
  r.pong_timeout_sec = 30;
  r.protocol_version = 2;
  r.generation = generation;
  r.ttl_sec = 60;
  r.websocket_url = socket_url(pool);
  return r;
}

struct Net {
  using ActivateReply = base::Result<std::string, credential::ActivationFailure>;
  using TokenReply = base::Result<adapters::TokenReply, token::TokenFailure>;
  using JoinReply = base::Result<session::JoinResponse, adapters::JoinFailure>;
  using OpenReply = base::Result<void, adapters::SocketOpenError>;
  using RecoverReply = base::Result<transfer::RecoverResponse, adapters::RecoverFailure>;

  std::vector<std::string> calls;
  std::deque<ActivateReply> activate;
  std::deque<TokenReply> challenge;
  std::deque<TokenReply> token;
  std::deque<JoinReply> join;
  std::deque<OpenReply> open;
  std::deque<RecoverReply> recover;
  std::deque<adapters::DriverSocketEvent> events;
  // The two hooks run in the middle of their call, after it is logged and before its reply is
  // taken, so a hook can still queue the reply that very call returns.
  std::function<void()> during_open;
  std::function<void()> during_recover;

  std::vector<std::string> sent;
  std::vector<adapters::SocketHeaders> open_headers;
  // The deadline lists hold the value in force when each call was made, with an empty entry where
  // none was set, so they line up by index with the calls of their kind.
  std::vector<std::optional<operation::Instant>> open_deadlines;
  std::vector<std::optional<operation::Instant>> send_deadlines;
  std::vector<transfer::RecoverRequest> recover_requests;
  std::vector<adapters::RecoveryCredential> recover_credentials;
  std::vector<std::optional<operation::Instant>> recover_deadlines;
  // Epoch of the socket now open, empty when there is none; send_text succeeds only while it is
  // set.
  std::optional<std::uint64_t> socket;
  std::optional<operation::Instant> deadline;
  bool shutting_down = false;

  // Empties the log as it returns it, so the next check sees only later calls.
  std::vector<std::string> take_calls() { return std::exchange(calls, {}); }
  // The epoch is not compared with the open socket, so text from an earlier socket can be scripted
  // too.
  void text(std::uint64_t epoch, std::string t) {
    events.push_back({adapters::DriverSocketEvent::Text{epoch, std::move(t)}});
  }
};

class FakeTransport final : public adapters::DriverTransport {
 public:
  explicit FakeTransport(std::shared_ptr<Net> net) : net_(std::move(net)) {}

  // Resets only the deadline and the shutdown flag; queues, logs and an open socket carry over
  // into the new session.
  void start_session(operation::OperationToken) override {
    net_->deadline.reset();
    net_->shutting_down = false;
  }
  void set_operation_deadline(std::optional<operation::Instant> deadline) override { net_->deadline = deadline; }
  Net::ActivateReply activate(std::string_view, const credential::CredentialCommand&) override {
    net_->calls.push_back("activate");
    return next(net_->activate, Net::ActivateReply(std::string("cred-1")));
  }
  Net::TokenReply token(std::string_view, const token::TokenCommand& command) override {
    // A challenge request has its own queue and log name; any other token command is served from
    // the token queue.
    if (std::holds_alternative<token::TokenCommand::RequestChallenge>(command.value)) {
      net_->calls.push_back("challenge");
      return next(net_->challenge, Net::TokenReply(adapters::TokenReply{adapters::TokenReply::Challenge{"ch-1"}}));
    }
    net_->calls.push_back("token");
    return next(net_->token, Net::TokenReply(adapters::TokenReply{adapters::TokenReply::PresenceToken{
                                 credential::SecretText(std::string_view("tok-1"))}}));
  }
  Net::JoinReply join(std::string_view, const credential::SecretText&, const session::JoinRequest&) override {
    net_->calls.push_back("join");
    return next(net_->join, Net::JoinReply(join_reply()));
  }
  Net::OpenReply open_socket(std::string_view url, const adapters::SocketHeaders& headers,
                             std::uint64_t epoch) override {
    net_->calls.push_back("open " + std::string(url) + " " + std::to_string(epoch));
    net_->open_headers.push_back(headers);
    net_->open_deadlines.push_back(net_->deadline);
    if (net_->during_open) net_->during_open();
    auto reply = next(net_->open, Net::OpenReply());
    // Set only on success: a failed open leaves whatever epoch was there before.
    if (reply.ok()) net_->socket = epoch;
    return reply;
  }
  void close_socket() override {
    net_->calls.push_back("close");
    net_->socket.reset();
  }
  std::optional<adapters::DriverSocketEvent> next_socket_event() override {
    if (net_->events.empty()) return std::nullopt;
    auto event = std::move(net_->events.front());
    net_->events.pop_front();
    // Any event but text ends the socket, and does so when handed out, not when queued. Until the
    // driver takes it, sends still succeed.
    if (!std::holds_alternative<adapters::DriverSocketEvent::Text>(event.value)) net_->socket.reset();
    return event;
  }
  bool has_socket_event() const override { return !net_->events.empty(); }
  std::optional<std::uint64_t> socket_epoch() const override { return net_->socket; }
  // The attempt is logged and its text kept even when no socket is open and the send fails.
  base::Result<void, adapters::SendFailure> send_text(std::string_view text) override {
    net_->calls.push_back("send " + std::string(text));
    net_->sent.emplace_back(text);
    net_->send_deadlines.push_back(net_->deadline);
    if (!net_->socket) return base::err(adapters::SendFailure{});
    return {};
  }
  Net::RecoverReply recover_transfer(std::string_view, const adapters::RecoveryCredential& credential,
                                     const transfer::RecoverRequest& request) override {
    net_->calls.push_back("recover " + request.operation_id);
    net_->recover_requests.push_back(request);
    net_->recover_credentials.push_back(credential);
    net_->recover_deadlines.push_back(net_->deadline);
    if (net_->during_recover) net_->during_recover();
    // Unlike the other fallbacks this one is a failure, so a test that wants a recovery to succeed
    // must queue its reply.
    return next(net_->recover,
                Net::RecoverReply(base::err(adapters::RecoverFailure{adapters::RecoverFailure::Unavailable{}})));
  }
  // Drops the deadline, so calls made during shutdown record none unless a new one is set. The
  // socket stays open until close_socket or an ending event.
  void begin_shutdown() override {
    net_->calls.push_back("shutdown");
    net_->deadline.reset();
    net_->shutting_down = true;
  }

 private:
  template <class R>
  static R next(std::deque<R>& queue, R fallback) {
    if (queue.empty()) return fallback;
    R r = std::move(queue.front());
    queue.pop_front();
    return r;
  }
  std::shared_ptr<Net> net_;
};

}  // namespace presence::driver::scripted
