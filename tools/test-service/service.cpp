#include "service.hpp"

#include "session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

namespace kavlud::test_service {

namespace asio = boost::asio;

const std::string* RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                               std::tolower(static_cast<unsigned char>(b)); }))
      return &value;
  }
  return nullptr;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& [key, value] : headers) {
    std::string lower = key;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    names.push_back(std::move(lower));
  }
  return names;
}

struct TestService::Impl {
  // Declared so that the TLS context outlives the io_context, whose
  // destruction ends every connection that still uses it.
  asio::ssl::context tls{asio::ssl::context::tls_server};
  // Before the io_context too: connections still use it while it ends.
  std::unique_ptr<SignalingHub> hub;
  std::unique_ptr<DeviceEventChannel> device_events;
  std::unique_ptr<TestRelayNode> relay;
  asio::io_context io{1};
  asio::ip::tcp::acceptor acceptor{io};
  SessionHooks hooks;
  bool use_tls = true;
  std::uint16_t port = 0;
  std::thread thread;
  bool stopped = false;
};

namespace {

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, asio::ssl::context& tls, bool use_tls,
                                  SessionHooks hooks) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    if (use_tls) {
      start_https_session(std::move(socket), tls, hooks);
    } else {
      start_http_session(std::move(socket), hooks);
    }
  }
}

bool path_matches(std::string_view pattern, std::string_view path) {
  for (;;) {
    const auto p = pattern.find('/');
    const auto q = path.find('/');
    const auto pseg = pattern.substr(0, p);
    const auto qseg = path.substr(0, q);
    if (pseg != "*" && pseg != qseg) return false;
    if (p == std::string_view::npos || q == std::string_view::npos) return p == q;
    pattern.remove_prefix(p + 1);
    path.remove_prefix(q + 1);
  }
}

Answer json_answer(std::uint16_t status, const nlohmann::json& body) { return Answer{status, {}, body.dump(), {}, {}}; }

// GET /download/<name>: the file of that name in `folder`. Only a plain file
// name counts (letters, digits, ".", "_", "+", "-", not starting with "."),
// so a request never reaches outside the folder.
Answer download_answer(const std::filesystem::path& folder, const RecordedRequest& request) {
  const std::string_view name = std::string_view(request.path).substr(std::string_view("/download/").size());
  const bool plain = !name.empty() && name.front() != '.' && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '-';
  });
  if (request.method != "GET" || !plain) return json_answer(404, {{"message", "Not found."}});
  std::ifstream in(folder / name, std::ios::binary);
  if (!in) return json_answer(404, {{"message", "Not found."}});
  Answer answer;
  answer.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const bool manifest = name.ends_with(".json");
  answer.headers.emplace_back("content-type", manifest ? "application/json" : "application/octet-stream");
  return answer;
}

}  // namespace

TestService::TestService() : impl_(std::make_unique<Impl>()) {}

TestService::~TestService() { stop(); }

std::expected<std::unique_ptr<TestService>, std::string> TestService::start(ServiceOptions options) {
  if (options.port == 8090)
    return std::unexpected("port 8090 is refused: the agent's platform profile maps it to production");
  std::unique_ptr<TestService> service(new TestService());
  Impl& impl = *service->impl_;
  impl.use_tls = options.tls;
  if (options.tls) {
    if (!options.certificates) {
      auto made = make_test_certificates();
      if (!made) return std::unexpected(made.error());
      options.certificates = std::move(*made);
    }
    service->certificates_ = *options.certificates;
    boost::system::error_code ec;
    impl.tls.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                         asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    impl.tls.use_certificate_chain(asio::buffer(service->certificates_.server_cert_pem), ec);
    if (!ec) impl.tls.use_private_key(asio::buffer(service->certificates_.server_key_pem), asio::ssl::context::pem, ec);
    if (ec) return std::unexpected("cannot load the server certificate: " + ec.message());
  }

  boost::system::error_code ec;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  impl.acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl.acceptor.bind(endpoint, ec);
  if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + ec.message());
  impl.port = impl.acceptor.local_endpoint().port();
  if (options.relay_node) impl.relay = std::make_unique<TestRelayNode>();
  service->downloads_ = options.downloads;
  {
    std::lock_guard lock(service->mutex_);
    service->state_.host_port = "127.0.0.1:" + std::to_string(impl.port);
    service->state_.scheme = options.tls ? "https" : "http";
    if (TestRelayNode* node = impl.relay.get()) {
      service->state_.relay_port = node->port();
      service->state_.on_relay_session = [node](const std::string& relay_session, const std::string& token) {
        node->require_token(relay_session, token);
      };
    }
  }

  TestService* self = service.get();
  impl.hooks.handler = [self](const RecordedRequest& request) { return self->handle(request); };
  impl.hooks.stall_handshakes = std::make_shared<std::atomic<bool>>(false);
  impl.hub = std::make_unique<SignalingHub>([self](const std::string& channel) -> std::optional<std::string> {
    std::lock_guard lock(self->mutex_);
    if (auto it = self->signaling_tokens_.find(channel); it != self->signaling_tokens_.end()) return it->second;
    for (const auto& [id, session] : self->state_.sessions) {
      const auto signaling = session.find("signaling");
      if (signaling == session.end() || !signaling->is_object()) continue;
      if (signaling->value("channel_id", std::string()) != channel) continue;
      const auto token = signaling->find("join_token");
      if (token != signaling->end() && token->is_string()) return token->get<std::string>();
      return std::nullopt;
    }
    return std::nullopt;
  });
  impl.hooks.signaling = impl.hub.get();
  impl.device_events = std::make_unique<DeviceEventChannel>([self](const std::string& device_id,
                                                                   const std::string& token) {
    std::lock_guard lock(self->mutex_);
    const auto it = self->state_.device_event_tokens.find(token);
    return it != self->state_.device_event_tokens.end() && it->second == device_id;
  });
  impl.hooks.device_events = impl.device_events.get();
  asio::co_spawn(impl.io, accept_loop(impl.acceptor, impl.tls, impl.use_tls, impl.hooks), asio::detached);
  impl.thread = std::thread([&impl] { impl.io.run(); });
  return service;
}

void TestService::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  // Destroying the io_context destroys every suspended connection with it.
  impl_.reset();
}

std::uint16_t TestService::port() const noexcept { return impl_ ? impl_->port : 0; }

std::string TestService::base_url() const {
  std::lock_guard lock(mutex_);
  return state_.scheme + "://" + state_.host_port;
}

const TestCertificates& TestService::certificates() const noexcept { return certificates_; }

std::vector<RecordedRequest> TestService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestService::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void TestService::script(std::string method, std::string path, Answer answer, int times) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(Script{std::move(method), std::move(path), std::move(answer), times});
}

void TestService::clear_scripts() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
}

void TestService::set_stall_handshakes(bool stall) {
  if (impl_) impl_->hooks.stall_handshakes->store(stall);
}

SignalingHub& TestService::signaling() { return *impl_->hub; }

TestRelayNode* TestService::relay() { return impl_ ? impl_->relay.get() : nullptr; }

DeviceEventChannel& TestService::device_events() { return *impl_->device_events; }

void TestService::set_signaling_token(const std::string& channel, const std::string& token) {
  std::lock_guard lock(mutex_);
  signaling_tokens_[channel] = token;
}

DeviceFixture TestService::add_device(const std::string& name) {
  RecordedRequest registration;
  registration.method = "POST";
  registration.target = registration.path = "/api/devices";
  nlohmann::ordered_json body{{"name", name},         {"platform", "linux"},      {"hostname", nullptr},
                              {"agent_version", "0"}, {"public_key", "test-key"}, {"language", "en"}};
  registration.body = body.dump();
  std::lock_guard lock(mutex_);
  const Answer answer = route_request(state_, registration);
  const auto record = nlohmann::json::parse(answer.body);
  return DeviceFixture{record.at("id").get<std::string>(), record.at("kavlud_id").get<std::string>(),
                       record.at("token").get<std::string>()};
}

Answer TestService::handle(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  // Controls for whole-program tests that run the service as a program.
  if (request.path.starts_with("/__test/")) {
    if (request.method == "GET" && request.path == "/__test/requests") {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& r : requests_) {
        nlohmann::json headers = nlohmann::json::array();
        for (const auto& [k, v] : r.headers) headers.push_back({k, v});
        list.push_back({{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}});
      }
      return json_answer(200, list);
    }
    if (request.method == "GET" && request.path == "/__test/sessions") {
      nlohmann::json list = nlohmann::json::array();
      // The connection mode as the agents reported it and the reason the
      // session ended for (null until they do).
      for (const auto& [id, session] : state_.sessions) {
        nlohmann::json mode = nullptr;
        if (const auto it = session.find("connection_mode"); it != session.end()) mode = *it;
        nlohmann::json reason = nullptr;
        if (const auto it = session.find("end_reason"); it != session.end()) reason = *it;
        list.push_back({{"id", id}, {"status", session["status"]}, {"connection_mode", mode}, {"end_reason", reason}});
      }
      return json_answer(200, list);
    }
    // The relay node, for tests of a session that loses its relay: drop
    // every running pair, or stop (or resume) pairing new lanes.
    if (request.method == "POST" && request.path.starts_with("/__test/relay/")) {
      TestRelayNode* node = impl_ ? impl_->relay.get() : nullptr;
      if (node == nullptr) return json_answer(404, {{"message", "No relay node."}});
      if (request.path == "/__test/relay/drop") {
        node->drop_pairs();
        return json_answer(200, nlohmann::json::object());
      }
      if (request.path == "/__test/relay/pairing") {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("paired") || !body["paired"].is_boolean())
          return json_answer(400, {{"message", "paired (true or false) is required"}});
        node->set_never_pair(!body["paired"].get<bool>());
        return json_answer(200, nlohmann::json::object());
      }
      return json_answer(404, {{"message", "Not found."}});
    }
    if (request.method == "POST" && request.path == "/__test/reset") {
      requests_.clear();
      scripts_.clear();
      return json_answer(200, nlohmann::json::object());
    }
    if (request.method == "POST" && request.path == "/__test/script") {
      const auto scripted = nlohmann::json::parse(request.body, nullptr, false);
      if (!scripted.is_object() || !scripted.contains("method") || !scripted.contains("path"))
        return json_answer(400, {{"message", "method and path are required"}});
      Answer answer;
      answer.status = scripted.value("status", std::uint16_t{200});
      answer.body = scripted.value("body", std::string());
      answer.delay = std::chrono::milliseconds(scripted.value("delay_ms", 0));
      if (auto headers = scripted.find("headers"); headers != scripted.end() && headers->is_object()) {
        for (const auto& [name, value] : headers->items())
          if (value.is_string()) answer.headers.emplace_back(name, value.get<std::string>());
      }
      const std::string fault = scripted.value("fault", std::string("none"));
      if (fault == "drop_connection") answer.fault = Fault::drop_connection;
      if (fault == "partial_body_and_close") answer.fault = Fault::partial_body_and_close;
      if (fault == "partial_body_and_hold") answer.fault = Fault::partial_body_and_hold;
      scripts_.push_back(Script{scripted.at("method").get<std::string>(), scripted.at("path").get<std::string>(),
                                std::move(answer), scripted.value("times", 1)});
      return json_answer(200, nlohmann::json::object());
    }
    return json_answer(404, {{"message", "Not found."}});
  }

  requests_.push_back(request);
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    if (it->method == request.method && path_matches(it->path, request.path)) {
      Answer answer = it->answer;
      if (it->remaining > 0 && --it->remaining == 0) scripts_.erase(it);
      return answer;
    }
  }
  if (downloads_ && request.path.starts_with("/download/")) return download_answer(*downloads_, request);
  try {
    // A session that a request made or changed is news for both of its
    // devices (the other side's incoming list, its prompt): each hears
    // "state_changed" over its event channel, as from the real service.
    // Reports about a session change nothing.
    const auto before = state_.sessions;
    Answer answer = route_request(state_, request);
    for (const auto& [id, session] : state_.sessions) {
      const auto old = before.find(id);
      if (old != before.end()) {
        auto was = old->second, is = session;
        was.erase("traffic");
        is.erase("traffic");
        if (was == is) continue;
      }
      for (const char* side : {"initiator_device_id", "target_device_id"}) {
        const auto device = session.find(side);
        if (device != session.end() && device->is_string()) impl_->device_events->notify(device->get<std::string>());
      }
    }
    return answer;
  } catch (const std::exception& e) {
    // A fault of the stand-in itself shows up as a plain 500, not a hang.
    return json_answer(500, {{"message", std::string("test service fault: ") + e.what()}});
  }
}

}  // namespace kavlud::test_service
