#include "transport/lane_proof.hpp"

#include "transport/frame.hpp"
#include "transport/sealed_frame.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace kavlud::transport {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

const std::string kNotProven = "The lane did not prove the session keys";

// Fills `out` whole: from `pending` first, then reads of at most what is missing.
asio::awaitable<bool> read_exact(LaneByteSource& stream, std::vector<std::uint8_t>& pending,
                                 std::span<std::uint8_t> out) {
  std::size_t filled = std::min(pending.size(), out.size());
  std::copy_n(pending.begin(), filled, out.begin());
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(filled));
  while (filled < out.size()) {
    auto got = co_await stream.read_some(out.subspan(filled));
    if (!got || *got == 0) co_return false;
    filled += *got;
  }
  co_return true;
}

asio::awaitable<std::expected<RelayFrame, std::string>> read_proof(LaneByteSource& stream,
                                                                   std::vector<std::uint8_t>& pending,
                                                                   core::RelayCipher& cipher,
                                                                   LaneReadMetrics* metrics) {
  std::vector<std::uint8_t> sealed(4);
  if (!co_await read_exact(stream, pending, sealed)) co_return std::unexpected(kNotProven);
  const std::uint32_t length = (std::uint32_t{sealed[0]} << 24) | (std::uint32_t{sealed[1]} << 16) |
                               (std::uint32_t{sealed[2]} << 8) | std::uint32_t{sealed[3]};
  if (!sealed_frame_length_in_bounds(length) || length + 4u > kMaxProofFrameBytes)
    co_return std::unexpected(kNotProven);
  sealed.resize(4 + std::size_t{length});
  if (!co_await read_exact(stream, pending, std::span(sealed).subspan(4))) co_return std::unexpected(kNotProven);
  if (metrics) metrics->add_transport_bytes_received(sealed.size());
  OpenedLaneFrame opened = open_lane_frame(cipher, sealed, metrics);
  if (opened.outcome != OpenedLaneFrame::Outcome::frame) co_return std::unexpected(kNotProven);
  co_return RelayFrame{opened.type, std::move(opened.payload)};
}

}  // namespace

asio::awaitable<std::expected<RelayFrame, std::string>> prove_lane(LaneByteSource& stream,
                                                                   std::vector<std::uint8_t>& pending,
                                                                   core::RelayCipher& cipher,
                                                                   std::chrono::milliseconds limit,
                                                                   LaneReadMetrics* metrics) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (read_proof(stream, pending, cipher, metrics) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return std::unexpected(kNotProven + " in time");
  co_return std::move(std::get<0>(raced));
}

}  // namespace kavlud::transport
