// The REST client against the local test service over TLS on 127.0.0.1:
// what goes on the wire, and how every kind of failure is reported.

#include "loopback_fixture.hpp"

#include "api/transfer_pool.hpp"
#include "common/tests/process_counts.hpp"
#include "common/tests/test_time.hpp"
#include "records/records.hpp"
#include "test_ca.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace kavlud::api {
namespace {

using test_service::Answer;
using test_service::Fault;
using kavlud::testing::open_local_sockets;
using testing::LoopbackTest;
using Clock = std::chrono::steady_clock;

constexpr const char* kDevice =
    R"({"id":"d-1","kavlud_id":"123456789","identity_key_version":1,"name":"Desk","platform":"linux"})";

auto decode_device = [](std::string_view body) { return records::parse_record<records::Device>(body); };

class ClientLoopback : public LoopbackTest {
 protected:
  std::expected<records::Device, ApiError> get_device(const ApiClient& c, std::string path = "/api/devices/me") {
    auto response = run(send_get(c, std::move(path)));
    if (!response) return std::unexpected(response.error());
    return read_json_response(*response, decode_device);
  }
  std::expected<records::Device, ApiError> patch_device(const ApiClient& c, std::string body = "{}") {
    auto response = run(send_patch(c, "/api/devices/me", std::move(body)));
    if (!response) return std::unexpected(response.error());
    return read_json_response(*response, decode_device);
  }
  void answer_next(std::string method, std::string path, std::uint16_t status, std::string body,
                   Fault fault = Fault::none, std::chrono::milliseconds delay = {}) {
    service->script(std::move(method), std::move(path), Answer{status, {}, std::move(body), delay, fault});
  }
};

TEST_F(ClientLoopback, HeadersGoInTheirOrderAndNothingElseIsAdded) {
  const ApiClient c = set_api_language(client("tok-1"), "sr");
  answer_next("GET", "/api/devices/me", 200, kDevice);
  ASSERT_TRUE(get_device(c));
  answer_next("PATCH", "/api/devices/me", 200, kDevice);
  ASSERT_TRUE(patch_device(c, R"({"name":"x"})"));
  answer_next("DELETE", "/api/x", 200, "{}");
  ASSERT_TRUE(run(send_delete(c, "/api/x", "{}")));
  answer_next("POST", "/api/y", 200, "{}");
  ASSERT_TRUE(run(send_post(c, "/api/y", std::nullopt, TokenUse::With)));
  answer_next("POST", "/api/z", 200, "{}");
  ASSERT_TRUE(run(send_post(c, "/api/z", std::nullopt, TokenUse::Without)));

  const auto requests = service->requests();
  ASSERT_EQ(requests.size(), 5u);
  using Names = std::vector<std::string>;
  EXPECT_EQ(requests[0].header_names(),
            (Names{"host", "accept", "accept-language", "cache-control", "pragma", "authorization"}));
  const Names with_body{"host", "accept", "accept-language", "content-type", "authorization", "content-length"};
  EXPECT_EQ(requests[1].header_names(), with_body);
  EXPECT_EQ(requests[2].header_names(), with_body);
  EXPECT_EQ(requests[3].header_names(), with_body);
  EXPECT_EQ(requests[4].header_names(), (Names{"host", "accept", "accept-language", "content-type", "content-length"}));

  const auto& get = requests[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(*get.header("accept"), "application/json");
  EXPECT_EQ(*get.header("accept-language"), "sr");
  EXPECT_EQ(*get.header("cache-control"), "no-cache, no-store, max-age=0");
  EXPECT_EQ(*get.header("pragma"), "no-cache");
  EXPECT_EQ(*get.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(requests[1].method, "PATCH");
  EXPECT_EQ(requests[1].body, R"({"name":"x"})");
  EXPECT_EQ(*requests[1].header("content-type"), "application/json");
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[2].body, "{}");
  // A POST without a body has an empty body, but still says it is JSON.
  EXPECT_EQ(requests[3].body, "");
  EXPECT_EQ(*requests[3].header("content-length"), "0");
  EXPECT_EQ(*requests[3].header("content-type"), "application/json");
  EXPECT_EQ(requests[4].header("authorization"), nullptr) << "the token goes only where it is asked for";
}

TEST_F(ClientLoopback, PathsAreAppendedToTheBaseUrlAsTheyAre) {
  const ApiClient c = new_api_client(service->base_url() + "/api///", "t", short_limits());
  answer_next("GET", "/api/api/devices/me", 200, kDevice);
  ASSERT_TRUE(get_device(c));
  EXPECT_EQ(service->requests().at(0).target, "/api/api/devices/me");
}

TEST_F(ClientLoopback, MissingTokenSendsNothing) {
  const ApiClient c = client(std::nullopt);
  auto patched = run(send_patch(c, "/api/devices/me", "{}"));
  ASSERT_FALSE(patched);
  EXPECT_EQ(patched.error().text(), "authorization token is missing");
  auto got = run(send_get(c, "/api/devices/pairing-code"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ApiError::Kind::MissingToken);
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(ClientLoopback, ErrorAnswersBecomeApiErrors) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string text;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {401, R"({"message":"Token revoked.","code":"token_revoked"})", "Token revoked.", "token_revoked"},
      {401, "", "Access denied.", std::nullopt},
      {403, R"({"message":""})", "Access denied.", std::nullopt},
      {404, "{}", "Resource not found.", std::nullopt},
      {422, R"({"errors":{"name":["Name is taken."],"city":["City unknown.","x"],"age":[1,"y"],"email":[]}})",
       "City unknown.", std::nullopt},
      {503, "<html><body><h1>503 Service Unavailable</h1></body></html>", "The server is temporarily unavailable.",
       std::nullopt},
      {502, "Bad gateway", "The server is temporarily unavailable.", std::nullopt},
      {500, "<html>oops</html>", "The request could not be completed.", std::nullopt},
      {418, "", "The request could not be completed.", std::nullopt},
      // A redirect without a place to go is an error answer too.
      {302, "", "The request could not be completed.", std::nullopt},
  };
  const ApiClient c = client("t");
  for (const Case& k : cases) {
    answer_next("GET", "/api/devices/me", k.status, k.body);
    auto got = get_device(c);
    ASSERT_FALSE(got) << k.status;
    ASSERT_EQ(got.error().kind(), ApiError::Kind::Api) << k.status;
    EXPECT_EQ(got.error().text(), k.text) << k.status;
    EXPECT_EQ(got.error().status(), k.status);
    EXPECT_EQ(std::get<ApiFailure>(got.error().value()).code, k.code) << k.status;
  }
}

TEST_F(ClientLoopback, SuccessThatDoesNotDecodeIsANetworkError) {
  const ApiClient c = client("t");
  for (const char* body : {"", R"({"id":"d-1","kavlud_id":"1","identity_key_version":1,"name":"n"})",
                           "<html></html>", R"({"id":"d-1"} {})"}) {
    answer_next("GET", "/api/devices/me", 200, body);
    auto got = get_device(c);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().kind(), ApiError::Kind::Network) << body;
    EXPECT_TRUE(got.error().text().starts_with("network error: the answer body could not be decoded: "))
        << got.error().text();
  }
}

TEST_F(ClientLoopback, TimeOutsEndTheRequestHoweverFarItGot) {
  ApiLimits limits;
  limits.connect_timeout = std::chrono::milliseconds(300);
  limits.request_timeout = std::chrono::milliseconds(400);
  const ApiClient c = client("t", limits);
  struct Case {
    const char* name;
    std::uint16_t status;
    Fault fault;
    std::chrono::milliseconds delay;
  };
  const Case cases[] = {
      {"no answer", 200, Fault::none, std::chrono::milliseconds(5000)},
      {"success body stalls", 200, Fault::partial_body_and_hold, {}},
      {"error body stalls", 500, Fault::partial_body_and_hold, {}},
  };
  for (const Case& k : cases) {
    answer_next("GET", "/api/devices/me", k.status, kDevice, k.fault, k.delay);
    const auto start = Clock::now();
    auto got = get_device(c);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(got) << k.name;
    EXPECT_EQ(got.error().kind(), ApiError::Kind::Network) << k.name << ": " << got.error().text();
    EXPECT_LT(took, std::chrono::milliseconds(2000)) << k.name;
  }

  // A TLS handshake that never completes is bounded by the connect limit.
  service->set_stall_handshakes(true);
  const auto start = Clock::now();
  auto got = get_device(c);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ApiError::Kind::Network) << got.error().text();
}

// A listener on 127.0.0.1 that takes every connection and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "could not listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        std::lock_guard lock(mutex_);
        clients_.push_back(client);
      }
    });
  }
  ~SilentListener() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    for (const int client : clients_) ::close(client);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::size_t accepted() {
    std::lock_guard lock(mutex_);
    return clients_.size();
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> clients_;
};

TEST_F(ClientLoopback, TheTimeLimitCountsFromTheRequestNotFromAFreeTransferThread) {
  SilentListener silent;
  ApiLimits limits;
  limits.connect_timeout = std::chrono::milliseconds(1000);
  limits.request_timeout = std::chrono::milliseconds(1000);
  const ApiClient c = new_api_client("http://127.0.0.1:" + std::to_string(silent.port()), "t", limits);
  // Every transfer thread waits on a server that never answers...
  auto finished = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t i = 0; i < TransferPool::max_threads; ++i) {
    spawn(*runtime, "test",
          [](const ApiClient& client, std::shared_ptr<std::atomic<std::size_t>> done) -> boost::asio::awaitable<void> {
            (void)co_await send_get(client, "/api/devices/me");
            ++*done;
          }(c, finished));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (silent.accepted() < TransferPool::max_threads && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(silent.accepted(), TransferPool::max_threads);
  // ...so the next request waits for one, and that wait is part of its limit.
  const auto start = Clock::now();
  auto queued = run(send_get(c, "/api/devices/me"));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().kind(), ApiError::Kind::Network);
  EXPECT_LT(took, std::chrono::milliseconds(1600));
  // The client outlives every request that uses it.
  while (finished->load() < TransferPool::max_threads && Clock::now() < deadline + std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(finished->load(), TransferPool::max_threads);
}

TEST_F(ClientLoopback, LostConnectionsAndRefusedPorts) {
  const ApiClient c = client("t");
  answer_next("GET", "/api/devices/me", 200, kDevice, Fault::drop_connection);
  auto dropped = get_device(c);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind(), ApiError::Kind::Network);

  // Status and headers arrived: a cut success body is a network error, a cut
  // error body counts as absent.
  answer_next("GET", "/api/devices/me", 200, kDevice, Fault::partial_body_and_close);
  auto cut = get_device(c);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), ApiError::Kind::Network);
  answer_next("GET", "/api/devices/me", 404, R"({"message":"Gone for good."})", Fault::partial_body_and_close);
  auto cut_error = get_device(c);
  ASSERT_FALSE(cut_error);
  EXPECT_EQ(cut_error.error().text(), "Resource not found.");

  const std::string base = service->base_url();
  service->stop();
  const ApiClient refused = new_api_client(base, "t", short_limits());
  auto got = get_device(refused);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ApiError::Kind::Network);
  EXPECT_TRUE(got.error().text().starts_with("network error: ")) << got.error().text();
}

TEST_F(ClientLoopback, AnswerBodiesAreBoundedBeforeTheyAreKept) {
  ApiLimits limits = short_limits();
  limits.max_body_bytes = 1024;
  const ApiClient c = client("t", limits);
  const std::string big = std::string(R"({"message":")") + std::string(4096, 'x') + R"("})";
  answer_next("GET", "/api/devices/me", 200, big);
  auto got = get_device(c);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "network error: the answer body could not be read: the answer body is larger than 1024 bytes");
  answer_next("GET", "/api/devices/me", 422, big);
  auto refused = get_device(c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Check the information you entered.");
}

TEST_F(ClientLoopback, OnlyTheBuiltInRootsAndTestAnchorsAreTrusted) {
  tls::clear_test_trust_anchors();
  // The system's default places are not consulted either.
  const auto dir = std::filesystem::temp_directory_path() / ("kavlud-h6-ca-" + std::to_string(::getpid()));
  ASSERT_TRUE(test_service::write_test_certificates(service->certificates(), dir));
  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", (dir / "ca.pem").c_str(), 1);
  auto got = get_device(client("t"));
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("CURL_CA_BUNDLE");
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ApiError::Kind::Network) << got.error().text();
  EXPECT_TRUE(service->requests().empty()) << "nothing may be sent to an unverified server";
}

TEST_F(ClientLoopback, ServerNameIsChecked) {
  test_service::TestCertificateOptions options;
  options.server_names = {"service.invalid"};
  auto certs = test_service::make_test_certificates(options);
  ASSERT_TRUE(certs);
  test_service::ServiceOptions service_options;
  service_options.certificates = *certs;
  auto other = test_service::TestService::start(service_options);
  ASSERT_TRUE(other);
  ASSERT_TRUE(tls::add_test_trust_anchor(certs->ca_pem));
  auto got = get_device(new_api_client((*other)->base_url(), "t", short_limits()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ApiError::Kind::Network);
  EXPECT_TRUE((*other)->requests().empty());
}

TEST_F(ClientLoopback, RedirectsKeepTheTokenWithItsOrigin) {
  const ApiClient c = client("secret-token");
  const std::string same = service->base_url() + "/api/moved";
  service->script("GET", "/api/devices/me", Answer{307, {{"location", same}}, "", {}, {}});
  service->script("GET", "/api/moved", Answer{200, {}, kDevice, {}, {}});
  ASSERT_TRUE(get_device(c));
  auto requests = service->requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_NE(requests[1].header("authorization"), nullptr);
  EXPECT_EQ(*requests[1].header("authorization"), "Bearer secret-token");

  // "localhost" is another origin than "127.0.0.1", though the same server.
  service->clear_requests();
  const std::string other = "https://localhost:" + std::to_string(service->port()) + "/api/elsewhere";
  service->script("GET", "/api/devices/me", Answer{302, {{"location", other}}, "", {}, {}});
  service->script("GET", "/api/elsewhere", Answer{200, {}, kDevice, {}, {}});
  ASSERT_TRUE(get_device(c));
  requests = service->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("authorization"), nullptr);

  // 303 turns a PATCH into a GET without its body.
  service->clear_requests();
  service->script("PATCH", "/api/devices/me", Answer{303, {{"location", "/api/after"}}, "", {}, {}});
  service->script("GET", "/api/after", Answer{200, {}, kDevice, {}, {}});
  ASSERT_TRUE(patch_device(c, R"({"name":"n"})"));
  requests = service->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[1].header("content-type"), nullptr);
  EXPECT_NE(requests[1].header("authorization"), nullptr);
}

TEST_F(ClientLoopback, ABodyIsReSentOnlyToItsOwnOrigin) {
  const ApiClient c = client("t");
  const std::string body = R"({"pairing_code":"482913"})";
  // 307 and 308 keep the method and its body: to the same origin they do.
  service->script("POST", "/api/sessions", Answer{308, {{"location", "/api/sessions/again"}}, "", {}, {}});
  service->script("POST", "/api/sessions/again", Answer{200, {}, "{}", {}, {}});
  auto same = run(send_post(c, "/api/sessions", body, TokenUse::Without));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 200);
  ASSERT_EQ(service->requests().size(), 2u);
  EXPECT_EQ(service->requests()[1].body, body);

  // Another origin never sees the body, whichever of the two codes.
  const std::string other = "https://localhost:" + std::to_string(service->port()) + "/api/elsewhere";
  for (const std::uint16_t status : {std::uint16_t{307}, std::uint16_t{308}}) {
    service->clear_requests();
    service->script("POST", "/api/sessions", Answer{status, {{"location", other}}, "", {}, {}});
    service->script("POST", "/api/elsewhere", Answer{200, {}, "{}", {}, {}});
    auto moved = run(send_post(c, "/api/sessions", body, TokenUse::Without));
    ASSERT_FALSE(moved) << status;
    EXPECT_EQ(moved.error().kind(), ApiError::Kind::Network) << status;
    EXPECT_EQ(service->requests().size(), 1u) << status;
  }
}

TEST_F(ClientLoopback, HeaderValuesCannotCarryFurtherHeaders) {
  const ApiClient bad_language = set_api_language(client("t"), "en\r\nx-injected: 1");
  auto got = get_device(bad_language);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ApiError::Kind::Network);
  auto bad_token = get_device(client(std::string("t\nx-injected: 1")));
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(bad_token.error().kind(), ApiError::Kind::Network);
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(ClientLoopback, PlainHttpCarriesTheTokenOnlyOnThisMachine) {
  test_service::ServiceOptions plain_options;
  plain_options.tls = false;
  auto plain = test_service::TestService::start(plain_options);
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_TRUE((*plain)->base_url().starts_with("http://127.0.0.1:"));
  (*plain)->script("GET", "/api/devices/me", Answer{200, {}, kDevice, {}, {}});
  const ApiClient local = new_api_client((*plain)->base_url(), "dev-token", short_limits());
  ASSERT_TRUE(get_device(local));
  ASSERT_EQ((*plain)->requests().size(), 1u);
  EXPECT_EQ(*(*plain)->requests()[0].header("authorization"), "Bearer dev-token");

  // From HTTPS to plain HTTP on this machine the redirect is followed, but
  // the token stays behind with its origin.
  (*plain)->clear_requests();
  (*plain)->script("GET", "/api/plain", Answer{200, {}, kDevice, {}, {}});
  service->script("GET", "/api/devices/me",
                  Answer{308, {{"location", (*plain)->base_url() + "/api/plain"}}, "", {}, {}});
  ASSERT_TRUE(get_device(client("secret")));
  ASSERT_EQ((*plain)->requests().size(), 1u);
  EXPECT_EQ((*plain)->requests()[0].header("authorization"), nullptr);
}

// "0.0.0.0" is no name of this machine, yet Linux hands a connection to it to
// 127.0.0.1: what the client would send in clear to another computer shows
// at the local service. Nothing is sent, with or without a token, directly
// or by way of a redirect.
TEST_F(ClientLoopback, PlainHttpOffThisMachineIsRefusedForEveryRequest) {
  test_service::ServiceOptions plain_options;
  plain_options.tls = false;
  auto plain = test_service::TestService::start(plain_options);
  ASSERT_TRUE(plain) << plain.error();
  const std::string elsewhere = "http://0.0.0.0:" + std::to_string((*plain)->port());
  (*plain)->script("POST", "/api/devices/register", Answer{200, {}, "{}", {}, {}});
  (*plain)->script("GET", "/api/devices/me", Answer{200, {}, kDevice, {}, {}});
  const ApiClient tokenless = new_api_client(elsewhere, std::nullopt, short_limits());
  auto registered = run(send_post(tokenless, "/api/devices/register", R"({"name":"Desk"})", TokenUse::Without));
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().kind(), ApiError::Kind::Network);
  EXPECT_FALSE(get_device(new_api_client(elsewhere, "dev-token", short_limits())));
  EXPECT_TRUE((*plain)->requests().empty());

  // A redirect there from this machine's plain service is refused too.
  (*plain)->script("GET", "/api/moved", Answer{308, {{"location", elsewhere + "/api/devices/me"}}, "", {}, {}});
  auto moved = get_device(new_api_client((*plain)->base_url(), "dev-token", short_limits()), "/api/moved");
  EXPECT_FALSE(moved);
  EXPECT_EQ((*plain)->requests().size(), 1u);
}

TEST_F(ClientLoopback, PlainHttpNeverGoesByWayOfAProxy) {
  test_service::ServiceOptions plain_options;
  plain_options.tls = false;
  auto plain = test_service::TestService::start(plain_options);
  ASSERT_TRUE(plain) << plain.error();
  (*plain)->script("GET", "/api/devices/me", Answer{200, {}, kDevice, {}, {}});
  SilentListener proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) ::setenv(name, proxy_url.c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  auto got = get_device(new_api_client((*plain)->base_url(), "dev-token", short_limits()));
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) ::unsetenv(name);
  ::setenv("NO_PROXY", "*", 1);
  ::setenv("no_proxy", "*", 1);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((*plain)->requests().size(), 1u);
  EXPECT_EQ(proxy.accepted(), 0u);
}

// Answers of `path` held until the service has `count` requests in all:
// requests a client sends one after the other never get them.
void hold_until_requests(test_service::TestService& service, const std::string& path, std::size_t count,
                         Answer answer, int times) {
  answer.hold_until = [&service, count] { return service.requests().size() >= count; };
  answer.hold_limit = kavlud::testing::scaled(std::chrono::milliseconds(10'000));
  service.script("GET", path, std::move(answer), times);
}

TEST_F(ClientLoopback, OneClientServesConcurrentRequests) {
  using namespace boost::asio::experimental::awaitable_operators;
  ApiLimits limits = short_limits();
  limits.request_timeout = std::chrono::milliseconds(15'000) * time_scale();  // past the service's hold
  const ApiClient c = client("t", limits);
  hold_until_requests(*service, "/api/devices/me", 2, Answer{200, {}, kDevice}, -1);
  auto both = run([&]() -> boost::asio::awaitable<bool> {
    auto [a, b] = co_await (send_get(c, "/api/devices/me") && send_get(c, "/api/devices/me"));
    co_return a && b && a->status == 200 && b->status == 200;
  }());
  EXPECT_TRUE(both) << "the second request waited for the first one's answer";
  EXPECT_EQ(service->requests().size(), 2u);
}

TEST_F(ClientLoopback, HandlesOfABurstOfRequestsAreGivenUpOnceUnused) {
  using namespace boost::asio::experimental::awaitable_operators;
  using std::chrono::milliseconds;
  const int scale = time_scale();
  ApiLimits limits = short_limits();
  // Long enough that the handles are still fresh for the request right
  // after the burst on a busy machine.
  limits.idle_handle_limit = milliseconds(1500) * scale;
  limits.request_timeout = milliseconds(15'000) * scale;  // past the service's hold
  const ApiClient c = client("t", limits);
  answer_next("GET", "/api/devices/me", 200, kDevice);
  ASSERT_TRUE(get_device(c));
  const std::size_t one_handle = open_local_sockets();

  // Overlapping requests need handles of their own (how many overlap at
  // once is up to the transfer threads).
  hold_until_requests(*service, "/api/devices/me", service->requests().size() + 2, Answer{200, {}, kDevice}, 3);
  const bool all = run([&]() -> boost::asio::awaitable<bool> {
    auto [a, b, d] = co_await (send_get(c, "/api/devices/me") && send_get(c, "/api/devices/me") &&
                               send_get(c, "/api/devices/me"));
    co_return a && b && d;
  }());
  ASSERT_TRUE(all);
  const std::size_t burst = open_local_sockets();
  ASSERT_GT(burst, one_handle) << "the overlapping requests shared one handle";

  // Kept for reuse while they are fresh, given up by the next request after.
  service->script("GET", "/api/devices/me", Answer{200, {}, kDevice, {}, {}}, 2);
  ASSERT_TRUE(get_device(c));
  EXPECT_EQ(open_local_sockets(), burst);
  std::this_thread::sleep_for(milliseconds(2000) * scale);  // past the idle limit
  ASSERT_TRUE(get_device(c));
  EXPECT_EQ(open_local_sockets(), one_handle) << "the handles of the burst are still held";
}

boost::asio::awaitable<void> get_and_forget(const ApiClient& c) { (void)co_await send_get(c, "/api/devices/me"); }

TEST_F(ClientLoopback, StoppingTheRuntimeEndsTransfersInFlight) {
  ApiLimits limits = short_limits();
  limits.request_timeout = std::chrono::milliseconds(8000);
  const ApiClient c = client("t", limits);
  answer_next("GET", "/api/devices/me", 200, kDevice, Fault::none, std::chrono::milliseconds(7000));
  // A coroutine function, not a lambda: the task outlives this statement.
  spawn(*runtime, "test", get_and_forget(c));
  ASSERT_TRUE(kavlud::testing::eventually_within([&] { return !service->requests().empty(); }));
  ASSERT_EQ(service->requests().size(), 1u);
  const auto start = Clock::now();
  runtime.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
}

TEST_F(ClientLoopback, CancelledRequestEndsWithoutWaitingForTheAnswer) {
  using namespace boost::asio::experimental::awaitable_operators;
  ApiLimits limits = short_limits();
  limits.request_timeout = std::chrono::milliseconds(5000);
  const ApiClient c = client("t", limits);
  answer_next("GET", "/api/devices/me", 200, kDevice, Fault::none, std::chrono::milliseconds(4000));
  const auto start = Clock::now();
  auto raced = run([&]() -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(100));
    auto winner = co_await (send_get(c, "/api/devices/me") || timer.async_wait(boost::asio::use_awaitable));
    co_return winner.index() == 1;
  }());
  EXPECT_TRUE(raced);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace kavlud::api
