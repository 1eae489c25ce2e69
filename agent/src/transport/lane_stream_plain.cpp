// The plain TCP lane stream. Its read and write halves are used by tasks on
// other strands (and, on the viewer, on another thread's io_context), and a
// socket shared between threads is not safe to start operations on: like the
// TLS stream, every operation, close and shutdown runs on the stream's own
// strand. A read and a write may still be outstanding at the same time.

#include "transport/lane_stream.hpp"
#include "transport/strand_call.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kavlud::transport {
namespace asio = boost::asio;
namespace {

// Shared with the operations on the strand, so a close or shutdown still
// queued there finds it alive.
struct PlainState {
  explicit PlainState(asio::ip::tcp::socket s) : strand(asio::make_strand(s.get_executor())), socket(std::move(s)) {}

  StreamStrand strand;
  asio::ip::tcp::socket socket;

  void close() noexcept {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  void shutdown_write() noexcept {
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
};

asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_on_strand(
    std::shared_ptr<PlainState> state, std::span<std::uint8_t> buffer) {
  auto [error, count] = co_await state->socket.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                                asio::as_tuple(asio::use_awaitable));
  if (error == asio::error::eof) co_return std::size_t{0};
  if (error) co_return std::unexpected(error);
  co_return count;
}

asio::awaitable<std::expected<void, std::string>> write_on_strand(std::shared_ptr<PlainState> state,
                                                                  std::span<const std::uint8_t> bytes) {
  auto [error, count] = co_await asio::async_write(state->socket, asio::buffer(bytes.data(), bytes.size()),
                                                   asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::unexpected(error.message());
  if (count != bytes.size()) co_return std::unexpected(std::string("write zero"));
  co_return std::expected<void, std::string>{};
}

class PlainLaneStream final : public LaneStream {
 public:
  explicit PlainLaneStream(asio::ip::tcp::socket socket)
      : state_(std::make_shared<PlainState>(std::move(socket))) {}
  ~PlainLaneStream() override {
    // Closed on the strand like every other step: a close or shutdown that
    // another thread queued there may just have run, and the socket is not
    // to be touched from two threads (a count of owners says nothing about
    // what they did). Inline when called on the strand.
    const StreamStrand strand = state_->strand;
    asio::dispatch(strand, [state = std::move(state_)] { state->close(); });
  }

  asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
      std::span<std::uint8_t> buffer) override {
    asio::awaitable<std::expected<std::size_t, boost::system::error_code>> operation = read_on_strand(state_, buffer);
    co_return co_await run_on_strand(state_->strand, std::move(operation));
  }

  asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    asio::awaitable<std::expected<void, std::string>> operation = write_on_strand(state_, bytes);
    co_return co_await run_on_strand(state_->strand, std::move(operation));
  }

  void shutdown_write() noexcept override {
    asio::dispatch(state_->strand, [state = state_] { state->shutdown_write(); });
  }
  void close() noexcept override {
    asio::dispatch(state_->strand, [state = state_] { state->close(); });
  }
  asio::ip::tcp::socket& tcp_socket() noexcept override { return state_->socket; }

 private:
  std::shared_ptr<PlainState> state_;
};

}  // namespace

LaneStreamPtr make_plain_lane_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<PlainLaneStream>(std::move(socket));
}

}  // namespace kavlud::transport
