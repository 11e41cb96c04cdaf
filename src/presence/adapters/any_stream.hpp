#pragma once
// A TCP stream, plain or TLS, behind one type. Beast's websocket and HTTP
// operations above it are then compiled once instead of once per stream type,
// and the TLS operations once instead of once per handler above them: both
// multiplied the generated code several times over. The cost is a virtual
// call and a type-erased handler per read or write.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

namespace boost::asio::ssl {
class context;
}
namespace boost::beast {
template <class NextLayer>
class ssl_stream;
}

namespace presence::adapters {

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // The first buffers of a sequence, held by value: reading or writing fewer
  // than all of them is what read_some and write_some may always do.
  template <class Buffer>
  struct Buffers {
    std::array<Buffer, 16> items{};
    std::size_t count = 0;
    const Buffer* begin() const { return items.data(); }
    const Buffer* end() const { return items.data() + count; }
  };

  struct Impl {
    virtual ~Impl() = default;
    virtual executor_type executor() = 0;
    virtual boost::beast::tcp_stream& tcp() = 0;
    virtual Tls* tls() = 0;
    virtual void read_some(Buffers<boost::asio::mutable_buffer> buffers, IoHandler handler) = 0;
    virtual void write_some(Buffers<boost::asio::const_buffer> buffers, IoHandler handler) = 0;
    virtual void handshake(boost::asio::ssl::stream_base::handshake_type type, Handler handler) = 0;
    virtual void teardown(boost::beast::role_type role, Handler handler) = 0;
  };

  static AnyStream plain(boost::beast::tcp_stream tcp);
  static AnyStream tls(boost::beast::tcp_stream tcp, boost::asio::ssl::context& context);

  AnyStream(AnyStream&&) noexcept = default;
  AnyStream& operator=(AnyStream&&) noexcept = default;
  ~AnyStream() = default;

  executor_type get_executor() { return impl_->executor(); }
  // The TCP stream under either kind.
  boost::beast::tcp_stream& tcp() { return impl_->tcp(); }
  // The TLS layer; nullptr on a plain stream.
  Tls* tls_stream() { return impl_->tls(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [impl = impl_.get()](auto handler, Buffers<boost::asio::mutable_buffer> b) {
          impl->read_some(b, IoHandler(std::move(handler)));
        },
        token, first_of<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [impl = impl_.get()](auto handler, Buffers<boost::asio::const_buffer> b) {
          impl->write_some(b, IoHandler(std::move(handler)));
        },
        token, first_of<boost::asio::const_buffer>(buffers));
  }

  // The TLS handshake; a plain stream fails with operation_not_supported.
  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [impl = impl_.get()](auto handler, boost::asio::ssl::stream_base::handshake_type t) {
          impl->handshake(t, Handler(std::move(handler)));
        },
        token, type);
  }

  // Found by Beast's websocket stream: its closing handshake's end and its timeouts.
  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, AnyStream& stream, TeardownHandler&& handler) {
    stream.impl_->teardown(role, Handler(std::forward<TeardownHandler>(handler)));
  }
  friend void beast_close_socket(AnyStream& stream) {
    boost::system::error_code ignored;
    stream.tcp().socket().close(ignored);
  }

 private:
  explicit AnyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

  template <class Buffer, class Sequence>
  static Buffers<Buffer> first_of(const Sequence& sequence) {
    Buffers<Buffer> out;
    auto end = boost::asio::buffer_sequence_end(sequence);
    for (auto it = boost::asio::buffer_sequence_begin(sequence); it != end && out.count < out.items.size(); ++it) {
      Buffer b(*it);
      if (b.size() > 0) out.items[out.count++] = b;
    }
    return out;
  }

  std::unique_ptr<Impl> impl_;
};

}  // namespace presence::adapters
