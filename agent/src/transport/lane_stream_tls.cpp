// The TLS lane stream: asio::ssl over a TCP socket. Kept apart because the
// stream's instantiation is slow to compile.
//
// An SSL stream keeps one engine for both directions, so unlike a bare socket
// it cannot take a read from one thread and a write from another: every
// initiation and every intermediate step of its operations must run on one
// strand. The lane's read and write halves are used by tasks on other strands
// (and, on the viewer, on another thread's io_context), so each operation runs
// as a coroutine on the stream's own strand and the caller awaits it there. A
// read and a write may still be outstanding at the same time.

#include "transport/lane_stream.hpp"
#include "transport/relay_tls.hpp"
#include "transport/strand_lane_stream.hpp"

#include "tls/trust.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <mutex>

namespace kavlud::transport {
namespace asio = boost::asio;
namespace {

using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;

// Everything the operations on the strand touch; shared with them, so a
// close or shutdown still queued on the strand finds it alive.
struct TlsState {
  TlsState(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls_context)
      : context(std::move(tls_context)),
        strand(asio::make_strand(socket.get_executor())),
        stream(std::move(socket), *context) {}

  std::shared_ptr<asio::ssl::context> context;  // ahead of the stream, which refers to it
  StreamStrand strand;
  TlsSocket stream;

  asio::ip::tcp::socket& tcp() noexcept { return stream.next_layer(); }
  static bool ends_stream(const boost::system::error_code& error) noexcept {
    return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
  }
  void close() noexcept {
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
  }
  void shutdown_write() noexcept {
    boost::system::error_code ignored;
    stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
};

asio::awaitable<boost::system::error_code> handshake_on_strand(std::shared_ptr<TlsState> state) {
  auto [error] = co_await state->stream.async_handshake(asio::ssl::stream_base::client,
                                                        asio::as_tuple(asio::use_awaitable));
  co_return error;
}

using TlsLaneStream = StrandLaneStream<TlsState>;

bool is_label_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool is_valid_tls_server_name(std::string_view host) noexcept {
  boost::system::error_code ec;
  (void)asio::ip::make_address(std::string(host), ec);
  if (!ec) return true;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!is_label_byte(c) || ++label > 63) return false;
  }
  return label != 0;
}

std::expected<std::shared_ptr<asio::ssl::context>, std::string> relay_tls_config() {
  static std::mutex lock;
  static std::shared_ptr<asio::ssl::context> config;
  std::lock_guard guard(lock);
  if (config) return config;
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  context->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
  if (auto trusted = tls::use_trusted_roots(context->native_handle()); !trusted)
    return std::unexpected(std::move(trusted).error());
  context->set_verify_mode(asio::ssl::verify_peer);
  config = std::move(context);
  return config;
}

asio::awaitable<std::expected<LaneStreamPtr, std::string>> start_tls_lane_stream(asio::ip::tcp::socket socket,
                                                                                  const std::string& server_name) {
  if (!is_valid_tls_server_name(server_name)) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return std::unexpected(std::string("Invalid TLS relay DNS name"));
  }
  auto config = relay_tls_config();
  if (!config) co_return std::unexpected("TLS relay connection failed: " + config.error());
  auto lane = std::make_unique<TlsLaneStream>(std::move(socket), *config);
  if (auto named = tls::expect_server_name(lane->state()->stream.native_handle(), server_name); !named)
    co_return std::unexpected(std::string("Invalid TLS relay DNS name"));
  asio::awaitable<boost::system::error_code> handshake = handshake_on_strand(lane->state());
  const boost::system::error_code error = co_await run_on_strand(lane->state()->strand, std::move(handshake));
  if (error) co_return std::unexpected("TLS relay connection failed: " + error.message());
  co_return LaneStreamPtr(std::move(lane));
}

}  // namespace kavlud::transport
