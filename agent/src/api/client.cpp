#include "api/client.hpp"

#include "api/http_client.hpp"
#include "api/transfer_pool.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace kavlud::api {

namespace asio = boost::asio;

struct ClientAccess {
  static const std::shared_ptr<HttpClient>& http(const ApiClient& c) { return c.http_; }
};

ApiClient::ApiClient(std::string base_url, std::optional<std::string> token, std::shared_ptr<HttpClient> http)
    : base_url_(std::move(base_url)), token_(std::move(token)), http_(std::move(http)) {}
ApiClient::ApiClient(ApiClient&&) noexcept = default;
ApiClient& ApiClient::operator=(ApiClient&&) noexcept = default;
ApiClient::~ApiClient() = default;

const ApiLimits& ApiClient::limits() const noexcept { return http_->limits(); }

ApiClient new_api_client(std::string_view base_url, std::optional<std::string> token, const ApiLimits& limits) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return ApiClient(std::string(base_url), std::move(token), std::make_shared<HttpClient>(limits));
}

ApiClient set_api_language(ApiClient client, std::string_view language) {
  client.language_ = std::string(language);
  return client;
}

std::expected<std::string, ApiError> authorization_header(const ApiClient& client) {
  if (!client.token()) return std::unexpected(ApiError::missing_token());
  return "Bearer " + *client.token();
}

std::string encode_path_value(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

namespace {

// Runs the transfer on the io_context's transfer pool and resumes the caller
// on its own executor. Cancelling the awaiting operation makes the transfer
// give up at its next progress check.
asio::awaitable<TransferResult> run_transfer(std::shared_ptr<HttpClient> http, HttpRequest request) {
  auto executor = co_await asio::this_coro::executor;
  auto& pool = asio::use_service<TransferPool>(asio::query(executor, asio::execution::context));
  auto initiation = [&pool, http = std::move(http), request = std::move(request)](auto handler) mutable {
    const auto submitted = std::chrono::steady_clock::now();
    auto abandon = std::make_shared<std::atomic<bool>>(false);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([abandon](asio::cancellation_type) { abandon->store(true); });
    auto handler_executor = asio::get_associated_executor(handler);
    pool.submit([&pool, http = std::move(http), request = std::move(request), abandon, h = std::move(handler),
                 handler_executor, submitted](bool run) mutable {
      TransferResult result = run ? http->perform(request, *abandon, pool.stopping(), submitted)
                                  : TransferResult(std::unexpected(std::string("the runtime has stopped")));
      asio::post(handler_executor, [h = std::move(h), result = std::move(result)]() mutable {
        auto s = asio::get_associated_cancellation_slot(h);
        if (s.is_connected()) s.clear();
        std::move(h)(std::move(result));
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(TransferResult)>(
      std::move(initiation), asio::use_awaitable);
}

asio::awaitable<std::expected<HttpResponse, ApiError>> send(const ApiClient& client, HttpMethod method,
                                                            std::string path, std::optional<std::string> body,
                                                            bool with_token) {
  HttpRequest request;
  request.method = method;
  request.url = client.base_url() + path;
  request.headers.emplace_back("accept", "application/json");
  request.headers.emplace_back("accept-language", client.language());
  if (method == HttpMethod::Get) {
    request.headers.emplace_back("cache-control", "no-cache, no-store, max-age=0");
    request.headers.emplace_back("pragma", "no-cache");
  } else {
    request.headers.emplace_back("content-type", "application/json");
  }
  if (with_token) {
    auto header = authorization_header(client);
    if (!header) co_return std::unexpected(header.error());
    request.authorization = std::move(*header);
  }
  request.body = std::move(body);
  auto result = co_await run_transfer(ClientAccess::http(client), std::move(request));
  if (!result) co_return std::unexpected(ApiError::network(std::move(result.error())));
  co_return std::move(*result);
}

}  // namespace

asio::awaitable<std::expected<HttpResponse, ApiError>> send_get(const ApiClient& client, std::string path) {
  return send(client, HttpMethod::Get, std::move(path), std::nullopt, true);
}

asio::awaitable<std::expected<HttpResponse, ApiError>> send_post(const ApiClient& client, std::string path,
                                                                 std::optional<std::string> json_body,
                                                                 TokenUse token) {
  return send(client, HttpMethod::Post, std::move(path), std::move(json_body), token == TokenUse::With);
}

asio::awaitable<std::expected<HttpResponse, ApiError>> send_patch(const ApiClient& client, std::string path,
                                                                  std::string json_body) {
  return send(client, HttpMethod::Patch, std::move(path), std::move(json_body), true);
}

asio::awaitable<std::expected<HttpResponse, ApiError>> send_delete(const ApiClient& client, std::string path,
                                                                   std::string json_body) {
  return send(client, HttpMethod::Delete, std::move(path), std::move(json_body), true);
}

}  // namespace kavlud::api
