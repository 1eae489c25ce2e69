#include "transport/lane_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kavlud::transport {
namespace asio = boost::asio;
namespace {

class PlainLaneStream final : public LaneStream {
 public:
  explicit PlainLaneStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  ~PlainLaneStream() override { close(); }

  asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
      std::span<std::uint8_t> buffer) override {
    auto [error, count] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                           asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::eof) co_return std::size_t{0};
    if (error) co_return std::unexpected(error);
    co_return count;
  }

  asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    auto [error, count] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                                     asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::unexpected(error.message());
    if (count != bytes.size()) co_return std::unexpected(std::string("write zero"));
    co_return std::expected<void, std::string>{};
  }

  void shutdown_write() noexcept override {
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  void close() noexcept override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  asio::ip::tcp::socket& tcp_socket() noexcept override { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace

LaneStreamPtr make_plain_lane_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<PlainLaneStream>(std::move(socket));
}

}  // namespace kavlud::transport
