// The TLS lane stream: asio::ssl over a TCP socket. Kept apart because the
// stream's instantiation is slow to compile.

#include "relay/lane_stream.hpp"
#include "relay/relay_tls.hpp"

#include "tls/trust.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <mutex>

namespace kavlud {
namespace asio = boost::asio;
namespace {

class TlsLaneStream final : public LaneStream {
 public:
  TlsLaneStream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context)
      : context_(std::move(context)), stream_(std::move(socket), *context_) {}
  ~TlsLaneStream() override { close(); }

  asio::ssl::stream<asio::ip::tcp::socket>& stream() noexcept { return stream_; }

  asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
      std::span<std::uint8_t> buffer) override {
    auto [error, count] = co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                           asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) co_return std::size_t{0};
    if (error) co_return std::unexpected(error);
    co_return count;
  }

  asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    auto [error, count] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                                                     asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::unexpected(error.message());
    if (count != bytes.size()) co_return std::unexpected(std::string("write zero"));
    co_return std::expected<void, std::string>{};
  }

  void shutdown_write() noexcept override {
    boost::system::error_code ignored;
    stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  void close() noexcept override {
    boost::system::error_code ignored;
    stream_.next_layer().close(ignored);
  }
  asio::ip::tcp::socket& tcp_socket() noexcept override { return stream_.next_layer(); }

 private:
  std::shared_ptr<asio::ssl::context> context_;  // ahead of the stream, which refers to it
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
};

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
  if (auto named = tls::expect_server_name(lane->stream().native_handle(), server_name); !named)
    co_return std::unexpected(std::string("Invalid TLS relay DNS name"));
  auto [error] = co_await lane->stream().async_handshake(asio::ssl::stream_base::client,
                                                         asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::unexpected("TLS relay connection failed: " + error.message());
  co_return LaneStreamPtr(std::move(lane));
}

}  // namespace kavlud
