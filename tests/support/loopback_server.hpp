#pragma once
// An HTTP(S) server on 127.0.0.1 (port 0) in the test's own process, on a
// thread of its own, standing in for a remote service. Each path answers a
// scripted reply (or a handler computes one from the request), with faults on
// demand: delay, stall until released, reset, false length, endless or
// dripping body, raw bytes. Every request is recorded. One request per
// connection ("Connection: close"). Compiled once (loopback_server.cpp): Asio
// and Beast stay out of the tests that use it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_ca.hpp"

namespace testing_support {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // as sent, query included
  std::string path;                                          // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // The first header of that name (letter case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  enum class Stall { None, BeforeResponse, AfterHeaders };

  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  // Announce this length instead of the body's.
  std::optional<std::size_t> content_length;
  // Faults.
  std::chrono::milliseconds delay{0};  // before anything is written
  Stall stall = Stall::None;           // hold until release() (or the server stops)
  bool reset = false;                  // abort the connection (RST) instead of answering
  std::optional<std::string> raw;      // these bytes verbatim instead of a response
  bool endless = false;                // after the body, chunks until the client leaves (implies chunked)
  std::chrono::milliseconds drip{0};   // the body one byte per interval

  static Reply with_status(unsigned status, std::string body = {}) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
};

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Plain HTTP.
  LoopbackServer();
  // HTTPS with this certificate (from TestCa::issue).
  explicit LoopbackServer(const PemPair& certificate);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  unsigned short port() const;
  std::string origin() const;
  std::string url(const std::string& path) const { return origin() + path; }

  // Unscripted paths answer 404.
  void on(const std::string& path, Reply reply);
  void on(const std::string& path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t hits() const;
  bool wait_for_hits(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Ends every stall, now and later.
  void release();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
