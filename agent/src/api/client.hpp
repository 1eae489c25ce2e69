#pragma once
// The agent's only way of calling the service's REST API.
//
// An ApiClient holds the base URL, the answer language and the device's
// bearer token, and owns one HTTP client (libcurl). Requests run on the
// runtime's blocking pool and are awaited from coroutines; dropping the
// awaiting coroutine abandons the request.

#include "api/api_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace kavlud::api {

// Time limits and bounds of every request. The product's values are the
// defaults; tests shorten them.
struct ApiLimits {
  // Name resolution, TCP connect and TLS handshake together.
  std::chrono::milliseconds connect_timeout{10'000};
  // The whole request, redirects included, until the answer body is read.
  std::chrono::milliseconds request_timeout{10'000};
  // Answer bodies are refused beyond this size before they are buffered.
  std::size_t max_body_bytes = 8u << 20;
  // Redirects followed for one request.
  int max_redirects = 10;
  // A request handle, with its connection, that is kept beyond the one used
  // last is given up once unused this long, so a burst of overlapping
  // requests leaves nothing behind (as the transfer threads that ran them).
  std::chrono::milliseconds idle_handle_limit{5'000};
};

enum class TokenUse { Without, With };

// An answer whose status line and headers arrived.
struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
  // Why the body could not be read to its end (connection lost, too large);
  // `body` then holds nothing useful.
  std::optional<std::string> body_failure;
};

class HttpClient;  // libcurl behind it; private to this area

class ApiClient {
 public:
  ApiClient(ApiClient&&) noexcept;
  ApiClient& operator=(ApiClient&&) noexcept;
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;
  ~ApiClient();

  [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }
  [[nodiscard]] const std::string& language() const noexcept { return language_; }
  [[nodiscard]] const std::optional<std::string>& token() const noexcept { return token_; }
  [[nodiscard]] const ApiLimits& limits() const noexcept;

 private:
  friend ApiClient new_api_client(std::string_view, std::optional<std::string>, const ApiLimits&);
  friend ApiClient set_api_language(ApiClient, std::string_view);
  friend struct ClientAccess;
  ApiClient(std::string base_url, std::optional<std::string> token, std::shared_ptr<HttpClient> http);

  std::string base_url_;
  std::string language_ = "en";
  std::optional<std::string> token_;
  std::shared_ptr<HttpClient> http_;
};

// A client for `base_url` (every trailing "/" removed) with language "en".
// Aborts the program with "failed to build HTTP client" when libcurl cannot
// be initialised.
[[nodiscard]] ApiClient new_api_client(std::string_view base_url, std::optional<std::string> token,
                                       const ApiLimits& limits = {});

// The same client, answering in `language` from now on.
[[nodiscard]] ApiClient set_api_language(ApiClient client, std::string_view language);

// "Bearer <token>", or MissingToken.
[[nodiscard]] std::expected<std::string, ApiError> authorization_header(const ApiClient& client);

// Percent-encodes a value for a path segment or a query value: every byte
// but A-Z, a-z, 0-9, "-", ".", "_" and "~" becomes "%XX" (upper-case hex).
[[nodiscard]] std::string encode_path_value(std::string_view value);

// The four requests. `path` begins with "/" and is appended to the base URL
// as it is; values inside it must already be encoded. They fail with
// MissingToken before sending when the token is needed and absent, and with
// Network when no answer's status line and headers arrive. An answer of any
// status is returned as it is. The client must outlive the call.
[[nodiscard]] boost::asio::awaitable<std::expected<HttpResponse, ApiError>> send_get(const ApiClient& client,
                                                                                     std::string path);
[[nodiscard]] boost::asio::awaitable<std::expected<HttpResponse, ApiError>> send_post(
    const ApiClient& client, std::string path, std::optional<std::string> json_body, TokenUse token);
[[nodiscard]] boost::asio::awaitable<std::expected<HttpResponse, ApiError>> send_patch(const ApiClient& client,
                                                                                       std::string path,
                                                                                       std::string json_body);
[[nodiscard]] boost::asio::awaitable<std::expected<HttpResponse, ApiError>> send_delete(const ApiClient& client,
                                                                                        std::string path,
                                                                                        std::string json_body);

// Reads an answer: a 2xx body decoded by `decode` (bytes -> expected<T,
// text>), a failure to read or decode it being Network; any other status an
// Api error by map_api_error.
template <class Decode>
[[nodiscard]] auto read_json_response(const HttpResponse& response, Decode&& decode)
    -> std::expected<typename std::invoke_result_t<Decode, std::string_view>::value_type, ApiError> {
  if (response.status < 200 || response.status > 299) {
    return std::unexpected(api_error_from_answer(
        response.status, response.body_failure ? std::nullopt : std::optional<std::string_view>(response.body)));
  }
  if (response.body_failure)
    return std::unexpected(ApiError::network("the answer body could not be read: " + *response.body_failure));
  auto decoded = decode(std::string_view(response.body));
  if (!decoded) return std::unexpected(ApiError::network("the answer body could not be decoded: " + decoded.error()));
  return std::move(*decoded);
}

}  // namespace kavlud::api
