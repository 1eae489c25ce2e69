#include "transport/direct_lanes.hpp"

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "transport/lane.hpp"
#include "transport/lane_connect.hpp"
#include "transport/lane_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kavlud::transport {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

std::atomic<std::uint64_t> next_listener_number{1};

void set_no_delay(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

// The connections being admitted right now, and a wake-up when one is done.
// Touched only on the loop's executor.
struct AdmissionSlots {
  explicit AdmissionSlots(const asio::any_io_executor& executor, std::size_t bound)
      : limit(bound == 0 ? 1 : bound), freed(executor, asio::steady_timer::time_point::max()) {}
  [[nodiscard]] bool full() const noexcept { return busy >= limit; }
  void release() {
    --busy;
    freed.cancel();  // wakes the loop if it waits for a slot
  }
  std::size_t busy = 0;
  std::size_t limit;
  asio::steady_timer freed;  // never expires; cancelled to wake
};

// Gives the slot back however the admission ends.
struct SlotHold {
  explicit SlotHold(std::shared_ptr<AdmissionSlots> held) : slots(std::move(held)) {}
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() { slots->release(); }
  std::shared_ptr<AdmissionSlots> slots;
};

asio::awaitable<bool> slot_freed(AdmissionSlots& slots) {
  while (slots.full()) (void)co_await slots.freed.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return true;
}

// One accepted connection: hello within the limit, checked, handed over.
asio::awaitable<void> admit_connection(tcp::socket socket, std::shared_ptr<const P2pAcceptRules> rules,
                                       std::shared_ptr<Sender<AcceptedLane>> lanes,
                                       std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<AdmissionSlots> slots) {
  const SlotHold hold(std::move(slots));
  asio::steady_timer timer(co_await asio::this_coro::executor, rules->limits.hello_timeout);
  auto raced = co_await (read_p2p_handshake(socket) || timer.async_wait(asio::use_awaitable));
  if (raced.index() != 0 || !std::get<0>(raced)) co_return;  // late, too long, not UTF-8, early end
  auto hello = parse_lane_hello(*std::get<0>(raced), rules->session);
  if (!hello) co_return;
  // Only the session's viewer may open its lanes.
  if (rules->viewer_device && hello->device != *rules->viewer_device) co_return;
  tune_lane_socket(socket.native_handle(), hello->lane);
  // Named, not temporary: GCC 12 mishandles temporaries that live across a co_await.
  AcceptedLane admitted{std::move(socket), std::move(hello->lane), std::move(hello->device)};
  if (!co_await lanes->send(std::move(admitted))) {
    boost::system::error_code ignored;
    listener->close(ignored);  // the owner is gone: end the accept loop
  }
}

asio::awaitable<std::optional<tcp::socket>> accept_one(tcp::acceptor& listener, bool& failed) {
  auto [error, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
  if (error) {
    failed = true;
    if (error != asio::error::operation_aborted && listener.is_open())
      log_line("relay", "P2P accept failed: " + error.message());
    co_return std::nullopt;
  }
  co_return std::move(socket);
}

asio::awaitable<bool> stop_changed(StopReceiver& stop) {
  (void)co_await stop.changed();
  co_return true;
}

// The host never reopens a direct lane; the viewer does, as a new accepted lane.
asio::awaitable<void> run_p2p_host_lane_writer(LaneStreamPtr stream, std::shared_ptr<core::RelayCipher> cipher,
                                               unsigned index, FileLaneInputs inputs, StopReceiver stop) {
  OpenedLane opened{std::move(stream), {}};
  (void)co_await relay_lane_writer(std::move(opened), std::move(cipher), index, inputs, std::move(stop));
}

asio::awaitable<void> run_p2p_host_keepalive(LaneStreamPtr stream, std::shared_ptr<core::RelayCipher> cipher,
                                             unsigned index, HostVideoLaneInputs inputs, StopReceiver stop) {
  OpenedLane opened{std::move(stream), {}};
  (void)co_await run_host_video_connection(std::move(opened), std::move(cipher), index, inputs, std::move(stop));
}

}  // namespace

std::expected<P2pListenerOffer, std::string> open_p2p_listener(const asio::any_io_executor& executor,
                                                               std::optional<std::vector<std::string>> addresses) {
  tcp::acceptor listener(executor);
  boost::system::error_code error;
  const tcp::endpoint any(asio::ip::address_v4::any(), 0);
  listener.open(any.protocol(), error);
  if (!error) listener.bind(any, error);
  if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected("Could not open the P2P listener: " + error.message());
  const tcp::endpoint local = listener.local_endpoint(error);
  if (error) return std::unexpected("Could not get the P2P listener port: " + error.message());
  std::vector<std::string> advertised = addresses ? std::move(*addresses) : local_ipv4_address();
  if (advertised.empty())
    return std::unexpected(std::string("No local IPv4 address is available for a direct connection"));
  return P2pListenerOffer{std::move(listener), local.port(), std::move(advertised)};
}

P2pListenerHandle start_p2p_accept_loop(const asio::any_io_executor& executor, tcp::acceptor listener,
                                        P2pAcceptRules rules) {
  auto [stop_tx, stop_rx] = make_stop_signal();
  auto [lanes_tx, lanes_rx] = make_channel<AcceptedLane>(kAcceptedLaneCapacity);
  spawn(executor, "relay",
        run_p2p_accept_loop(std::move(listener), std::move(rules), std::move(stop_rx), std::move(lanes_tx)));
  return P2pListenerHandle{P2pListenerStop(std::move(stop_tx), next_listener_number.fetch_add(1)), std::move(lanes_rx)};
}

asio::awaitable<void> run_p2p_accept_loop(tcp::acceptor listener_in, P2pAcceptRules rules_in, StopReceiver stop,
                                          Sender<AcceptedLane> lanes_in) {
  auto listener = std::make_shared<tcp::acceptor>(std::move(listener_in));
  auto rules = std::make_shared<const P2pAcceptRules>(std::move(rules_in));
  auto lanes = std::make_shared<Sender<AcceptedLane>>(std::move(lanes_in));
  const auto executor = co_await asio::this_coro::executor;
  auto slots = std::make_shared<AdmissionSlots>(executor, rules->max_hellos_at_once);
  for (;;) {
    if (stop_requested(stop) || !listener->is_open()) break;
    if (slots->full()) {
      // Leave further peers in the listen backlog until an admission is done.
      (void)co_await (stop_changed(stop) || slot_freed(*slots));
      continue;
    }
    bool failed = false;
    auto raced = co_await (stop_changed(stop) || accept_one(*listener, failed));
    if (raced.index() == 0) continue;
    if (failed) break;
    auto& socket = std::get<1>(raced);
    if (!socket) break;
    ++slots->busy;
    asio::co_spawn(executor, admit_connection(std::move(*socket), rules, lanes, listener, slots), asio::detached);
  }
  boost::system::error_code ignored;
  listener->close(ignored);
}

void start_p2p_host_lanes(const asio::any_io_executor& executor, AcceptedLane lane,
                          const HostDirectLaneInputs& inputs) {
  boost::system::error_code ignored;
  if (auto n = file_lane_index(lane.lane)) {
    auto cipher = core::transport_lane_cipher(*inputs.session_keys, lane.lane);
    if (!cipher) {
      lane.stream.close(ignored);
      return;
    }
    set_no_delay(lane.stream);
    FileLaneInputs files{inputs.files, inputs.metrics, inputs.on_chunk, inputs.session, inputs.limits};
    auto stream = make_plain_lane_stream(std::move(lane.stream));
    spawn(executor, "relay",
          run_p2p_host_lane_writer(std::move(stream), std::move(*cipher), *n, std::move(files), inputs.stop));
    return;
  }
  if (auto n = video_lane_index(lane.lane)) {
    auto cipher = core::transport_lane_cipher(*inputs.session_keys, lane.lane);
    if (!cipher) {
      lane.stream.close(ignored);
      return;
    }
    set_no_delay(lane.stream);
    HostVideoLaneInputs video{inputs.video, inputs.metrics, inputs.limits};
    auto stream = make_plain_lane_stream(std::move(lane.stream));
    spawn(executor, "relay",
          run_p2p_host_keepalive(std::move(stream), std::move(*cipher), *n, std::move(video), inputs.stop));
    inputs.capture.request_keyframe();  // the next frame must reach the new lane as a keyframe
    return;
  }
  lane.stream.close(ignored);
}

}  // namespace kavlud::transport
