#include "viewer_session/viewer_writer.hpp"

#include "common/async_mutex.hpp"
#include "transport/app_relay.hpp"
#include "transport/frame.hpp"
#include "viewer_session/viewer_frames.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

namespace kavlud::viewer_session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

bool viewer_writer_sends(std::span<const std::uint8_t> frame, const displays::DisplayGate& gate,
                         const ReleaseTest& is_release) {
  if (frame.empty() || frame[0] != transport::FRAME_INPUT) return true;
  if (gate.display_gate_is_presenting()) return true;
  if (frame.size() < transport::kRelayFrameHeaderSize) return false;
  const auto payload = frame.subspan(transport::kRelayFrameHeaderSize);
  if (!is_valid_utf8(payload) || !is_release) return false;
  return is_release(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

namespace {

// The lane's writing side. The queue and the keep-alive tick both write;
// sealing and writing one frame is one step under the lock, so frames never
// interleave on the wire and go out in the order of their counters (the host
// drops a frame sealed before one it has already opened as a replay).
struct ViewerWire {
  ViewerWriterInputs& in;
  AsyncMutex write_lock;
  core::FrameBytes sealed;  // guarded by write_lock; reused from frame to frame

  asio::awaitable<bool> seal_and_write(std::span<const std::uint8_t> plaintext) {
    auto guard = co_await write_lock.lock();
    core::encrypt_relay_frame(*in.cipher, plaintext, sealed);
    auto written = co_await in.stream->write_all(std::span<const std::uint8_t>(sealed.data(), sealed.size()));
    if (!written) co_return false;
    if (in.metrics) in.metrics->add_transport_bytes_sent(sealed.size());
    co_return true;
  }
};

// Only a true value stops the writer; false changes are looked past.
asio::awaitable<ViewerWriterEnd> writer_stop_branch(StopReceiver& stop) {
  for (;;) {
    if (stop.get_and_mark_seen()) co_return ViewerWriterEnd::stopped;
    const bool senders_left = co_await stop.changed();
    if (!senders_left) co_return ViewerWriterEnd::stopped;
  }
}

asio::awaitable<ViewerWriterEnd> queue_branch(ViewerWire& wire) {
  ViewerWriterInputs& in = wire.in;
  for (;;) {
    std::optional<transport::RelayFrameBytes> frame = co_await in.queue.receive();
    if (!frame) co_return ViewerWriterEnd::queue_closed;
    if (!viewer_writer_sends(*frame, *in.gate, in.is_release)) continue;
    if (!co_await wire.seal_and_write(*frame)) co_return ViewerWriterEnd::write_failed;
  }
}

asio::awaitable<ViewerWriterEnd> tick_branch(ViewerWire& wire) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(wire.in.limits.keepalive_interval);
    co_await timer.async_wait(asio::use_awaitable);
    if (!co_await wire.seal_and_write(transport::kKeepAliveFrame)) co_return ViewerWriterEnd::write_failed;
  }
}

}  // namespace

asio::awaitable<ViewerWriterEnd> run_relay_viewer_writer(ViewerWriterInputs inputs) {
  ViewerWire wire{inputs, {}, {}};
  auto raced = co_await (writer_stop_branch(inputs.stop) || queue_branch(wire) || tick_branch(wire));
  const ViewerWriterEnd ended = std::visit([](ViewerWriterEnd e) { return e; }, raced);
  if (ended == ViewerWriterEnd::stopped) {
    inputs.stream->shutdown_write();
  } else if (ended == ViewerWriterEnd::write_failed) {
    if (transport::relay_stop_generation().load() == inputs.start_generation && inputs.events && inputs.running) {
      emit_relay_closed(*inputs.events, *inputs.running, inputs.session_id);
    }
    inputs.stop_sender.set(true);
  }
  co_return ended;
}

}  // namespace kavlud::viewer_session
