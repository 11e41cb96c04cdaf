#pragma once
// The presence service in the test's own process: HTTP and the pool
// WebSocket on 127.0.0.1 (port 0), on a thread of its own, over a plain
// listener and, given a certificate, a TLS one. Endpoints answer as the
// service would (activation, single-use challenges, Ed25519 proofs, join
// with a single-use ticket, the pool socket answering its ping) unless a test
// scripts replies for them. Requests, accepted connections and socket frames
// are logged with their times. Faults: delay, hang until released, reset
// before or in the middle of a reply; on sockets: texts, binary, ping and
// close frames (with or without status), TCP reset, a withheld pong, a peer
// that never reads. Every wait of the control API is bounded.
#include <sodium.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "presence/token/token.hpp"
#include "support/loopback_server.hpp"
#include "support/test_ca.hpp"

namespace testing_support {

struct FakeReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool hang = false;             // hold until release() or the fake stops
  bool reset = false;            // RST instead of any reply
  bool reset_mid_reply = false;  // the headers and half the body, then RST

  static FakeReply json(unsigned status, std::string body) {
    FakeReply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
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

class FakePresence {
 public:
  static constexpr const char* kPing = "ping";
  static constexpr const char* kPong = "pong";

  FakePresence() { start(); }
  explicit FakePresence(const PemPair& certificate)
      : tls_(std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server)) {
    tls_->use_certificate_chain(boost::asio::buffer(certificate.cert_pem));
    tls_->use_private_key(boost::asio::buffer(certificate.key_pem), boost::asio::ssl::context::pem);
    start();
  }
  ~FakePresence() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  FakePresence(const FakePresence&) = delete;
  FakePresence& operator=(const FakePresence&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(plain_port_); }
  // Empty without a certificate.
  std::string tls_origin() const {
    return tls_ ? "https://127.0.0.1:" + std::to_string(tls_port_) : std::string();
  }
  std::string socket_url(const std::string& pool, bool tls = false) const {
    return std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(tls ? tls_port_ : plain_port_) +
           "/v1/pools/" + pool + "/connect";
  }

  // --- scripting (any thread) ---

  // Replies for a path, used once each in order before the endpoint's own answer.
  void script(const std::string& path, FakeReply reply) {
    std::lock_guard lock(mutex_);
    scripted_[path].push_back(std::move(reply));
  }
  // Credentials the service accepts without issuing them first.
  void accept_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    tokens_.insert(token);
  }
  void accept_grant(const std::string& grant) {
    std::lock_guard lock(mutex_);
    grants_.insert(grant);
  }
  void add_ticket(const std::string& ticket) {
    std::lock_guard lock(mutex_);
    tickets_.insert(ticket);
  }
  // Token and grant expiry: every issued or accepted one stops working.
  void expire_tokens() {
    std::lock_guard lock(mutex_);
    tokens_.clear();
  }
  void expire_grants() {
    std::lock_guard lock(mutex_);
    grants_.clear();
  }
  void answer_pings(bool on) {
    std::lock_guard lock(mutex_);
    answer_pings_ = on;
  }
  // Sockets accepted from now on never read: a close frame goes unanswered.
  void silent_sockets(bool on) {
    std::lock_guard lock(mutex_);
    silent_ = on;
  }
  // Ends every hang, now and later.
  void release() {
    boost::asio::post(io_, [this] {
      released_ = true;
      for (auto* timer : hangs_) timer->cancel();
    });
  }

  // Frames for the most recently accepted pool socket, in order. False when
  // there is no open socket.
  bool send(std::vector<FakeFrame> frames) {
    std::promise<bool> done;
    auto result = done.get_future();
    boost::asio::post(io_, [&, frames = std::move(frames)]() mutable {
      for (auto it = sockets_.rbegin(); it != sockets_.rend(); ++it) {
        if ((*it)->open) {
          for (auto& f : frames) (*it)->outbox.push_back(std::move(f));
          (*it)->signal.cancel();
          done.set_value(true);
          return;
        }
      }
      done.set_value(false);
    });
    return result.wait_for(std::chrono::seconds(5)) == std::future_status::ready && result.get();
  }

  // --- logs (any thread) ---

  std::vector<LoggedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<RecordedRequest> requests_to(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_) {
      if (r.request.path == path) out.push_back(r.request);
    }
    return out;
  }
  std::vector<LoggedFrame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // TCP connections accepted on either listener.
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  std::size_t sockets_opened() const {
    std::lock_guard lock(mutex_);
    return sockets_opened_;
  }
  bool wait_for_sockets(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sockets_opened_ >= n; });
  }
  bool wait_for_requests(const std::string& path, std::size_t n = 1,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& r : requests_) seen += r.request.path == path ? 1 : 0;
      return seen >= n;
    });
  }
  bool wait_for_frames(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
  }
  // Sockets whose connection has ended (closed, reset or dropped by the client).
  bool wait_for_socket_ends(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sockets_ended_ >= n; });
  }

 private:

  using tcp = boost::asio::ip::tcp;
  template <class T>
  using awaitable = boost::asio::awaitable<T>;
  using Clock = std::chrono::steady_clock;
  using error_code = boost::system::error_code;

  struct Socket {
    explicit Socket(boost::asio::io_context& io) : signal(io, Clock::time_point::max()) {}
    std::string pool;
    std::deque<FakeFrame> outbox;
    boost::asio::steady_timer signal;
    bool open = true;
  };

  void start() {
    plain_port_ = listen(plain_acceptor_, false);
    if (tls_) tls_port_ = listen(tls_acceptor_, true);
    thread_ = std::thread([this] { io_.run(); });
  }

  unsigned short listen(tcp::acceptor& acceptor, bool tls) {
    tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    boost::asio::co_spawn(io_, accept_loop(acceptor, tls), boost::asio::detached);
    return acceptor.local_endpoint().port();
  }

  awaitable<void> accept_loop(tcp::acceptor& acceptor, bool tls) {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      if (tls) {
        boost::asio::co_spawn(io_, tls_session(std::move(socket)), boost::asio::detached);
      } else {
        boost::asio::co_spawn(io_, session(boost::beast::tcp_stream(std::move(socket)), false), boost::asio::detached);
      }
    }
  }

  awaitable<void> tls_session(tcp::socket socket) {
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream(boost::beast::tcp_stream(std::move(socket)), *tls_);
    error_code ec;
    co_await stream.async_handshake(boost::asio::ssl::stream_base::server,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    co_await session(std::move(stream), true);
  }

  static std::optional<std::string> pool_of(const std::string& path) {
    const std::string prefix = "/v1/pools/", suffix = "/connect";
    if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() <= prefix.size() + suffix.size()) {
      return std::nullopt;
    }
    return path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  }

  template <class Stream>
  awaitable<void> session(Stream stream, bool tls) {
    namespace http = boost::beast::http;
    try {
      boost::beast::flat_buffer buffer;
      http::request_parser<http::string_body> parser;
      parser.body_limit(1 << 20);
      co_await http::async_read(stream, buffer, parser, boost::asio::use_awaitable);
      auto message = parser.release();
      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      request.path = request.target.substr(0, request.target.find('?'));
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = message.body();
      std::optional<FakeReply> reply;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back({Clock::now(), tls, request});
        auto it = scripted_.find(request.path);
        if (it != scripted_.end() && !it->second.empty()) {
          reply = std::move(it->second.front());
          it->second.pop_front();
        }
      }
      changed_.notify_all();
      auto pool = pool_of(request.path);
      if (!reply && pool && boost::beast::websocket::is_upgrade(message)) {
        reply = admit_socket(request);
        if (!reply) {
          co_await serve_socket(std::move(stream), std::move(message), *pool);
          co_return;
        }
      }
      if (!reply) reply = answer(request, tls);
      co_await write_reply(stream, *reply);
    } catch (const std::exception&) {
      // The client left or sent something unreadable: nothing to answer.
    }
  }

  awaitable<void> hang() {
    if (released_) co_return;
    boost::asio::steady_timer timer(io_, std::chrono::hours(24));
    auto it = hangs_.insert(hangs_.end(), &timer);
    error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    hangs_.erase(it);
  }

  template <class Stream>
  static void reset(Stream& stream) {
    auto& socket = boost::beast::get_lowest_layer(stream).socket();
    error_code ec;
    socket.set_option(tcp::socket::linger(true, 0), ec);
    socket.close(ec);
  }

  template <class Stream>
  awaitable<void> write_reply(Stream& stream, const FakeReply& reply) {
    namespace http = boost::beast::http;
    if (reply.delay.count() > 0) {
      boost::asio::steady_timer timer(io_, reply.delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (reply.reset) {
      reset(stream);
      co_return;
    }
    if (reply.hang) co_await hang();
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (reply.reset_mid_reply) {
      head += reply.body.substr(0, reply.body.size() / 2);
      co_await boost::asio::async_write(stream, boost::asio::buffer(head), boost::asio::use_awaitable);
      reset(stream);
      co_return;
    }
    head += reply.body;
    co_await boost::asio::async_write(stream, boost::asio::buffer(head), boost::asio::use_awaitable);
    auto& socket = boost::beast::get_lowest_layer(stream).socket();
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // Let the client read to the end before the socket goes.
    char sink[256];
    for (;;) {
      co_await socket.async_read_some(boost::asio::buffer(sink), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
    }
  }

  static FakeReply error_reply(unsigned status, const std::string& code) {
    return FakeReply::json(status, nlohmann::json{{"error", {{"code", code}}}}.dump());
  }

  std::string next_id(const std::string& prefix) {
    unsigned char bytes[8];
    randombytes_buf(bytes, sizeof bytes);
    std::string out = prefix;
    for (unsigned char b : bytes) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    return out;
  }

  static std::optional<nlohmann::json> object_body(const RecordedRequest& request) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    return body;
  }

  static std::optional<std::string> text_of(const nlohmann::json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }

  // The endpoint's own answer.
  FakeReply answer(const RecordedRequest& request, bool tls) {
    std::lock_guard lock(mutex_);
    auto body = object_body(request);
    const std::string& path = request.path;
    if (path == "/activate") {
      auto key = body ? text_of(*body, "public_key") : std::nullopt;
      if (!key) return error_reply(400, "bad_request");
      std::string id = next_id("cred-");
      keys_[id] = *key;
      return FakeReply::json(201, nlohmann::json{{"credential_id", id}}.dump());
    }
    if (path == "/presence-token/challenge") {
      auto id = body ? text_of(*body, "credential_id") : std::nullopt;
      if (!id || !keys_.contains(*id)) return error_reply(401, "credential_invalid");
      std::string challenge = next_id("ch-");
      challenges_[challenge] = *id;
      return FakeReply::json(200, nlohmann::json{{"challenge", challenge}}.dump());
    }
    if (path == "/presence-token") {
      auto id = body ? text_of(*body, "credential_id") : std::nullopt;
      auto challenge = body ? text_of(*body, "challenge") : std::nullopt;
      auto signature = body ? text_of(*body, "signature") : std::nullopt;
      if (!id || !challenge || !signature || !keys_.contains(*id)) return error_reply(401, "credential_invalid");
      if (used_challenges_.contains(*challenge)) return error_reply(409, "challenge_used");
      auto issued = challenges_.find(*challenge);
      if (issued == challenges_.end() || issued->second != *id) return error_reply(400, "challenge_invalid");
      challenges_.erase(issued);
      used_challenges_.insert(*challenge);
      if (!verify(keys_[*id], presence::token::proof_text(*id, *challenge), *signature)) {
        return error_reply(401, "signature_invalid");
      }
      std::string token = next_id("tok-");
      tokens_.insert(token);
      return FakeReply::json(200, nlohmann::json{{"presence_token", token}}.dump());
    }
    if (path == "/v1/join") {
      auto auth = request.header("Authorization");
      if (!auth || !auth->starts_with("Bearer ") || !tokens_.contains(auth->substr(7))) {
        return error_reply(401, "unauthorized");
      }
      if (!body || !text_of(*body, "planned_duration_bucket") || !body->contains("protocol_version")) {
        return error_reply(400, "bad_request");
      }
      std::string ticket = next_id("ticket-");
      tickets_.insert(ticket);
      nlohmann::json reply = {
          {"assignment_ticket", ticket}, {"ephemeral_id", next_id("e-")}, {"generation", 1}, {"grace_sec", 5},
          {"heartbeat_interval_sec", 1}, {"ping", kPing}, {"pool_id", "pool-a"}, {"pong", kPong},
          {"pong_timeout_sec", 2}, {"protocol_version", 2}, {"ttl_sec", 60},
          {"websocket_url", socket_url("pool-a", tls)}};
      return FakeReply::json(200, reply.dump());
    }
    return error_reply(404, "not_found");
  }

  static bool verify(const std::string& key_b64, const std::string& message, const std::string& signature_b64) {
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    unsigned char signature[crypto_sign_BYTES];
    std::size_t key_len = 0, sig_len = 0;
    if (sodium_base642bin(key, sizeof key, key_b64.data(), key_b64.size(), nullptr, &key_len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        key_len != sizeof key ||
        sodium_base642bin(signature, sizeof signature, signature_b64.data(), signature_b64.size(), nullptr, &sig_len,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        sig_len != sizeof signature) {
      return false;
    }
    return crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key) == 0;
  }

  // Nothing when the socket may open; else the refusal.
  std::optional<FakeReply> admit_socket(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    auto auth = request.header("Authorization");
    auto grant = request.header("X-Transfer-Grant");
    bool credential = (auth && auth->starts_with("Bearer ") && tokens_.contains(auth->substr(7))) ||
                      (grant && grants_.contains(*grant));
    if (!credential) return error_reply(401, "unauthorized");
    auto ticket = request.header("X-Assignment-Ticket");
    if (!ticket || tickets_.erase(*ticket) == 0) return error_reply(403, "ticket_invalid");
    return std::nullopt;
  }

  template <class Stream>
  awaitable<void> serve_socket(Stream stream, boost::beast::http::request<boost::beast::http::string_body> message,
                               std::string pool) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::beast::websocket::stream<Stream> ws(std::move(stream));
    co_await ws.async_accept(message, boost::asio::use_awaitable);
    auto socket = std::make_shared<Socket>(io_);
    socket->pool = pool;
    sockets_.push_back(socket);
    bool silent = false;
    {
      std::lock_guard lock(mutex_);
      ++sockets_opened_;
      silent = silent_;
    }
    changed_.notify_all();
    if (silent) {
      co_await write_loop(ws, socket);
    } else {
      co_await (read_loop(ws, socket) && write_loop(ws, socket));
    }
    socket->open = false;
    {
      std::lock_guard lock(mutex_);
      ++sockets_ended_;
    }
    changed_.notify_all();
  }

  void log_frame(const Socket& socket, bool from_client, std::string text) {
    {
      std::lock_guard lock(mutex_);
      frames_.push_back({Clock::now(), socket.pool, from_client, std::move(text)});
    }
    changed_.notify_all();
  }

  template <class Ws>
  awaitable<void> read_loop(Ws& ws, std::shared_ptr<Socket> socket) {
    for (;;) {
      boost::beast::flat_buffer buffer;
      error_code ec;
      co_await ws.async_read(buffer, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
      std::string text = boost::beast::buffers_to_string(buffer.data());
      bool pong = false;
      {
        std::lock_guard lock(mutex_);
        pong = answer_pings_ && text == kPing;
      }
      log_frame(*socket, true, text);
      if (pong) {
        socket->outbox.push_back(FakeFrame::text(kPong));
        socket->signal.cancel();
      }
    }
    socket->open = false;
    socket->signal.cancel();
  }

  template <class Ws>
  awaitable<void> write_loop(Ws& ws, std::shared_ptr<Socket> socket) {
    while (socket->open) {
      while (socket->open && !socket->outbox.empty()) {
        FakeFrame frame = std::move(socket->outbox.front());
        socket->outbox.pop_front();
        error_code ec;
        auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
        switch (frame.kind) {
          case FakeFrame::Kind::Text:
            ws.text(true);
            co_await ws.async_write(boost::asio::buffer(frame.payload), token);
            log_frame(*socket, false, frame.payload);
            break;
          case FakeFrame::Kind::Binary:
            ws.binary(true);
            co_await ws.async_write(boost::asio::buffer(frame.payload), token);
            break;
          case FakeFrame::Kind::Ping:
            co_await ws.async_ping({}, token);
            break;
          case FakeFrame::Kind::Close: {
            boost::beast::websocket::close_reason reason;
            if (frame.code) {
              reason.code = *frame.code;
              reason.reason = frame.reason;
            }
            co_await ws.async_close(reason, token);
            socket->open = false;
            break;
          }
          case FakeFrame::Kind::Reset:
            reset(ws.next_layer());
            socket->open = false;
            break;
        }
        if (ec) socket->open = false;
      }
      if (!socket->open) break;
      socket->signal.expires_at(Clock::time_point::max());
      error_code ec;
      co_await socket->signal.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  tcp::acceptor plain_acceptor_{io_};
  tcp::acceptor tls_acceptor_{io_};
  unsigned short plain_port_ = 0;
  unsigned short tls_port_ = 0;
  std::thread thread_;
  bool released_ = false;                         // io thread only
  std::list<boost::asio::steady_timer*> hangs_;   // io thread only
  std::vector<std::shared_ptr<Socket>> sockets_;  // io thread only
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::deque<FakeReply>> scripted_;
  std::map<std::string, std::string> keys_;        // credential id -> public key (base64)
  std::map<std::string, std::string> challenges_;  // challenge -> credential id, single use
  std::set<std::string> used_challenges_;
  std::set<std::string> tokens_;
  std::set<std::string> grants_;
  std::set<std::string> tickets_;
  bool answer_pings_ = true;
  bool silent_ = false;
  std::vector<LoggedRequest> requests_;
  std::vector<LoggedFrame> frames_;
  std::size_t connections_ = 0;
  std::size_t sockets_opened_ = 0;
  std::size_t sockets_ended_ = 0;
};

}  // namespace testing_support
