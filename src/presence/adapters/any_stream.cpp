/*
 * Implements the type-erased stream once as a template over the real Beast stream, and the two
 * factories choose plain TCP or TLS. Each virtual call forwards to the matching Beast or Asio
 * operation with the handler bound to the stream's executor. Where the two kinds differ, the
 * choice is made at compile time.
 */
#include "presence/adapters/any_stream.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <type_traits>

namespace presence::adapters {
namespace {

template <class Stream>
class Concrete final : public AnyStream::Impl {
 public:
  template <class... Args>
  explicit Concrete(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  AnyStream::executor_type executor() override { return stream_.get_executor(); }
  // For TLS this reaches through the encryption layer to the TCP stream below; for plain TCP it is
  // the stream itself.
  boost::beast::tcp_stream& tcp() override { return boost::beast::get_lowest_layer(stream_); }
  AnyStream::Tls* tls() override {
    if constexpr (std::is_same_v<Stream, AnyStream::Tls>) {
      return &stream_;
    } else {
      return nullptr;
    }
  }
  void read_some(AnyStream::Buffers<boost::asio::mutable_buffer> buffers, AnyStream::IoHandler handler) override {
    stream_.async_read_some(buffers, bound(std::move(handler)));
  }
  void write_some(AnyStream::Buffers<boost::asio::const_buffer> buffers, AnyStream::IoHandler handler) override {
    stream_.async_write_some(buffers, bound(std::move(handler)));
  }
  void handshake(boost::asio::ssl::stream_base::handshake_type type, AnyStream::Handler handler) override {
    // Has to be if constexpr: tcp_stream has no async_handshake, so the first branch would not
    // compile for it.
    if constexpr (std::is_same_v<Stream, AnyStream::Tls>) {
      stream_.async_handshake(type, bound(std::move(handler)));
    } else {
      // Posted, not called directly, so the handler never runs inside the call that started the
      // operation. append supplies the error code, since post itself passes no arguments.
      boost::asio::post(stream_.get_executor(),
                        boost::asio::append(bound(std::move(handler)),
                                            boost::system::error_code(boost::asio::error::operation_not_supported)));
    }
  }
  void teardown(boost::beast::role_type role, AnyStream::Handler handler) override {
    using boost::beast::websocket::async_teardown;
    // Unqualified, so that overload resolution can pick the teardown for the actual stream type.
    async_teardown(role, stream_, bound(std::move(handler)));
  }

 private:
  // Completions run on the stream's executor, the one the operations above
  // run on anyway: this Boost's any_completion_executor cannot be posted to
  // with blocking.never, as Beast's operations do.
  template <class Handler>
  auto bound(Handler handler) {
    return boost::asio::bind_executor(stream_.get_executor(), std::move(handler));
  }

  Stream stream_;
};

}  // namespace

AnyStream AnyStream::plain(boost::beast::tcp_stream tcp) {
  // The stream lives on the heap, so moving the AnyStream leaves its address unchanged for
  // operations already pending.
  return AnyStream(std::make_unique<Concrete<boost::beast::tcp_stream>>(std::move(tcp)));
}

AnyStream AnyStream::tls(boost::beast::tcp_stream tcp, boost::asio::ssl::context& context) {
  return AnyStream(std::make_unique<Concrete<Tls>>(std::move(tcp), context));
}

}  // namespace presence::adapters
