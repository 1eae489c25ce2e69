#pragma once
// The HTTP client of update requests (libcurl): HTTPS only, redirects too,
// at most 5 redirects, an 8-second connect limit and a whole-request limit
// given per client, sockets bound to the IPv4 wildcard address, and only the
// agent's built-in trust anchors. The body is handed over chunk by chunk.
// Blocking; run on the blocking pool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavlud::update {

struct UpdateHttpLimits {
  std::chrono::milliseconds connect_timeout{8'000};
  long max_redirects = 5;
};

// The final answer's head, after every redirect.
struct HttpHead {
  std::uint16_t status = 0;
  // The body's exact length when the answer announces one that can be
  // relied on.
  std::optional<std::uint64_t> content_length;
};

// What the caller does with an answer. Each step may end the request: an
// error text ends it with that text; `stop` from on_head ends it without
// reading the body.
class HttpBodySink {
 public:
  enum class Next : std::uint8_t { read_body, stop };
  virtual ~HttpBodySink() = default;
  // Once, before the first chunk (or at the end when the body is empty).
  [[nodiscard]] virtual std::expected<Next, std::string> on_head(const HttpHead& head) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> on_chunk(std::span<const char> chunk) = 0;
};

class UpdateHttpClient {
 public:
  // A client whose requests end after `whole_request` in all. Fails with the
  // HTTP client's description when libcurl cannot be set up.
  [[nodiscard]] static std::expected<UpdateHttpClient, std::string> build(std::chrono::milliseconds whole_request,
                                                                         UpdateHttpLimits limits = {});

  // GET `url` with the one header "Cache-Control: no-cache". Fails with the
  // HTTP client's description of what went wrong ("<what> for <url>"), or
  // with the sink's own error text. `abandon` ends the request early.
  [[nodiscard]] std::expected<void, std::string> get(const std::string& url, HttpBodySink& sink,
                                                     const std::atomic<bool>* abandon = nullptr) const;

  // The text the HTTP client gives a status from 400 to 599.
  [[nodiscard]] static std::string status_error(std::uint16_t status, std::string_view url);

 private:
  UpdateHttpClient(std::chrono::milliseconds whole_request, UpdateHttpLimits limits)
      : whole_request_(whole_request), limits_(limits) {}
  std::chrono::milliseconds whole_request_;
  UpdateHttpLimits limits_;
};

}  // namespace kavlud::update
