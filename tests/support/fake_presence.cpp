/*
 * Runs an in-process fake of a presence service on loopback ports, so that tests can script its
 * replies, push websocket frames and inspect what a client sent. One background thread runs an
 * io_context on which each connection is a coroutine: it reads one request, logs it, then answers
 * from a script, from the built-in endpoints, or by upgrading to a websocket. Test threads reach
 * the shared maps and logs under one mutex and wait on one condition variable. Work on live
 * sockets is posted to the I/O thread instead, because the socket list and outboxes have no lock.
 * Credentials chain through the endpoints: an activated key signs a challenge for a token, the
 * token buys a ticket from join, and the ticket opens a socket, on which a transfer can issue the
 * next ticket.
 */
#include "support/fake_presence.hpp"

#include <sodium.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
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

#include "base/enum_text.hpp"
#include "presence/adapters/any_stream.hpp"
#include "presence/token/token.hpp"
#include "presence/transfer/transfer.hpp"
#include "support/loopback_server.hpp"
#include "support/test_ca.hpp"
#include "support/time_scale.hpp"

namespace testing_support {

// State falls into two groups: fields marked "io thread only", touched without a lock from
// coroutines and posted functions, and the rest, which mutex_ guards once the thread runs. A new
// method must pick the group first and then either lock or go through on_io().
class FakePresence::Impl {
 public:
  // Without a certificate tls_ stays null, and start() then opens only the plain listener.
  Impl() { start(); }
  explicit Impl(const PemPair& certificate)
      : tls_(std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server)) {
    // The certificate and key must be loaded before start(), because a TLS handshake can begin as
    // soon as the I/O thread runs.
    tls_->use_certificate_chain(boost::asio::buffer(certificate.cert_pem));
    tls_->use_private_key(boost::asio::buffer(certificate.key_pem), boost::asio::ssl::context::pem);
    start();
  }
  // stop() makes run() return without waiting for open connections or hangs, so the join does not
  // depend on clients leaving. The join must come before the members go, since the coroutines use
  // them. What is still suspended is never resumed.
  ~Impl() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // The ports are written by start() before the thread exists and never change afterwards, so they
  // are read without the mutex.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(plain_port_); }
  // Empty without a certificate.
  std::string tls_origin() const { return tls_ ? "https://127.0.0.1:" + std::to_string(tls_port_) : std::string(); }
  // pool_of() takes the pool back out of this path, so the two must change together. For "pool-a"
  // the path is "/v1/pools/pool-a/connect", with the port chosen by `tls`.
  std::string socket_url(const std::string& pool, bool tls = false) const {
    return std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(tls ? tls_port_ : plain_port_) +
           "/v1/pools/" + pool + "/connect";
  }

  // --- scripting (any thread) ---

  // Replies for a path, used once each in order before the endpoint's own answer.
  void script(const std::string& path, FakeReply reply) {
    std::lock_guard lock(mutex_);
    // The key is the path without its query string, as session() looks it up. Any path can be
    // scripted, including a pool's connect path, where the reply takes the place of the websocket
    // upgrade unless it is marked then_serve.
    scripted_[path].push_back(std::move(reply));
  }
  // Credentials the service accepts without issuing them first.
  void accept_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    // A token accepted again after expire_tokens() sits in both sets. It works, because the checks
    // look in tokens_ before they consult expired_tokens_.
    tokens_.insert(token);
  }
  void accept_grant(const std::string& grant) {
    std::lock_guard lock(mutex_);
    // A grant added here belongs to no transfer, so recover() lets it act on any of them. It does
    // not open a socket for a transfer whose plan asks for the transfer's own grant.
    grants_.insert(grant);
  }
  // A ticket for any pool, used once.
  void add_ticket(const std::string& ticket) {
    std::lock_guard lock(mutex_);
    // Both fields of the Ticket stay empty, which admit_socket() reads as "any pool" and "no
    // transfer". Adding a used ticket again makes it valid once more.
    tickets_[ticket] = Ticket{};
  }
  // Token and grant expiry: every issued or accepted one stops working and is
  // refused with its 401 code (kTokenExpired, kGrantExpired); later ones work.
  void expire_tokens() {
    std::lock_guard lock(mutex_);
    // merge() moves over only the entries the target does not hold yet. A token that was expired,
    // accepted again and is now expired a second time stays behind in tokens_, so the clear() is
    // needed to end it.
    expired_tokens_.merge(tokens_);
    tokens_.clear();
  }
  void expire_grants() {
    std::lock_guard lock(mutex_);
    // Same two steps as for tokens. This also covers the grants issued with transfer offers, so
    // recovery with one of them is refused from here on.
    expired_grants_.merge(grants_);
    grants_.clear();
  }
  void answer_pings(bool on) {
    std::lock_guard lock(mutex_);
    // Concerns the text frame kPing, which read_loop() answers with kPong. Websocket control pings
    // are handled by Beast itself while a read is running.
    answer_pings_ = on;
  }
  // Sockets accepted from now on never read: a close frame goes unanswered.
  void silent_sockets(bool on) {
    std::lock_guard lock(mutex_);
    // serve_socket() copies the flag once when a socket opens, so sockets that are already open
    // keep their behaviour.
    silent_ = on;
  }
  // Ends every hang, now and later.
  void release() {
    // hangs_ and released_ belong to the I/O thread, hence the post. The call returns before it
    // has run. Cancelling only queues the waiting coroutines, so none of them erases its list
    // entry while this loop is still walking the list.
    boost::asio::post(io_, [this] {
      released_ = true;
      for (auto* timer : hangs_) timer->cancel();
    });
  }

  // Frames for the most recently accepted pool socket that is still open
  // (of `pool`, when given), in order. False when there is none.
  bool send(std::vector<FakeFrame> frames) { return send_to({}, std::move(frames)); }
  bool send_to(const std::string& pool, std::vector<FakeFrame> frames) {
    // True means the frames were queued, not that they were written. The pool and frames are
    // captured by value because the function may still run after on_io() has given up waiting.
    return on_io([this, pool, frames = std::move(frames)]() mutable {
             auto socket = latest_open(pool);
             if (!socket) return false;
             push(*socket, std::move(frames));
             return true;
           })
        .value_or(false);
  }

  // --- transfers (any thread) ---

  // Offers a transfer on the latest open socket of the source pool; the rest
  // follows by itself. Nothing when that pool has no open socket.
  std::optional<FakeTransfer> offer_transfer(FakeTransferPlan plan = {}) {
    // Choosing the socket, storing the transfer and queueing the offer happen in one function on
    // the I/O thread, so the socket cannot be closed by its own coroutines in between.
    return on_io([this, plan = std::move(plan)]() -> std::optional<FakeTransfer> {
             auto socket = latest_open(plan.source_pool);
             if (!socket) return std::nullopt;
             std::string offer;
             FakeTransfer view;
             {
               // The mutex covers only the shared maps. The push below needs just the I/O thread,
               // so it stays outside this block.
               std::lock_guard lock(mutex_);
               Transfer t;
               t.plan = plan;
               t.id = next_id("tr-");
               t.grant = next_id("grant-");
               // Values missing from the plan are filled in. Going from "pool-a" to "pool-b", the
               // generations are 1 and 2 from the generations_ table, unless the plan names
               // others.
               t.source_generation = plan.source_generation.value_or(generation_of(plan.source_pool));
               t.destination_generation = plan.destination_generation.value_or(generation_of(plan.destination_pool));
               // Both expiry times are wall-clock milliseconds that are only told to the client,
               // 30 and 60 seconds ahead by default. The service itself starts no timer for them,
               // and a plan can give a time in the past.
               t.ready_expires_at_ms = plan.ready_expires_at_ms.value_or(unix_ms() + 30'000);
               t.ticket_expires_at_ms = plan.ticket_expires_at_ms.value_or(unix_ms() + 60'000);
               // The serial ties the transfer to this one connection: a transfer_ready on another
               // socket, even one of the same pool, is ignored by ready_for_transfer().
               t.source_socket = socket->serial;
               t.tls = socket->tls;
               // The grant has to be known before the offer goes out, because a client may use it
               // for recovery straight away, without ever sending transfer_ready.
               grants_.insert(t.grant);
               offer = nlohmann::json{{"type", "transfer_offer"},
                                      {"transfer_id", t.id},
                                      {"source_generation", t.source_generation},
                                      {"destination_pool_id", plan.destination_pool},
                                      {"ready_expires_at_ms", t.ready_expires_at_ms},
                                      {"recovery_grant", t.grant}}
                           .dump();
               // The view is copied before `t` is moved into the map. It shows the Offered state
               // without a ticket; later states have to be fetched with transfer().
               view = view_of(t);
               transfers_[t.id] = std::move(t);
             }
             push(*socket, {FakeFrame::text(std::move(offer))});
             return view;
           })
        .value_or(std::nullopt);
  }
  std::optional<FakeTransfer> transfer(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return std::nullopt;
    // Returns a snapshot that does not follow later changes of the transfer.
    return view_of(it->second);
  }
  bool wait_for_transfer(const std::string& id, FakeTransferState state,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    // The predicate runs under the lock at once and after each notification, so a state reached
    // before the call also counts. An unknown id is not an error: it waits until the transfer
    // appears or the time is up.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, scaled(timeout), [&] {
      auto it = transfers_.find(id);
      return it != transfers_.end() && it->second.state == state;
    });
  }
  // Sends the ticket frame (a withheld one, or again) on the source socket,
  // assigning the transfer first if need be. False when that socket is gone.
  bool send_ticket(const std::string& id) {
    // The socket is looked up before assign(), so a transfer whose source socket is gone keeps its
    // state and gets no ticket.
    return on_io([this, id] {
             std::string frame;
             std::shared_ptr<Socket> socket;
             {
               std::lock_guard lock(mutex_);
               auto it = transfers_.find(id);
               if (it == transfers_.end()) return false;
               socket = open_socket_by_serial(it->second.source_socket);
               if (!socket) return false;
               // Keeps an unused ticket and replaces a used one, so sending again repeats the same
               // ticket until a socket has consumed it. It also turns a retained or ended transfer
               // back into an assigned one.
               assign(it->second);
               frame = assignment_json(it->second, "type", "transfer_ticket").dump();
             }
             // Waiters are woken before the frame is written, so seeing Assigned in
             // wait_for_transfer() does not mean the client already has the ticket.
             changed_.notify_all();
             push(*socket, {FakeFrame::text(std::move(frame))});
             return true;
           })
        .value_or(false);
  }
  // The service keeps the device in its source pool: recovery answers
  // "source_retained"; the cancel frame goes out while the source socket is
  // open (true when it did).
  bool cancel_transfer(const std::string& id) {
    return on_io([this, id] {
             std::string frame;
             std::shared_ptr<Socket> socket;
             {
               std::lock_guard lock(mutex_);
               auto it = transfers_.find(id);
               if (it == transfers_.end()) return false;
               // The state changes even when the source socket is gone and the call returns false.
               // A client that lost its connection then learns the outcome through recovery.
               it->second.state = FakeTransferState::SourceRetained;
               socket = open_socket_by_serial(it->second.source_socket);
               frame = nlohmann::json{{"type", "transfer_cancelled"},
                                      {"transfer_id", id},
                                      {"source_generation", it->second.source_generation}}
                           .dump();
             }
             changed_.notify_all();
             if (!socket) return false;
             push(*socket, {FakeFrame::text(std::move(frame))});
             return true;
           })
        .value_or(false);
  }
  // Sets what recovery answers, without any frame (Assigned issues a ticket).
  void set_transfer_state(const std::string& id, FakeTransferState state) {
    {
      // The inner block releases the mutex before the notification. An unknown id changes nothing
      // and wakes nobody.
      std::lock_guard lock(mutex_);
      auto it = transfers_.find(id);
      if (it == transfers_.end()) return;
      if (state == FakeTransferState::Assigned) {
        // Assigned cannot be set as a bare state, because recovery must then hand out a ticket
        // that admit_socket() will accept.
        assign(it->second);
      } else {
        it->second.state = state;
      }
    }
    changed_.notify_all();
  }

  // --- logs (any thread) ---

  std::vector<LoggedRequest> requests() const {
    // Returns a copy made under the lock, as the I/O thread may append to the log at any moment.
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<RecordedRequest> requests_to(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_) {
      // The comparison ignores the query string; the full target is still in the recorded request.
      // The order is the order of arrival.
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
  // Open sockets of a pool: its members, as the summary counts them.
  std::size_t members(const std::string& pool) const {
    std::lock_guard lock(mutex_);
    auto it = members_.find(pool);
    // A pool that has never had a socket is absent from the map and counts as 0. After its last
    // socket ends the entry stays, with the value 0.
    return it == members_.end() ? 0 : it->second;
  }
  bool wait_for_members(const std::string& pool, std::size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    // Waits for exactly n, unlike the waits on running totals below. A count that passes through n
    // and moves on before this thread wakes is not noticed.
    return changed_.wait_for(lock, scaled(timeout), [&] {
      auto it = members_.find(pool);
      return (it == members_.end() ? 0 : it->second) == n;
    });
  }
  // Counts sockets opened since the start, including those that have closed. A client that
  // connects, drops and reconnects makes this 2 while its pool has one member.
  bool wait_for_sockets(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, scaled(timeout), [&] { return sockets_opened_ >= n; });
  }
  bool wait_for_requests(const std::string& path, std::size_t n = 1,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    // Requests are logged before their reply is written, so this can return while the client still
    // waits, which lets a test act during a hanging reply.
    return changed_.wait_for(lock, scaled(timeout), [&] {
      std::size_t seen = 0;
      for (const auto& r : requests_) seen += r.request.path == path ? 1 : 0;
      return seen >= n;
    });
  }
  // Counts text frames sent by the service as well as everything received from clients. A ping
  // from the client and its answer make 2.
  bool wait_for_frames(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, scaled(timeout), [&] { return frames_.size() >= n; });
  }
  // Sockets whose connection has ended (closed, reset or dropped by the client).
  bool wait_for_socket_ends(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, scaled(timeout), [&] { return sockets_ended_ >= n; });
  }

 private:
  using tcp = boost::asio::ip::tcp;
  template <class T>
  using awaitable = boost::asio::awaitable<T>;
  using Clock = std::chrono::steady_clock;
  using error_code = boost::system::error_code;
  // Plain and TLS connections share one stream type, so the HTTP and
  // websocket code below is compiled once.
  using Stream = presence::adapters::AnyStream;
  using Ws = boost::beast::websocket::stream<Stream>;

  // State of one websocket, shared between its two loops and sockets_. The entry outlives the
  // connection, so `open` decides whether it may still be used. After creation it is touched on
  // the I/O thread only.
  struct Socket {
    // The timer is never meant to expire. It serves as a wake-up signal: write_loop() waits on it
    // and cancel() ends the wait.
    explicit Socket(boost::asio::io_context& io) : signal(io, Clock::time_point::max()) {}
    std::uint64_t serial = 0;
    // Set before the socket enters sockets_ and not changed later, since log entries and lookups
    // by pool rely on it.
    std::string pool;
    bool tls = false;
    // Frames wait here for write_loop(), the only writer of the websocket, because Beast does not
    // allow two writes at the same time.
    std::deque<FakeFrame> outbox;
    boost::asio::steady_timer signal;
    bool open = true;
  };

  // What an assignment ticket is good for. Its entry in tickets_ is the proof that it is unused:
  // admit_socket() erases it when it lets a socket in.
  struct Ticket {
    std::string pool;         // empty: any pool
    std::string transfer_id;  // empty: a join's or a test's ticket
  };

  // One offered move between pools. It starts as Offered, and its ticket stays empty until
  // assign() runs. Entries are never removed, so recovery can still answer for a transfer that has
  // ended.
  struct Transfer {
    FakeTransferPlan plan;
    std::string id;
    std::string grant;
    std::uint64_t source_generation = 0;
    std::uint64_t destination_generation = 0;
    std::uint64_t ready_expires_at_ms = 0;
    std::uint64_t ticket_expires_at_ms = 0;
    std::uint64_t source_socket = 0;  // serial of the socket that carried the offer
    bool tls = false;
    FakeTransferState state = FakeTransferState::Offered;
    // Keeps its text after use. Whether it still works is decided by tickets_, not by this field
    // being filled.
    std::string ticket;
    std::string ephemeral_id;
  };

  // Runs `f` on the I/O thread; nothing when it did not finish in (scaled) 5 s.
  template <class F>
  auto on_io(F f) -> std::optional<decltype(f())> {
    using T = decltype(f());
    // The promise is shared so that it outlives this call: after a timeout the posted function may
    // still run and set it. For the same reason `f` must own what it captures.
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    boost::asio::post(io_, [done, f = std::move(f)]() mutable { done->set_value(f()); });
    // Must not be called from the I/O thread, which would wait for work that only it can run. Nor
    // may the caller hold mutex_ when `f` locks it. A timeout does not withdraw the work, so its
    // effects can still appear later.
    if (result.wait_for(scaled(std::chrono::seconds(5))) != std::future_status::ready) return std::nullopt;
    return result.get();
  }

  // I/O thread only.
  std::shared_ptr<Socket> latest_open(const std::string& pool) const {
    // Walks from newest to oldest. Closed sockets stay in the list, so after a reconnect both are
    // there and only the new one is returned.
    for (auto it = sockets_.rbegin(); it != sockets_.rend(); ++it) {
      if ((*it)->open && (pool.empty() || (*it)->pool == pool)) return *it;
    }
    return nullptr;
  }
  std::shared_ptr<Socket> open_socket_by_serial(std::uint64_t serial) const {
    // Serials start at 1, so the default 0 of a Transfer matches no socket.
    for (const auto& s : sockets_) {
      if (s->serial == serial && s->open) return s;
    }
    return nullptr;
  }
  static void push(Socket& socket, std::vector<FakeFrame> frames) {
    for (auto& f : frames) socket.outbox.push_back(std::move(f));
    // Wakes write_loop() if it is waiting. If it is in the middle of a write the cancel has no
    // effect, but nothing is lost: the loop looks at the outbox again before it waits.
    socket.signal.cancel();
  }

  static std::uint64_t unix_ms() {
    // Uses the system clock because these times go to the client as Unix time. The steady clock,
    // used for the logs, has no relation to it.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }

  // Under the mutex.
  std::uint64_t generation_of(const std::string& pool) const {
    auto it = generations_.find(pool);
    // Pools without an entry in the table have generation 1.
    return it == generations_.end() ? 1 : it->second;
  }
  FakeTransfer view_of(const Transfer& t) const {
    FakeTransfer v{t.id, t.grant, t.source_generation, t.destination_generation, t.state, {}, {}, {}};
    // The ticket is shown from the first assignment on, and also after the transfer has been
    // retained or has ended. Before that the three optional fields stay empty.
    if (t.state == FakeTransferState::Assigned || !t.ticket.empty()) {
      v.assignment_ticket = t.ticket;
      v.ephemeral_id = t.ephemeral_id;
      v.websocket_url = destination_url(t);
    }
    return v;
  }
  // The scheme follows the socket that carried the offer, so a client that connected over TLS is
  // sent to the TLS listener.
  std::string destination_url(const Transfer& t) const { return socket_url(t.plan.destination_pool, t.tls); }
  // The transfer goes to its destination with a ticket that is still usable.
  void assign(Transfer& t) {
    // Needs the mutex, as it changes the transfer and tickets_ together. Calling it again is
    // harmless while the ticket is unused; after use, the next call issues a new ticket and a new
    // ephemeral id.
    t.state = FakeTransferState::Assigned;
    if (!t.ticket.empty() && tickets_.contains(t.ticket)) return;
    t.ticket = next_id("ticket-");
    t.ephemeral_id = next_id("e-");
    tickets_[t.ticket] = Ticket{t.plan.destination_pool, t.id};
  }
  // One body serves two messages that differ in their tag: "type": "transfer_ticket" in a
  // websocket frame, "outcome": "assignment" in a recovery reply. The transfer must have been
  // through assign(), or the ticket would be empty.
  nlohmann::json assignment_json(const Transfer& t, const char* tag_name, const char* tag) const {
    return nlohmann::json{{tag_name, tag},
                          {"transfer_id", t.id},
                          {"protocol_version", 2},
                          {"pool_id", t.plan.destination_pool},
                          {"ephemeral_id", t.ephemeral_id},
                          {"generation", t.destination_generation},
                          {"assignment_ticket", t.ticket},
                          {"ticket_expires_at_ms", t.ticket_expires_at_ms},
                          {"websocket_url", destination_url(t)},
                          {"connection_auth", presence::transfer::wire_name(t.plan.connection_auth)}};
  }

  void start() {
    // Both listeners are open before the thread starts, so the ports are known when the
    // constructor returns and early connections wait in the backlog. The accept loops also give
    // run() work, without which it would return at once.
    plain_port_ = listen(plain_acceptor_, false);
    if (tls_) tls_port_ = listen(tls_acceptor_, true);
    thread_ = std::thread([this] { io_.run(); });
  }

  unsigned short listen(tcp::acceptor& acceptor, bool tls) {
    // Port 0 lets the system pick a free one, so several instances can run side by side. The real
    // number is only known after bind() and is read back at the end.
    tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    // The loop keeps a reference to the acceptor, which works because both acceptors are members
    // and not locals.
    boost::asio::co_spawn(io_, accept_loop(acceptor, tls), boost::asio::detached);
    return acceptor.local_endpoint().port();
  }

  awaitable<void> accept_loop(tcp::acceptor& acceptor, bool tls) {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      // An accept error ends the loop for this listener only.
      if (ec) co_return;
      {
        std::lock_guard lock(mutex_);
        // Counted before the TLS handshake, so a client that rejects the certificate still shows
        // up in connections().
        ++connections_;
      }
      if (tls) {
        // Each connection gets its own coroutine, so a hanging reply does not hold up the next
        // client.
        boost::asio::co_spawn(io_, tls_session(std::move(socket)), boost::asio::detached);
      } else {
        boost::asio::co_spawn(io_, session(Stream::plain(boost::beast::tcp_stream(std::move(socket))), false),
                              boost::asio::detached);
      }
    }
  }

  awaitable<void> tls_session(tcp::socket socket) {
    auto stream = Stream::tls(boost::beast::tcp_stream(std::move(socket)), *tls_);
    error_code ec;
    co_await stream.async_handshake(boost::asio::ssl::stream_base::server,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // A failed handshake drops the connection without a log entry, as no request has been read.
    if (ec) co_return;
    co_await session(std::move(stream), true);
  }

  static std::optional<std::string> pool_of(const std::string& path) {
    const std::string prefix = "/v1/pools/", suffix = "/connect";
    // The length test refuses an empty pool name and paths in which prefix and suffix would
    // overlap. "/v1/pools/pool-a/connect" has 24 characters; less 10 and 8, the 6 of "pool-a"
    // remain.
    if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() <= prefix.size() + suffix.size()) {
      return std::nullopt;
    }
    return path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  }

  // Takes the stream by value and owns it until the end or until serve_socket() takes over. It
  // handles one request per connection, which fits the "Connection: close" that write_reply()
  // sends.
  awaitable<void> session(Stream stream, bool tls) {
    namespace http = boost::beast::http;
    try {
      boost::beast::flat_buffer buffer;
      http::request_parser<http::string_body> parser;
      // A body over 1 MiB makes the read throw, and the connection then ends without a reply or a
      // log entry.
      parser.body_limit(1 << 20);
      co_await http::async_read(stream, buffer, parser, boost::asio::use_awaitable);
      auto message = parser.release();
      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      // Without a '?' find() returns npos and substr() keeps the whole target. "/v1/join?a=1"
      // becomes "/v1/join".
      request.path = request.target.substr(0, request.target.find('?'));
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = message.body();
      std::optional<FakeReply> reply;
      {
        std::lock_guard lock(mutex_);
        // Logging and taking the scripted reply share one lock, so concurrent calls to script()
        // cannot come between them.
        requests_.push_back({Clock::now(), tls, request});
        auto it = scripted_.find(request.path);
        if (it != scripted_.end() && !it->second.empty()) {
          reply = std::move(it->second.front());
          // Removed when taken, even if the client disconnects before the reply is sent.
          it->second.pop_front();
        }
      }
      changed_.notify_all();
      // Such a reply adds only its delay and hang. It is then dropped, so the request goes on to
      // the endpoint or the upgrade, judged by the state at that later time, for example after
      // tokens have expired during the hang.
      if (reply && reply->then_serve) {
        co_await pause(*reply);
        reply.reset();
      }
      auto pool = pool_of(request.path);
      if (!reply && pool && boost::beast::websocket::is_upgrade(message)) {
        // Admission comes before the websocket handshake, so a refusal goes out as a plain HTTP
        // error. A plain request to a connect path skips this and ends in answer() as 404.
        reply = admit_socket(request, *pool);
        if (!reply) {
          co_await serve_socket(std::move(stream), std::move(message), *pool, tls);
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
    // Once release() has run, later hangs end immediately, so a test need not care which comes
    // first.
    if (released_) co_return;
    boost::asio::steady_timer timer(io_, std::chrono::hours(24));
    // The list holds a pointer to this local timer, which lives in the suspended coroutine. A
    // std::list keeps `it` valid while other hangs come and go, and the entry must be erased
    // before the timer goes out of scope.
    auto it = hangs_.insert(hangs_.end(), &timer);
    error_code ec;
    // The cancel from release() arrives as an error in `ec`. It is not thrown, so the caller
    // carries on and the held reply is then sent.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    hangs_.erase(it);
  }

  static void reset(Stream& stream) {
    auto& socket = stream.tcp().socket();
    error_code ec;
    // Linger with a zero timeout makes close() abort the connection with a TCP reset in place of
    // an orderly end. The client sees a connection error, not an end of stream.
    socket.set_option(tcp::socket::linger(true, 0), ec);
    socket.close(ec);
  }

  // A served reply's delay, then its hang.
  awaitable<void> pause(const FakeReply& reply) {
    // The timer is created only for a positive delay; zero goes straight on.
    if (reply.delay.count() > 0) {
      boost::asio::steady_timer timer(io_, reply.delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (reply.hang) co_await hang();
  }

  awaitable<void> write_reply(Stream& stream, const FakeReply& reply) {
    namespace http = boost::beast::http;
    // The order is fixed: delay first, then reset, then hang. A reply with both reset and hang
    // therefore resets at once after its delay.
    if (reply.delay.count() > 0) {
      boost::asio::steady_timer timer(io_, reply.delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (reply.reset) {
      reset(stream);
      co_return;
    }
    if (reply.hang) co_await hang();
    // The head is written by hand, so the scripted status and headers go out as given.
    // Content-Length and Connection are added after the scripted ones.
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (reply.reset_mid_reply) {
      // Content-Length already promises the whole body. With 10 bytes, 5 are sent and then the
      // connection is reset, so the client can tell that the reply is incomplete.
      head += reply.body.substr(0, reply.body.size() / 2);
      co_await boost::asio::async_write(stream, boost::asio::buffer(head), boost::asio::use_awaitable);
      reset(stream);
      co_return;
    }
    head += reply.body;
    co_await boost::asio::async_write(stream, boost::asio::buffer(head), boost::asio::use_awaitable);
    auto& socket = stream.tcp().socket();
    error_code ec;
    // Ends only the sending side. Closing at once with unread input could cause a TCP reset and
    // cost the client the end of the reply.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // Let the client read to the end before the socket goes.
    char sink[256];
    for (;;) {
      // Reads from the TCP socket beneath any TLS layer, since the bytes are thrown away. The loop
      // ends with the error or end of stream that comes when the client closes.
      co_await socket.async_read_some(boost::asio::buffer(sink),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
    }
  }

  // Builds a body such as {"error":{"code":"bad_request"}}. "retryable" appears only when a value
  // is passed, so "not stated" and false stay distinct for the client.
  static FakeReply error_reply(unsigned status, const std::string& code, std::optional<bool> retryable = std::nullopt) {
    nlohmann::json error{{"code", code}};
    if (retryable) error["retryable"] = *retryable;
    return FakeReply::json(status, nlohmann::json{{"error", error}}.dump());
  }

  // The presence token of an `Authorization: Bearer` header.
  static std::optional<std::string> bearer_of(const RecordedRequest& request) {
    auto auth = request.header("Authorization");
    if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
    // 7 is the length of "Bearer " with its space. The prefix is compared with case, and another
    // scheme counts as no token.
    return auth->substr(7);
  }

  std::string next_id(const std::string& prefix) {
    unsigned char bytes[8];
    // 8 random bytes give 16 hex digits after the prefix, so ids are not predictable and a test
    // must take them from replies or views. The byte 0xa7 becomes "a7": high half first, then the
    // low half.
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
    // The false turns off exceptions, so malformed JSON comes back as a discarded value. Endpoints
    // then treat bad JSON, an array and a missing body alike.
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    return body;
  }

  static std::optional<std::string> text_of(const nlohmann::json& body, const char* name) {
    auto it = body.find(name);
    // A field of another type counts as missing, so get() cannot throw on a number or null.
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }

  // The endpoint's own answer.
  FakeReply answer(const RecordedRequest& request, bool tls) {
    // Held for the whole answer, so each check and the change that follows it are one step.
    // Functions called from here, such as recover(), must not lock again, because std::mutex is
    // not recursive.
    std::lock_guard lock(mutex_);
    auto body = object_body(request);
    const std::string& path = request.path;
    if (path == "/activate") {
      auto key = body ? text_of(*body, "public_key") : std::nullopt;
      if (!key) return error_reply(400, "bad_request");
      std::string id = next_id("cred-");
      // The key is stored as sent. Whether it decodes is found out only when a signature is
      // checked, so a bad key shows up later as "signature_invalid".
      keys_[id] = *key;
      return FakeReply::json(201, nlohmann::json{{"credential_id", id}}.dump());
    }
    if (path == "/presence-token/challenge") {
      auto id = body ? text_of(*body, "credential_id") : std::nullopt;
      if (!id || !keys_.contains(*id)) return error_reply(401, "credential_invalid");
      std::string challenge = next_id("ch-");
      // Binds the challenge to its credential, so another credential cannot redeem it.
      challenges_[challenge] = *id;
      return FakeReply::json(200, nlohmann::json{{"challenge", challenge}}.dump());
    }
    if (path == "/presence-token") {
      auto id = body ? text_of(*body, "credential_id") : std::nullopt;
      auto challenge = body ? text_of(*body, "challenge") : std::nullopt;
      auto signature = body ? text_of(*body, "signature") : std::nullopt;
      if (!id || !challenge || !signature || !keys_.contains(*id)) return error_reply(401, "credential_invalid");
      // Tested before the lookup, because a used challenge is no longer in challenges_ and would
      // otherwise be reported as invalid instead of used.
      if (used_challenges_.contains(*challenge)) return error_reply(409, "challenge_used");
      auto issued = challenges_.find(*challenge);
      if (issued == challenges_.end() || issued->second != *id) return error_reply(400, "challenge_invalid");
      // The challenge is spent before the signature is checked. A wrong signature costs it too:
      // the first try gives 401, and a second with the right signature gives 409.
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
      auto token = bearer_of(request);
      // Only a token that is not valid is looked up among the expired ones, so the client can tell
      // one to renew from one that was never known.
      if (!token || !tokens_.contains(*token)) {
        return error_reply(401, token && expired_tokens_.contains(*token) ? kTokenExpired : "unauthorized");
      }
      if (!body || !text_of(*body, "planned_duration_bucket") || !body->contains("protocol_version")) {
        return error_reply(400, "bad_request");
      }
      std::string ticket = next_id("ticket-");
      // The ticket is bound to the join pool and carries no transfer id, so either kind of valid
      // credential can open the socket with it.
      tickets_[ticket] = Ticket{kJoinPool, {}};
      nlohmann::json reply = {{"assignment_ticket", ticket},
                              {"ephemeral_id", next_id("e-")},
                              {"generation", generation_of(kJoinPool)},
                              {"grace_sec", 5},
                              {"heartbeat_interval_sec", 1},
                              {"ping", kPing},
                              {"pool_id", kJoinPool},
                              {"pong", kPong},
                              {"pong_timeout_sec", 2},
                              {"protocol_version", 2},
                              {"ttl_sec", 60},
                              {"websocket_url", socket_url(kJoinPool, tls)}};
      return FakeReply::json(200, reply.dump());
    }
    if (path == "/v2/transfers/recover") {
      if (request.method != "POST") return error_reply(405, "method_not_allowed");
      return recover(request, body);
    }
    if (path == "/v1/presence/summary") {
      if (request.method != "GET") return error_reply(405, "method_not_allowed");
      bool present = false;
      // Entries with 0 remain for pools that have emptied, so the counts are tested and not just
      // the presence of an entry. No credential is asked for.
      for (const auto& [pool, n] : members_) present = present || n > 0;
      return FakeReply::json(200, nlohmann::json{{"someone_present", present}}.dump());
    }
    return error_reply(404, "not_found");
  }

  // Under the mutex. Credential first, then the transfer it is good for; a
  // credential the device can renew is refused as retryable.
  FakeReply recover(const RecordedRequest& request, const std::optional<nlohmann::json>& body) {
    auto grant = request.header("X-Transfer-Grant");
    auto token = bearer_of(request);
    if (!grant && !token) return error_reply(401, "transfer_credential_required", true);
    // A grant takes precedence when both credentials are sent, so an expired grant is refused even
    // next to a valid token. Unknown grants pass this point and are refused below, after the body
    // and transfer checks.
    if (grant && !grants_.contains(*grant) && expired_grants_.contains(*grant)) {
      return error_reply(401, kGrantExpired, true);
    }
    if (!grant && !tokens_.contains(*token) && expired_tokens_.contains(*token)) {
      return error_reply(401, "transfer_credential_required", true);
    }
    auto id = body ? text_of(*body, "transfer_id") : std::nullopt;
    auto operation = body ? text_of(*body, "operation_id") : std::nullopt;
    auto action = body ? text_of(*body, "action") : std::nullopt;
    auto parsed_action = action ? base::parse_enum<presence::transfer::RecoverAction>(*action) : std::nullopt;
    // The operation id must be present as text but is not used further. An action that
    // parse_enum() does not know is a bad request as well.
    if (!id || !operation || !parsed_action) return error_reply(400, "bad_request");
    auto it = transfers_.find(*id);
    if (it == transfers_.end()) return error_reply(404, "transfer_not_found");
    Transfer& t = it->second;
    // A transfer's own grant works for that transfer alone, while a grant from accept_grant() and
    // any valid token work for all. With transfers A and B, the grant of B is refused for A.
    bool allowed = grant ? grants_.contains(*grant) && (*grant == t.grant || !is_transfer_grant(*grant))
                         : tokens_.contains(*token);
    if (!allowed) return error_reply(401, "unauthorized", false);
    // Applied before the switch, so leaving answers "ended" whatever the state was, and repeating
    // it gives the same answer.
    if (*parsed_action == presence::transfer::RecoverAction::Leave) t.state = FakeTransferState::Ended;
    changed_.notify_all();
    switch (t.state) {
      case FakeTransferState::Offered:
        return FakeReply::json(
            200,
            nlohmann::json{{"outcome", "pending"}, {"transfer_id", t.id}, {"retry_after_ms", t.plan.retry_after_ms}}
                .dump());
      case FakeTransferState::Assigned:
        // Updates the ticket before it is put in the reply. A client that already used its ticket
        // and lost the socket can thus connect again after recovery.
        assign(t);  // a fresh ticket when the last one was used
        return FakeReply::json(200, assignment_json(t, "outcome", "assignment").dump());
      case FakeTransferState::SourceRetained:
        return FakeReply::json(200, nlohmann::json{{"outcome", "source_retained"},
                                                   {"transfer_id", t.id},
                                                   {"source_generation", t.source_generation}}
                                        .dump());
      case FakeTransferState::Ended:
        break;
    }
    return FakeReply::json(200, nlohmann::json{{"outcome", "ended"}, {"transfer_id", t.id}}.dump());
  }

  bool is_transfer_grant(const std::string& grant) const {
    // A linear search, as transfers_ is keyed by transfer id and not by grant.
    for (const auto& [id, t] : transfers_) {
      if (t.grant == grant) return true;
    }
    return false;
  }

  static bool verify(const std::string& key_b64, const std::string& message, const std::string& signature_b64) {
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    unsigned char signature[crypto_sign_BYTES];
    std::size_t key_len = 0, sig_len = 0;
    // With no end pointer given, decoding fails on trailing characters, and input that exceeds the
    // buffer fails too. Shorter input decodes without error, so the length is compared as well:
    // the check below would otherwise read unset bytes.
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

  // Nothing when the socket may open; else the refusal. A transfer's ticket
  // also asks for the credential its assignment names.
  std::optional<FakeReply> admit_socket(const RecordedRequest& request, const std::string& pool) {
    // Lookup and removal of the ticket happen under one lock, so a ticket can admit only one
    // socket.
    std::lock_guard lock(mutex_);
    auto token = bearer_of(request);
    auto grant = request.header("X-Transfer-Grant");
    bool token_ok = token && tokens_.contains(*token);
    bool grant_ok = grant && grants_.contains(*grant);
    // One valid credential is enough here. If both are expired, the token's code is the one
    // reported.
    if (!token_ok && !grant_ok) {
      if (token && expired_tokens_.contains(*token)) return error_reply(401, kTokenExpired);
      if (grant && expired_grants_.contains(*grant)) return error_reply(401, kGrantExpired);
      return error_reply(401, "unauthorized");
    }
    auto header = request.header("X-Assignment-Ticket");
    // A missing header gives the same end iterator as an unknown ticket, so both are refused
    // alike, as is a ticket for another pool.
    auto ticket = header ? tickets_.find(*header) : tickets_.end();
    if (ticket == tickets_.end() || (!ticket->second.pool.empty() && ticket->second.pool != pool)) {
      return error_reply(403, "ticket_invalid");
    }
    // Tickets from join or from a test have an empty transfer id. That matches no transfer, since
    // ids begin with "tr-", so the block is skipped for them.
    if (auto t = transfers_.find(ticket->second.transfer_id); t != transfers_.end()) {
      bool by_grant = t->second.plan.connection_auth == presence::transfer::ConnectionAuth::TransferGrant;
      // Where the plan asks for the grant, it must be this transfer's own; a valid token does not
      // replace it. Otherwise a token is required and a grant alone is not enough.
      if (by_grant ? !(grant_ok && *grant == t->second.grant) : !token_ok) return error_reply(401, "unauthorized");
    }
    // Done last, so a refused attempt leaves the ticket usable. It is spent even if the websocket
    // handshake then fails.
    tickets_.erase(ticket);
    return std::nullopt;
  }

  awaitable<void> serve_socket(Stream stream, boost::beast::http::request<boost::beast::http::string_body> message,
                               std::string pool, bool tls) {
    using namespace boost::asio::experimental::awaitable_operators;
    Ws ws(std::move(stream));
    // Throws when the handshake fails, which session() catches. Nothing has been counted by then,
    // so the totals stay balanced.
    co_await ws.async_accept(message, boost::asio::use_awaitable);
    auto socket = std::make_shared<Socket>(io_);
    socket->serial = ++serials_;
    socket->pool = pool;
    socket->tls = tls;
    // From here on posted functions can find the socket. It is listed before waiters are woken, so
    // after wait_for_members() a send() will reach it.
    sockets_.push_back(socket);
    bool silent = false;
    {
      std::lock_guard lock(mutex_);
      ++sockets_opened_;
      ++members_[pool];
      silent = silent_;
    }
    changed_.notify_all();
    if (silent) {
      // Without a reader nothing notices that the client has left. The socket ends only by a
      // scripted close or reset, or when a write fails.
      co_await write_loop(ws, socket);
    } else {
      // Completes when both loops have returned. They end each other: read_loop() clears `open`
      // and wakes the writer, while a close or reset by the writer makes the pending read fail.
      co_await (read_loop(ws, socket) && write_loop(ws, socket));
    }
    socket->open = false;
    {
      std::lock_guard lock(mutex_);
      // Both loops take I/O errors as values, so a dropped connection gets here as well and the
      // member count goes down again.
      ++sockets_ended_;
      --members_[pool];
    }
    changed_.notify_all();
  }

  // Locks by itself, so it must be called without the mutex held. Frames from both directions
  // share one list.
  void log_frame(const Socket& socket, bool from_client, std::string text) {
    {
      std::lock_guard lock(mutex_);
      frames_.push_back({Clock::now(), socket.pool, from_client, std::move(text)});
    }
    changed_.notify_all();
  }

  awaitable<void> read_loop(Ws& ws, std::shared_ptr<Socket> socket) {
    for (;;) {
      // A new buffer for each message, so one message's bytes are not put in front of the next.
      boost::beast::flat_buffer buffer;
      error_code ec;
      co_await ws.async_read(buffer, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      // An orderly close arrives here as an error too, after Beast has answered the close frame.
      if (ec) break;
      std::string text = boost::beast::buffers_to_string(buffer.data());
      bool pong = false;
      {
        std::lock_guard lock(mutex_);
        // Decided in a block of its own, because log_frame() takes the same mutex. The ping is
        // logged before the pong is queued, so the log shows them in that order.
        pong = answer_pings_ && text == kPing;
      }
      log_frame(*socket, true, text);
      if (pong) push(*socket, {FakeFrame::text(kPong)});
      if (auto ticket = ready_for_transfer(*socket, text)) push(*socket, {FakeFrame::text(std::move(*ticket))});
    }
    // Cleared before the wake-up, so that write_loop() sees it and returns. Frames still in the
    // outbox are not sent.
    socket->open = false;
    socket->signal.cancel();
  }

  // A transfer_ready for a transfer offered on this socket assigns it; the
  // ticket frame to send, unless the plan withholds it.
  std::optional<std::string> ready_for_transfer(const Socket& socket, const std::string& text) {
    auto message = nlohmann::json::parse(text, nullptr, false);
    // The default is a null JSON value, so a missing "type" or one that is not text compares as
    // unequal and does not throw. Text that is not JSON fails the object test.
    if (!message.is_object() || message.value("type", nlohmann::json()) != "transfer_ready") return std::nullopt;
    auto id = text_of(message, "transfer_id");
    std::optional<std::string> frame;
    {
      std::lock_guard lock(mutex_);
      auto it = id ? transfers_.find(*id) : transfers_.end();
      // Only the first transfer_ready counts. After it the transfer is no longer Offered, so a
      // repeat brings no second ticket frame.
      if (it == transfers_.end() || it->second.source_socket != socket.serial ||
          it->second.state != FakeTransferState::Offered) {
        return std::nullopt;
      }
      assign(it->second);
      // A withheld ticket still exists and the transfer is Assigned. The client can get it through
      // recovery, or a test can release it with send_ticket().
      if (!it->second.plan.withhold_ticket) frame = assignment_json(it->second, "type", "transfer_ticket").dump();
    }
    changed_.notify_all();
    return frame;
  }

  awaitable<void> write_loop(Ws& ws, std::shared_ptr<Socket> socket) {
    while (socket->open) {
      while (socket->open && !socket->outbox.empty()) {
        // Moved into a local variable because the write uses its payload until it completes, while
        // push() may change the deque in the meantime.
        FakeFrame frame = std::move(socket->outbox.front());
        socket->outbox.pop_front();
        error_code ec;
        // The token refers to `ec`, so both are made anew for each frame and an old error cannot
        // carry over.
        auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
        switch (frame.kind) {
          case FakeFrame::Kind::Text:
            ws.text(true);
            co_await ws.async_write(boost::asio::buffer(frame.payload), token);
            // Of the frames sent here only text is logged; binary, ping, close and reset leave no
            // entry.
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
            // Without a code the close frame goes out empty, and any reason text in the frame is
            // then ignored.
            if (frame.code) {
              reason.code = *frame.code;
              reason.reason = frame.reason;
            }
            co_await ws.async_close(reason, token);
            socket->open = false;
            break;
          }
          case FakeFrame::Kind::Reset:
            // Drops the TCP connection with no websocket close frame, as a crash or network
            // failure would look to the client.
            reset(ws.next_layer());
            socket->open = false;
            break;
        }
        if (ec) socket->open = false;
      }
      if (!socket->open) break;
      // There is no suspension between finding the outbox empty and this wait, and everything runs
      // on one thread, so a push() cannot slip in unnoticed.
      socket->signal.expires_at(Clock::time_point::max());
      error_code ec;
      co_await socket->signal.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

  // Declared first so that it is destroyed last: the acceptors and the sockets' timers below refer
  // to it.
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  tcp::acceptor plain_acceptor_{io_};
  tcp::acceptor tls_acceptor_{io_};
  unsigned short plain_port_ = 0;
  unsigned short tls_port_ = 0;
  std::thread thread_;
  bool released_ = false;                         // io thread only
  // Pointers to timers owned by the suspended hang() coroutines, each of which removes its own
  // entry.
  std::list<boost::asio::steady_timer*> hangs_;   // io thread only
  // Grows with each accepted socket and is never trimmed. Its order is the order of opening, on
  // which latest_open() relies.
  std::vector<std::shared_ptr<Socket>> sockets_;  // io thread only
  mutable std::mutex mutex_;
  // One condition for all waits, each with its own predicate, hence notify_all() throughout. Code
  // that changes something a wait looks at must notify, or the wait may sleep until its timeout.
  mutable std::condition_variable changed_;
  std::map<std::string, std::deque<FakeReply>> scripted_;
  std::map<std::string, std::string> keys_;        // credential id -> public key (base64)
  std::map<std::string, std::string> challenges_;  // challenge -> credential id, single use
  std::set<std::string> used_challenges_;
  std::set<std::string> tokens_;
  std::set<std::string> expired_tokens_;
  std::set<std::string> grants_;
  // Kept only to choose the error code. Membership here does not refuse a grant that is also in
  // grants_.
  std::set<std::string> expired_grants_;
  std::map<std::string, Ticket> tickets_;  // single use
  std::map<std::string, Transfer> transfers_;
  std::map<std::string, std::uint64_t> generations_{{"pool-a", 1}, {"pool-b", 2}};
  std::map<std::string, std::size_t> members_;  // open sockets per pool
  std::uint64_t serials_ = 0;                   // io thread only
  bool answer_pings_ = true;
  bool silent_ = false;
  std::vector<LoggedRequest> requests_;
  std::vector<LoggedFrame> frames_;
  std::size_t connections_ = 0;
  std::size_t sockets_opened_ = 0;
  std::size_t sockets_ended_ = 0;
};

FakePresence::FakePresence() : impl_(std::make_unique<Impl>()) {}
FakePresence::FakePresence(const PemPair& certificate) : impl_(std::make_unique<Impl>(certificate)) {}
// Defaulted here and not in the class, because unique_ptr needs the complete Impl to delete it.
FakePresence::~FakePresence() = default;

// From here on the public methods only forward. Impl does its own locking and posting, so nothing
// needs to be added at this level.
std::string FakePresence::origin() const { return impl_->origin(); }
std::string FakePresence::tls_origin() const { return impl_->tls_origin(); }
std::string FakePresence::socket_url(const std::string& pool, bool tls) const { return impl_->socket_url(pool, tls); }

void FakePresence::script(const std::string& path, FakeReply reply) { impl_->script(path, std::move(reply)); }
void FakePresence::accept_token(const std::string& token) { impl_->accept_token(token); }
void FakePresence::accept_grant(const std::string& grant) { impl_->accept_grant(grant); }
void FakePresence::add_ticket(const std::string& ticket) { impl_->add_ticket(ticket); }
void FakePresence::expire_tokens() { impl_->expire_tokens(); }
void FakePresence::expire_grants() { impl_->expire_grants(); }
void FakePresence::answer_pings(bool on) { impl_->answer_pings(on); }
void FakePresence::silent_sockets(bool on) { impl_->silent_sockets(on); }
void FakePresence::release() { impl_->release(); }
bool FakePresence::send(std::vector<FakeFrame> frames) { return impl_->send(std::move(frames)); }
bool FakePresence::send_to(const std::string& pool, std::vector<FakeFrame> frames) {
  return impl_->send_to(pool, std::move(frames));
}

std::optional<FakeTransfer> FakePresence::offer_transfer(FakeTransferPlan plan) {
  // The plan is moved along, so the caller's copy is the only one made here.
  return impl_->offer_transfer(std::move(plan));
}
std::optional<FakeTransfer> FakePresence::transfer(const std::string& id) const { return impl_->transfer(id); }
bool FakePresence::wait_for_transfer(const std::string& id, FakeTransferState state,
                                     std::chrono::milliseconds timeout) const {
  return impl_->wait_for_transfer(id, state, timeout);
}
bool FakePresence::send_ticket(const std::string& id) { return impl_->send_ticket(id); }
bool FakePresence::cancel_transfer(const std::string& id) { return impl_->cancel_transfer(id); }
void FakePresence::set_transfer_state(const std::string& id, FakeTransferState state) {
  impl_->set_transfer_state(id, state);
}

std::vector<LoggedRequest> FakePresence::requests() const { return impl_->requests(); }
std::vector<RecordedRequest> FakePresence::requests_to(const std::string& path) const {
  return impl_->requests_to(path);
}
std::vector<LoggedFrame> FakePresence::frames() const { return impl_->frames(); }
std::size_t FakePresence::connections() const { return impl_->connections(); }
std::size_t FakePresence::sockets_opened() const { return impl_->sockets_opened(); }
std::size_t FakePresence::members(const std::string& pool) const { return impl_->members(pool); }
bool FakePresence::wait_for_members(const std::string& pool, std::size_t n, std::chrono::milliseconds timeout) const {
  // The timeout is passed on unscaled; Impl applies scaled() once, and doing it here as well would
  // stretch the wait twice.
  return impl_->wait_for_members(pool, n, timeout);
}
bool FakePresence::wait_for_sockets(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait_for_sockets(n, timeout);
}
bool FakePresence::wait_for_requests(const std::string& path, std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait_for_requests(path, n, timeout);
}
bool FakePresence::wait_for_frames(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait_for_frames(n, timeout);
}
bool FakePresence::wait_for_socket_ends(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait_for_socket_ends(n, timeout);
}

}  // namespace testing_support
