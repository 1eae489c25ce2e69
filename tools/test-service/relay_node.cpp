#include "relay_node.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <deque>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

namespace kavlud::test_service {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One peer connection, plain or TLS.
struct Peer {
  explicit Peer(tcp::socket s) : plain(std::move(s)) {}
  Peer(tcp::socket s, asio::ssl::context& ctx) : plain(std::move(s)) {
    tls.emplace(std::move(plain), ctx);
  }
  tcp::socket plain;
  std::optional<asio::ssl::stream<tcp::socket>> tls;
  std::string session, lane;

  tcp::socket& socket() { return tls ? tls->next_layer() : plain; }
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) {
    auto [ec, n] = tls ? co_await tls->async_read_some(buffer, asio::as_tuple(asio::use_awaitable))
                       : co_await plain.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    co_return ec ? 0 : n;
  }
  asio::awaitable<bool> write(asio::const_buffer buffer) {
    auto [ec, n] = tls ? co_await asio::async_write(*tls, buffer, asio::as_tuple(asio::use_awaitable))
                       : co_await asio::async_write(plain, buffer, asio::as_tuple(asio::use_awaitable));
    co_return !ec && n == buffer.size();
  }
  void close() {
    boost::system::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }
};

std::map<std::string, std::string> hello_fields(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream in(line);
  std::string token;
  while (in >> token) {
    const auto eq = token.find('=');
    if (eq != std::string::npos) fields[token.substr(0, eq)] = token.substr(eq + 1);
  }
  return fields;
}

}  // namespace

struct TestRelayNode::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;

  mutable std::mutex mutex;  // guards everything below
  std::map<std::string, std::string> tokens;
  std::deque<std::string> refusals;
  bool silent = false;
  bool never_pair = false;
  bool frozen = false;
  // Waiting peers by (session, lane, role): at most one per role, the newest.
  std::map<std::tuple<std::string, std::string, std::string>, std::shared_ptr<Peer>> waiting;
  asio::steady_timer thaw{io, asio::steady_timer::time_point::max()};  // cancelled when pairs thaw
  std::vector<std::pair<std::weak_ptr<Peer>, std::weak_ptr<Peer>>> pairs;
  std::vector<std::shared_ptr<Peer>> held;
  std::vector<std::string> hellos;
  std::map<std::string, std::size_t> pairings;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // A relay forwards small frames at once; without this, the last short
      // piece of a frame waits for the other side's delayed acknowledgement.
      boost::system::error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      auto peer = tls ? std::make_shared<Peer>(std::move(socket), *tls) : std::make_shared<Peer>(std::move(socket));
      asio::co_spawn(io, serve(peer), asio::detached);
    }
  }

  asio::awaitable<std::optional<std::string>> read_hello(Peer& peer, std::string& rest) {
    std::string data;
    std::array<char, 1024> block{};
    for (;;) {
      const auto nl = data.find('\n');
      if (nl != std::string::npos) {
        rest = data.substr(nl + 1);
        co_return data.substr(0, nl);
      }
      if (data.size() > 4096) co_return std::nullopt;
      const std::size_t n = co_await peer.read_some(asio::buffer(block));
      if (n == 0) co_return std::nullopt;
      data.append(block.data(), n);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Peer> peer) {
    if (peer->tls) {
      auto [ec] = co_await peer->tls->async_handshake(asio::ssl::stream_base::server,
                                                       asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
    std::string rest;
    auto line = co_await read_hello(*peer, rest);
    if (!line) co_return;
    auto fields = hello_fields(*line);
    std::string answer;
    std::shared_ptr<Peer> partner;
    std::shared_ptr<Peer> replaced;
    {
      std::lock_guard lock(mutex);
      hellos.push_back(*line);
      peer->session = fields["session"];
      peer->lane = fields["lane"];
      if (!refusals.empty()) {
        answer = refusals.front();
        refusals.pop_front();
      } else if (auto t = tokens.find(peer->session); t != tokens.end() && fields["token"] != t->second) {
        answer = "ERR invalid token";
      } else if (silent || never_pair) {
        held.push_back(peer);
        co_return;
      } else if (const std::string& role = fields["role"]; role != "initiator" && role != "target") {
        answer = "ERR invalid role";
      } else {
        // An initiator pairs with a target of the same session and lane.
        const std::string other = role == "initiator" ? "target" : "initiator";
        auto found = waiting.find(std::make_tuple(peer->session, peer->lane, other));
        if (found == waiting.end()) {
          // A second peer of one role replaces the first: a lane that gave up
          // waiting and came back is the live one. The partner answers both.
          auto& slot = waiting[std::make_tuple(peer->session, peer->lane, role)];
          replaced = std::exchange(slot, peer);
        } else {
          partner = found->second;
          waiting.erase(found);
          pairs.emplace_back(peer, partner);
          ++pairings[peer->lane];
        }
      }
    }
    if (replaced) {
      static const std::string gone = "ERR replaced\n";
      (void)co_await replaced->write(asio::buffer(gone));
      replaced->close();
    }
    if (answer.empty() && !partner) co_return;
    if (!partner) {
      answer += "\n";
      (void)co_await peer->write(asio::buffer(answer));
      peer->close();
      co_return;
    }
    static const std::string ok = "OK\n";
    if (!co_await partner->write(asio::buffer(ok)) || !co_await peer->write(asio::buffer(ok))) {
      peer->close();
      partner->close();
      co_return;
    }
    if (!rest.empty()) (void)co_await partner->write(asio::buffer(rest));
    asio::co_spawn(io, forward(peer, partner), asio::detached);
    asio::co_spawn(io, forward(partner, peer), asio::detached);
  }

  bool is_frozen() {
    std::lock_guard lock(mutex);
    return frozen;
  }

  asio::awaitable<void> forward(std::shared_ptr<Peer> from, std::shared_ptr<Peer> to) {
    std::vector<char> block(65'536);
    for (;;) {
      const std::size_t n = co_await from->read_some(asio::buffer(block));
      if (n == 0) break;
      // Frozen: the bytes wait here, in order, until the pairs thaw.
      while (is_frozen()) (void)co_await thaw.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!co_await to->write(asio::buffer(block.data(), n))) break;
    }
    from->close();
    to->close();
  }
};

TestRelayNode::TestRelayNode(RelayNodeOptions options) : impl_(std::make_shared<Impl>()) {
  if (options.tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(options.tls->server_cert_pem));
    impl_->tls->use_private_key(asio::buffer(options.tls->server_key_pem), asio::ssl::context::pem);
  }
  const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(local.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(local);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

TestRelayNode::~TestRelayNode() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TestRelayNode::port() const noexcept { return impl_->acceptor.local_endpoint().port(); }

void TestRelayNode::require_token(const std::string& session, const std::string& token) {
  std::lock_guard lock(impl_->mutex);
  impl_->tokens[session] = token;
}

void TestRelayNode::refuse_next(const std::string& line, std::size_t count) {
  std::lock_guard lock(impl_->mutex);
  for (std::size_t i = 0; i < count; ++i) impl_->refusals.push_back(line);
}

void TestRelayNode::set_silent(bool silent) {
  std::lock_guard lock(impl_->mutex);
  impl_->silent = silent;
}

void TestRelayNode::set_never_pair(bool never) {
  std::lock_guard lock(impl_->mutex);
  impl_->never_pair = never;
}

void TestRelayNode::freeze_pairs(bool frozen) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->frozen = frozen;
  }
  if (!frozen) {
    Impl* impl = impl_.get();  // the io thread runs handlers only while the node lives
    asio::post(impl->io, [impl] { impl->thaw.cancel(); });
  }
}

void TestRelayNode::drop_pairs(const std::string& lane) {
  std::vector<std::shared_ptr<Peer>> victims;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& [a, b] : impl_->pairs) {
      auto pa = a.lock(), pb = b.lock();
      if (pa && (lane.empty() || pa->lane == lane)) {
        victims.push_back(pa);
        if (pb) victims.push_back(pb);
      }
    }
  }
  asio::post(impl_->io, [victims] {
    for (auto& peer : victims) peer->close();
  });
}

std::vector<std::string> TestRelayNode::hellos() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->hellos;
}

std::size_t TestRelayNode::pairings(const std::string& lane) const {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->pairings.find(lane);
  return found == impl_->pairings.end() ? 0 : found->second;
}

}  // namespace kavlud::test_service
