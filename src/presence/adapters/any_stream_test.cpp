/*
 * Sends a long buffer sequence from a client to a server over loopback, once plain and once
 * through TLS, and compares the bytes. Both ends are coroutines on one io_context that a single
 * run_for call drives, so they take turns on the test's thread and need no locks. The server ends
 * after its read, and the resulting close is what lets the client end.
 */
#include "presence/adapters/any_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "support/test_ca.hpp"
#include "support/time_scale.hpp"

namespace presence::adapters {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The parameter is true for TLS and false for plain TCP.
class AnyStreamTest : public ::testing::TestWithParam<bool> {};

// A sequence longer than one write_some takes, with empty buffers among the
// full ones: every byte arrives once, in order, over either kind of stream.
TEST_P(AnyStreamTest, AWriteOfManyBuffersArrivesWholeAndInOrder) {
  const bool tls = GetParam();
  asio::io_context io;
  // Port 0 lets the system choose a free port, which the client reads back from local_endpoint.
  // The acceptor listens from here on, so the client may connect before the accept has started.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  testing_support::TestCa ca;
  auto certificate = ca.issue();
  asio::ssl::context server_tls(asio::ssl::context::tls_server);
  server_tls.use_certificate_chain(asio::buffer(certificate.cert_pem));
  server_tls.use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);
  asio::ssl::context client_tls(asio::ssl::context::tls_client);
  // The client trusts just the test CA and verifies the peer, so the handshake fails unless the
  // server's certificate was issued by it.
  client_tls.add_certificate_authority(asio::buffer(ca.cert_pem()));
  client_tls.set_verify_mode(asio::ssl::verify_peer);

  std::vector<std::string> pieces;
  // Indexes 0, 3, up to 39 give 14 empty pieces; the other 26 hold 1000 + i bytes each, 26507 in
  // all. One write_some takes at most 16 filled buffers, here up to index 23, so at least two are
  // needed. Differing lengths and letters make a lost or swapped piece show.
  for (int i = 0; i < 40; ++i) pieces.push_back(i % 3 == 0 ? std::string() : std::string(1000 + i, char('a' + i % 26)));
  std::vector<asio::const_buffer> buffers;
  std::string sent;
  for (const auto& p : pieces) {
    // The buffer only points into the string, so pieces must not change until the write is done.
    buffers.push_back(asio::buffer(p));
    sent += p;
  }
  // Sized in advance because async_read completes when its buffer is full.
  std::string received(sent.size(), '\0');
  std::vector<std::string> failures;
  // Receives what escaped from a coroutine, or null after a normal end, and keeps the text for the
  // check at the end.
  auto note = [&](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      failures.push_back(e.what());
    }
  };

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        boost::beast::tcp_stream tcp_stream(std::move(socket));
        auto server = tls ? AnyStream::tls(std::move(tcp_stream), server_tls) : AnyStream::plain(std::move(tcp_stream));
        if (tls) co_await server.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await asio::async_read(server, asio::buffer(received), asio::use_awaitable);
      },
      note);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        boost::beast::tcp_stream tcp_stream(io);
        co_await tcp_stream.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        auto client = tls ? AnyStream::tls(std::move(tcp_stream), client_tls) : AnyStream::plain(std::move(tcp_stream));
        if (tls) co_await client.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        auto written = co_await asio::async_write(client, buffers, asio::use_awaitable);
        EXPECT_EQ(written, sent.size());
        // Open until the server has read all and closed: closing with unread
        // bytes (TLS session tickets) would reset the connection under it.
        char sink[256];
        boost::system::error_code ended;
        for (;;) {
          // The server's close is the expected end, so the error is stored in ended instead of
          // being thrown and noted as a failure.
          co_await client.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ended));
          if (ended) break;
        }
      },
      note);
  // Returns early once both coroutines are done; the limit keeps a stalled transfer from hanging
  // the test.
  io.run_for(testing_support::scaled(10s));

  EXPECT_TRUE(failures.empty()) << (failures.empty() ? "" : failures.front());
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, AnyStreamTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace presence::adapters
