#include "parallel_transport/lan_accept.hpp"

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "transport/lane.hpp"
#include "transport/lane_socket.hpp"
#include "transport/lane_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <list>
#include <map>

namespace kavlud::parallel_transport {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// The same process-wide counter role as the transport's own loop: owner
// tokens of this loop start high so the two never meet.
std::atomic<std::uint64_t> next_owner_token{std::uint64_t{1} << 62};

// The connections still reading their hello, oldest first. Touched only on
// the loop's strand, where the admissions run too.
struct Pending {
  struct Entry {
    std::uint64_t id = 0;
    asio::ip::address source;
    std::shared_ptr<tcp::socket> socket;
  };
  std::list<Entry> entries;
  std::map<asio::ip::address, std::size_t> by_source;
  std::uint64_t next_id = 1;

  void drop_oldest(const std::optional<asio::ip::address>& source) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (source && it->source != *source) continue;
      boost::system::error_code ignored;
      it->socket->close(ignored);  // its hello read ends at once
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
};

struct Loop {
  transport::P2pAcceptRules rules;
  LanAdmissionLimits limits;
  Sender<transport::AcceptedLane> lanes;
  std::shared_ptr<tcp::acceptor> listener;
  Pending pending;
};

asio::awaitable<void> admit(std::shared_ptr<Loop> loop, std::shared_ptr<tcp::socket> socket, std::uint64_t id) {
  asio::steady_timer timer(co_await asio::this_coro::executor, loop->limits.hello_timeout);
  auto raced = co_await (transport::read_p2p_handshake(*socket) || timer.async_wait(asio::use_awaitable));
  loop->pending.remove(id);  // through its hello, or given up: the place is free either way
  if (raced.index() != 0 || !std::get<0>(raced)) co_return;
  auto hello = transport::parse_lane_hello(*std::get<0>(raced), loop->rules.session);
  if (!hello) co_return;
  if (loop->rules.viewer_device && hello->device != *loop->rules.viewer_device) co_return;
  transport::tune_lane_socket(socket->native_handle(), hello->lane);
  // Named, not temporary: GCC 12 mishandles temporaries that live across a co_await.
  transport::AcceptedLane admitted{std::move(*socket), std::move(hello->lane), std::move(hello->device)};
  if (!co_await loop->lanes.send(std::move(admitted))) {
    boost::system::error_code ignored;
    loop->listener->close(ignored);  // the owner is gone: end the loop
  }
}

asio::awaitable<bool> stop_changed(StopReceiver& stop) {
  (void)co_await stop.changed();
  co_return true;
}

asio::awaitable<std::optional<tcp::socket>> accept_one(tcp::acceptor& listener) {
  auto [error, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
  if (error) {
    if (error != asio::error::operation_aborted && listener.is_open())
      log_line("parallel", "P2P accept failed: " + error.message());
    co_return std::nullopt;
  }
  co_return std::move(socket);
}

asio::awaitable<void> run_loop(std::shared_ptr<Loop> loop, StopReceiver stop) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (stop.is_closed() || stop.get() || !loop->listener->is_open()) break;
    auto raced = co_await (stop_changed(stop) || accept_one(*loop->listener));
    if (raced.index() == 0) continue;
    auto& accepted = std::get<1>(raced);
    if (!accepted) break;
    boost::system::error_code error;
    const tcp::endpoint peer = accepted->remote_endpoint(error);
    if (error) continue;
    Pending& pending = loop->pending;
    const asio::ip::address source = peer.address();
    if (pending.by_source[source] >= loop->limits.pending_per_source) pending.drop_oldest(source);
    if (pending.entries.size() >= loop->limits.pending) pending.drop_oldest(std::nullopt);
    auto socket = std::make_shared<tcp::socket>(std::move(*accepted));
    const std::uint64_t id = pending.next_id++;
    pending.entries.push_back(Pending::Entry{id, source, socket});
    ++pending.by_source[source];
    asio::co_spawn(executor, admit(loop, socket, id), asio::detached);
  }
  boost::system::error_code ignored;
  loop->listener->close(ignored);
  for (auto& entry : loop->pending.entries) entry.socket->close(ignored);
}

}  // namespace

transport::P2pListenerHandle start_lan_accept_loop(const asio::any_io_executor& executor, tcp::acceptor listener,
                                        transport::P2pAcceptRules rules, LanAdmissionLimits limits) {
  auto [stop_tx, stop_rx] = make_stop_signal();
  auto [lanes_tx, lanes_rx] = make_channel<transport::AcceptedLane>(transport::kAcceptedLaneCapacity);
  auto loop = std::make_shared<Loop>();
  loop->rules = std::move(rules);
  loop->limits = limits;
  loop->lanes = std::move(lanes_tx);
  loop->listener = std::make_shared<tcp::acceptor>(std::move(listener));
  spawn(executor, "parallel", run_loop(std::move(loop), std::move(stop_rx)));
  return transport::P2pListenerHandle{transport::P2pListenerStop(std::move(stop_tx), next_owner_token.fetch_add(1)), std::move(lanes_rx)};
}

}  // namespace kavlud::parallel_transport
