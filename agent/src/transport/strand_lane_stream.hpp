#pragma once
// The lane stream both the plain and the TLS stream are: a LaneStream over a
// state that the operations on its strand share, so a close or shutdown still
// queued there finds it alive. Every read, write, shutdown and close runs on
// the state's strand; a read and a write may be outstanding at the same time.

#include "transport/lane_stream.hpp"
#include "transport/strand_call.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace kavlud::transport {

// What a state holds: `strand` (a StreamStrand), `stream` (what is read and
// written: the socket or the TLS stream over it), `tcp()` (the TCP socket),
// `close()` and `shutdown_write()` (both noexcept, errors ignored) and
// `static bool ends_stream(const boost::system::error_code&)`: whether a read
// error is the peer's end of the stream, read as 0 bytes.
template <typename State>
class StrandLaneStream final : public LaneStream {
 public:
  template <typename... Args>
  explicit StrandLaneStream(Args&&... args) : state_(std::make_shared<State>(std::forward<Args>(args)...)) {}
  ~StrandLaneStream() override {
    // Closed on the strand like every other step: a close or shutdown that
    // another thread queued there may just have run, and the socket is not
    // to be touched from two threads (a count of owners says nothing about
    // what they did). Inline when called on the strand.
    const StreamStrand strand = state_->strand;
    boost::asio::dispatch(strand, [state = std::move(state_)] { state->close(); });
  }

  // For steps of the stream's own (the TLS handshake), run on its strand.
  [[nodiscard]] const std::shared_ptr<State>& state() const noexcept { return state_; }

  boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
      std::span<std::uint8_t> buffer) override {
    boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> operation =
        read_on_strand(state_, buffer);
    co_return co_await run_on_strand(state_->strand, std::move(operation));
  }

  boost::asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    boost::asio::awaitable<std::expected<void, std::string>> operation = write_on_strand(state_, bytes);
    co_return co_await run_on_strand(state_->strand, std::move(operation));
  }

  void shutdown_write() noexcept override {
    boost::asio::dispatch(state_->strand, [state = state_] { state->shutdown_write(); });
  }
  void close() noexcept override {
    boost::asio::dispatch(state_->strand, [state = state_] { state->close(); });
  }
  boost::asio::ip::tcp::socket& tcp_socket() noexcept override { return state_->tcp(); }

 private:
  // The operations themselves; each runs on the state's strand.
  static boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_on_strand(
      std::shared_ptr<State> state, std::span<std::uint8_t> buffer) {
    auto [error, count] = co_await state->stream.async_read_some(
        boost::asio::buffer(buffer.data(), buffer.size()), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (State::ends_stream(error)) co_return std::size_t{0};
    if (error) co_return std::unexpected(error);
    co_return count;
  }

  static boost::asio::awaitable<std::expected<void, std::string>> write_on_strand(
      std::shared_ptr<State> state, std::span<const std::uint8_t> bytes) {
    auto [error, count] =
        co_await boost::asio::async_write(state->stream, boost::asio::buffer(bytes.data(), bytes.size()),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return std::unexpected(error.message());
    if (count != bytes.size()) co_return std::unexpected(std::string("write zero"));
    co_return std::expected<void, std::string>{};
  }

  std::shared_ptr<State> state_;
};

}  // namespace kavlud::transport
