#include "transport/direct_lanes.hpp"

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "transport/lane.hpp"
#include "transport/lane_connect.hpp"
#include "transport/lane_proof.hpp"
#include "transport/frame.hpp"
#include "transport/lane_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <list>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace kavlud::transport {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

std::atomic<std::uint64_t> next_listener_number{1};

// How long accepting pauses when descriptors or memory have run out.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

void set_no_delay(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

// The connections still reading their hello, oldest first. Touched only on
// the loop's strand, where the admissions run too.
struct PendingHellos {
  struct Entry {
    std::uint64_t id = 0;
    asio::ip::address source;
    std::shared_ptr<tcp::socket> socket;
  };
  std::list<Entry> entries;
  std::map<asio::ip::address, std::size_t> by_source;
  std::uint64_t next_id = 1;

  // Closes the oldest connection (of `source` when given): its hello read ends at once.
  void drop_oldest(const std::optional<asio::ip::address>& source) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (source && it->source != *source) continue;
      boost::system::error_code ignored;
      it->socket->close(ignored);
      remove(it);
      return;
    }
  }
  void remove(std::list<Entry>::iterator it) {
    if (--by_source[it->source] == 0) by_source.erase(it->source);
    entries.erase(it);
  }
  void remove(std::uint64_t id) {
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (it->id == id) {
        remove(it);
        return;
      }
  }
  void close_all() {
    boost::system::error_code ignored;
    for (auto& entry : entries) entry.socket->close(ignored);
    entries.clear();
    by_source.clear();
  }
};

struct AcceptLoop {
  P2pAcceptRules rules;
  Sender<AcceptedLane> lanes;
  std::shared_ptr<tcp::acceptor> listener;
  PendingHellos pending;
  // Connections through their hello that wait for room in `lanes`; at most
  // as many as may read their hello, so every stage holds a bounded number.
  std::atomic<std::size_t> handing_over{0};
  std::atomic<std::uint64_t> turned_away{0};
};

// One accepted connection: hello within the limit, checked, handed over.
asio::awaitable<void> admit_connection(std::shared_ptr<AcceptLoop> loop, std::shared_ptr<tcp::socket> socket,
                                       std::uint64_t id) {
  asio::steady_timer timer(co_await asio::this_coro::executor, loop->rules.limits.hello_timeout);
  auto raced = co_await (read_p2p_handshake(*socket) || timer.async_wait(asio::use_awaitable));
  loop->pending.remove(id);  // through its hello, or given up: the place is free either way
  if (raced.index() != 0 || !std::get<0>(raced)) co_return;  // late, too long, not UTF-8, early end, dropped
  auto hello = parse_lane_hello(*std::get<0>(raced), loop->rules.session);
  if (!hello) co_return;
  // Only the session's viewer may open its lanes.
  if (loop->rules.viewer_device && hello->device != *loop->rules.viewer_device) co_return;
  tune_lane_socket(socket->native_handle(), hello->lane);
  // Named, not temporary: GCC 12 mishandles temporaries that live across a co_await.
  AcceptedLane admitted{std::move(*socket), std::move(hello->lane), std::move(hello->device)};
  const SendStatus at_once = loop->lanes.try_send(std::move(admitted));
  if (at_once == SendStatus::sent) co_return;
  if (at_once == SendStatus::closed) {
    boost::system::error_code ignored;
    loop->listener->close(ignored);  // the owner is gone: end the accept loop
    co_return;
  }
  const std::size_t cap = std::max<std::size_t>(loop->rules.pending, 1);
  if (loop->handing_over.fetch_add(1) >= cap) {
    loop->handing_over.fetch_sub(1);
    const std::uint64_t count = loop->turned_away.fetch_add(1) + 1;
    // A line for the first and then for every 1,000th, not one per connection.
    if (count == 1 || count % 1'000 == 0) {
      log_line("relay", "P2P lane refused: " + std::to_string(cap) + " admitted lanes wait already (" +
                            std::to_string(count) + " refused so far)");
    }
    co_return;  // the socket closes here
  }
  const bool delivered = co_await loop->lanes.send(std::move(admitted));
  loop->handing_over.fetch_sub(1);
  if (!delivered) {
    boost::system::error_code ignored;
    loop->listener->close(ignored);  // the owner is gone: end the accept loop
  }
}

// Errors of accept that pass once descriptors or memory are free again.
bool short_of_resources(const boost::system::error_code& error) {
  return error == boost::system::errc::too_many_files_open ||
         error == boost::system::errc::too_many_files_open_in_system ||
         error == boost::system::errc::not_enough_memory || error == boost::system::errc::no_buffer_space;
}

asio::awaitable<std::optional<tcp::socket>> accept_one(tcp::acceptor& listener, bool& failed, bool& short_of,
                                                       std::string& reason) {
  auto [error, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
  if (error) {
    if (short_of_resources(error)) {
      short_of = true;
      reason = error.message();
      co_return std::nullopt;
    }
    failed = true;
    if (error != asio::error::operation_aborted && listener.is_open())
      log_line("relay", "P2P accept failed: " + error.message());
    co_return std::nullopt;
  }
  co_return std::move(socket);
}

asio::awaitable<bool> pause_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

asio::awaitable<bool> stop_changed(StopReceiver& stop) {
  (void)co_await stop.changed();
  co_return true;
}

// One accepted direct lane of the host: its proof (unless it came proven),
// then its loop. The host never reopens a direct lane; the viewer does, as a
// new accepted lane.
struct HostLaneStart {
  LaneStreamPtr stream;
  std::string name;
  unsigned index = 0;
  bool file = false;
  std::shared_ptr<core::RelayCipher> cipher;
  std::optional<ProvenLane> proven;
  std::optional<HostLaneGate::Place> place;
};

// The lane's reads during its proof: tells its place once the first frame
// (length prefix and sealed body) has been read whole.
class FirstFrameWatch final : public LaneByteSource {
 public:
  FirstFrameWatch(LaneByteSource& inner, HostLaneGate::Place& place) : inner_(inner), place_(place) {}
  asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
      std::span<std::uint8_t> buffer) override {
    auto got = co_await inner_.read_some(buffer);
    if (got && !told_) {
      for (std::size_t i = 0; i < *got && head_.size() < 4; ++i) head_.push_back(buffer[i]);
      read_ += *got;
      if (head_.size() == 4) {
        const std::uint64_t length = (std::uint64_t{head_[0]} << 24) | (std::uint64_t{head_[1]} << 16) |
                                     (std::uint64_t{head_[2]} << 8) | std::uint64_t{head_[3]};
        if (read_ >= 4 + length) {
          told_ = true;
          place_.frame_read();
        }
      }
    }
    co_return got;
  }

 private:
  LaneByteSource& inner_;
  HostLaneGate::Place& place_;
  std::vector<std::uint8_t> head_;
  std::uint64_t read_ = 0;
  bool told_ = false;
};

// Whether a whole first frame (length prefix and body) waits unread on the
// connection `fd`; looked at without taking anything.
HostLaneGate::FrameWaiting whole_frame_waiting(int fd) {
  return [fd] {
    std::array<std::uint8_t, 4> head{};
    if (::recv(fd, head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT) != static_cast<ssize_t>(head.size())) {
      return false;
    }
    const std::uint64_t length = (std::uint64_t{head[0]} << 24) | (std::uint64_t{head[1]} << 16) |
                                 (std::uint64_t{head[2]} << 8) | std::uint64_t{head[3]};
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return false;
    return static_cast<std::uint64_t>(queued) >= 4 + length;
  };
}

asio::awaitable<bool> evicted(StopReceiver& signal) {
  co_await wait_stop_signal(signal);
  co_return true;
}

asio::awaitable<void> run_p2p_host_lane(HostLaneStart lane, HostDirectLaneInputs inputs) {
  std::vector<std::uint8_t> pending;
  RelayFrame first;
  if (lane.proven) {
    first = std::move(lane.proven->first);
    pending = std::move(lane.proven->pending);
  } else {
    StopReceiver stop = inputs.stop;
    FirstFrameWatch watched(*lane.stream, *lane.place);
    auto raced = co_await (prove_lane(watched, pending, *lane.cipher, inputs.limits.proof, inputs.metrics.get()) ||
                           evicted(lane.place->evicted()) || evicted(stop));
    if (raced.index() != 0 || !std::get<0>(raced)) co_return;  // the stream closes here
    first = std::move(*std::get<0>(raced));
  }
  lane.place.reset();
  // Proved: this lane is the viewer's, and an older one of its name is one
  // the viewer has given up.
  HostLaneGate::Place live = inputs.gate->take_over(lane.name);
  OpenedLane opened{std::move(lane.stream), std::move(pending)};
  if (lane.file) {
    if (first.type == FRAME_FILE_CHUNK && inputs.on_chunk) inputs.on_chunk(inputs.session, std::move(first.payload));
    const FileLaneInputs files{inputs.files, inputs.metrics, inputs.on_chunk, inputs.session, inputs.limits};
    (void)co_await (relay_lane_writer(std::move(opened), std::move(lane.cipher), lane.index, files, inputs.stop) ||
                    evicted(live.evicted()));
    co_return;
  }
  // The next frame must reach the new lane as a keyframe.
  inputs.gate->request_keyframe(co_await asio::this_coro::executor, inputs.capture);
  const HostVideoLaneInputs video{inputs.video, inputs.metrics, inputs.limits};
  (void)co_await (run_host_video_connection(std::move(opened), std::move(lane.cipher), lane.index, video, inputs.stop) ||
                  evicted(live.evicted()));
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
  std::vector<std::string> advertised = addresses ? std::move(*addresses) : advertised_lan_addresses();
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

asio::awaitable<void> run_p2p_accept_loop(tcp::acceptor listener, P2pAcceptRules rules, StopReceiver stop,
                                          Sender<AcceptedLane> lanes) {
  auto loop = std::make_shared<AcceptLoop>();
  loop->rules = std::move(rules);
  loop->lanes = std::move(lanes);
  loop->listener = std::make_shared<tcp::acceptor>(std::move(listener));
  const std::size_t cap = std::max<std::size_t>(loop->rules.pending, 1);
  const std::size_t cap_per_source = std::max<std::size_t>(loop->rules.pending_per_source, 1);
  const auto executor = co_await asio::this_coro::executor;
  bool paused = false;
  for (;;) {
    if (stop_requested(stop) || !loop->listener->is_open()) break;
    bool failed = false;
    bool short_of = false;
    std::string reason;
    auto raced = co_await (stop_changed(stop) || accept_one(*loop->listener, failed, short_of, reason));
    if (raced.index() == 0) continue;
    if (failed) break;
    if (short_of) {
      // Out of descriptors or memory: not the listener's end. The oldest
      // connection still reading its hello makes room, and accepting goes
      // on after a pause.
      if (!paused) log_line("relay", "P2P accept paused: " + reason + "; retrying");
      paused = true;
      loop->pending.drop_oldest(std::nullopt);
      auto waited = co_await (stop_changed(stop) || pause_for(kAcceptRetryPause));
      if (waited.index() == 1 && !std::get<1>(waited)) break;  // the runtime is stopping
      continue;
    }
    auto& accepted = std::get<1>(raced);
    if (!accepted) break;
    if (paused) {
      log_line("relay", "P2P accept resumed");
      paused = false;
    }
    boost::system::error_code error;
    const tcp::endpoint peer = accepted->remote_endpoint(error);
    if (error) continue;
    PendingHellos& pending = loop->pending;
    const asio::ip::address source = peer.address();
    if (auto it = pending.by_source.find(source); it != pending.by_source.end() && it->second >= cap_per_source)
      pending.drop_oldest(source);
    if (pending.entries.size() >= cap) pending.drop_oldest(std::nullopt);
    auto socket = std::make_shared<tcp::socket>(std::move(*accepted));
    const std::uint64_t id = pending.next_id++;
    pending.entries.push_back(PendingHellos::Entry{id, source, socket});
    ++pending.by_source[source];
    asio::co_spawn(executor, admit_connection(loop, socket, id), asio::detached);
  }
  boost::system::error_code ignored;
  loop->listener->close(ignored);
  loop->pending.close_all();
}

void start_p2p_host_lanes(const asio::any_io_executor& executor, AcceptedLane lane,
                          const HostDirectLaneInputs& inputs, std::optional<ProvenLane> proven) {
  boost::system::error_code ignored;
  const std::optional<unsigned> file = file_lane_index(lane.lane);
  const std::optional<unsigned> video = video_lane_index(lane.lane);
  if (!file && !video) {
    lane.stream.close(ignored);
    return;
  }
  HostLaneStart start;
  start.name = lane.lane;
  start.index = file ? *file : *video;
  start.file = file.has_value();
  if (proven) {
    start.cipher = proven->cipher;
  } else {
    auto cipher = core::transport_lane_cipher(*inputs.session_keys, lane.lane);
    if (!cipher) {
      lane.stream.close(ignored);
      return;
    }
    start.cipher = std::move(*cipher);
  }
  HostDirectLaneInputs own = inputs;
  if (!own.gate) own.gate = std::make_shared<HostLaneGate>();
  // The socket outlives the place: the lane's task drops the place first.
  if (!proven) start.place.emplace(own.gate->enter(lane.lane, whole_frame_waiting(lane.stream.native_handle())));
  start.proven = std::move(proven);
  set_no_delay(lane.stream);
  start.stream = make_plain_lane_stream(std::move(lane.stream));
  spawn(executor, "relay", run_p2p_host_lane(std::move(start), std::move(own)));
}

}  // namespace kavlud::transport
