#pragma once
// The presence service in the test's own process: HTTP and the pool
// WebSocket on 127.0.0.1 (port 0), on a thread of its own, over a plain
// listener and, given a certificate, a TLS one. Endpoints answer as the
// service would (activation, single-use challenges, Ed25519 proofs, join
// with a single-use ticket, the pool socket answering its ping, transfer
// recovery, the summary) unless a test scripts replies for them. Two pools,
// "pool-a" (where a join goes) and "pool-b"; a transfer between them runs by
// itself once offered: offer, the device's transfer_ready, the ticket, the
// destination's connect. Requests, accepted connections and socket frames
// are logged with their times. Faults: delay, hang until released (then a
// scripted reply or the endpoint's own), reset before or in the middle of a
// reply; on sockets: texts, binary, ping and close frames (with or without
// status), TCP reset, a withheld pong or ticket, a peer that never reads;
// expired tokens and grants. Every wait of the control API is bounded.
// Compiled once (fake_presence.cpp): Asio and Beast stay out of the tests
// that use it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "presence/transfer/transfer.hpp"
#include "support/loopback_server.hpp"
#include "support/test_ca.hpp"

namespace testing_support {

struct FakeReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool hang = false;             // hold until release() or the fake stops
  bool then_serve = false;       // after the delay or hang, the endpoint's own answer instead
  bool reset = false;            // RST instead of any reply
  bool reset_mid_reply = false;  // the headers and half the body, then RST

  static FakeReply json(unsigned status, std::string body) {
    FakeReply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
  }
  // The endpoint's own answer, held until release().
  static FakeReply held() {
    FakeReply r;
    r.hang = true;
    r.then_serve = true;
    return r;
  }
};

// A frame the fake sends on a pool socket.
struct FakeFrame {
  enum class Kind { Text, Binary, Ping, Close, Reset };
  Kind kind = Kind::Text;
  std::string payload;
  std::optional<std::uint16_t> code;  // Close: none sends an empty close frame
  std::string reason;

  static FakeFrame text(std::string t) { return {Kind::Text, std::move(t), std::nullopt, {}}; }
  static FakeFrame binary(std::string b) { return {Kind::Binary, std::move(b), std::nullopt, {}}; }
  static FakeFrame ping() { return {Kind::Ping, {}, std::nullopt, {}}; }
  static FakeFrame close(std::optional<std::uint16_t> code, std::string reason = {}) {
    return {Kind::Close, {}, code, std::move(reason)};
  }
  static FakeFrame reset() { return {Kind::Reset, {}, std::nullopt, {}}; }
};

struct LoggedFrame {
  std::chrono::steady_clock::time_point at;
  std::string pool;
  bool from_client = true;
  std::string text;
};

struct LoggedRequest {
  std::chrono::steady_clock::time_point at;
  bool tls = false;
  RecordedRequest request;
};

// A transfer the fake runs by itself. Unset times and generations take the
// service's own values.
struct FakeTransferPlan {
  std::string source_pool = "pool-a";
  std::string destination_pool = "pool-b";
  std::optional<std::uint64_t> source_generation;       // the source pool's
  std::optional<std::uint64_t> destination_generation;  // the destination pool's
  std::optional<std::uint64_t> ready_expires_at_ms;     // wall clock + 30 s
  std::optional<std::uint64_t> ticket_expires_at_ms;    // wall clock + 60 s
  presence::transfer::ConnectionAuth connection_auth = presence::transfer::ConnectionAuth::TransferGrant;
  bool withhold_ticket = false;         // assign on transfer_ready, but send no ticket frame
  std::uint64_t retry_after_ms = 1000;  // of a pending recovery reply
};

// What recovery answers for the transfer: Offered is "pending" (no
// transfer_ready yet), Assigned "assignment", then "source_retained", "ended".
enum class FakeTransferState { Offered, Assigned, SourceRetained, Ended };

struct FakeTransfer {
  std::string transfer_id;
  std::string recovery_grant;
  std::uint64_t source_generation = 0;
  std::uint64_t destination_generation = 0;
  FakeTransferState state = FakeTransferState::Offered;
  // Once assigned: the outstanding single-use ticket and the destination.
  std::string assignment_ticket;
  std::string ephemeral_id;
  std::string websocket_url;
};

class FakePresence {
 public:
  static constexpr const char* kPing = "ping";
  static constexpr const char* kPong = "pong";
  static constexpr const char* kJoinPool = "pool-a";
  // The 401 codes for a credential that has expired.
  static constexpr const char* kTokenExpired = "presence_token_expired";
  static constexpr const char* kGrantExpired = "transfer_grant_expired";

  FakePresence();
  explicit FakePresence(const PemPair& certificate);
  ~FakePresence();
  FakePresence(const FakePresence&) = delete;
  FakePresence& operator=(const FakePresence&) = delete;

  std::string origin() const;
  // Empty without a certificate.
  std::string tls_origin() const;
  std::string socket_url(const std::string& pool, bool tls = false) const;

  // --- scripting (any thread) ---

  // Replies for a path, used once each in order before the endpoint's own answer.
  void script(const std::string& path, FakeReply reply);
  // Credentials the service accepts without issuing them first.
  void accept_token(const std::string& token);
  void accept_grant(const std::string& grant);
  // A ticket for any pool, used once.
  void add_ticket(const std::string& ticket);
  // Token and grant expiry: every issued or accepted one stops working and is
  // refused with its 401 code (kTokenExpired, kGrantExpired); later ones work.
  void expire_tokens();
  void expire_grants();
  void answer_pings(bool on);
  // Sockets accepted from now on never read: a close frame goes unanswered.
  void silent_sockets(bool on);
  // Ends every hang, now and later.
  void release();

  // Frames for the most recently accepted pool socket that is still open
  // (of `pool`, when given), in order. False when there is none.
  bool send(std::vector<FakeFrame> frames);
  bool send_to(const std::string& pool, std::vector<FakeFrame> frames);

  // --- transfers (any thread) ---

  // Offers a transfer on the latest open socket of the source pool; the rest
  // follows by itself. Nothing when that pool has no open socket.
  std::optional<FakeTransfer> offer_transfer(FakeTransferPlan plan = {});
  std::optional<FakeTransfer> transfer(const std::string& id) const;
  bool wait_for_transfer(const std::string& id, FakeTransferState state,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Sends the ticket frame (a withheld one, or again) on the source socket,
  // assigning the transfer first if need be. False when that socket is gone.
  bool send_ticket(const std::string& id);
  // The service keeps the device in its source pool: recovery answers
  // "source_retained"; the cancel frame goes out while the source socket is
  // open (true when it did).
  bool cancel_transfer(const std::string& id);
  // Sets what recovery answers, without any frame (Assigned issues a ticket).
  void set_transfer_state(const std::string& id, FakeTransferState state);

  // --- logs (any thread) ---

  std::vector<LoggedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  std::vector<LoggedFrame> frames() const;
  // TCP connections accepted on either listener.
  std::size_t connections() const;
  std::size_t sockets_opened() const;
  // Open sockets of a pool: its members, as the summary counts them.
  std::size_t members(const std::string& pool) const;
  bool wait_for_members(const std::string& pool, std::size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_sockets(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_requests(const std::string& path, std::size_t n = 1,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_frames(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Sockets whose connection has ended (closed, reset or dropped by the client).
  bool wait_for_socket_ends(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
