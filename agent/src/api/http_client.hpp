#pragma once
// The HTTP client behind ApiClient: libcurl easy handles with the agent's
// settings. Private to the api area. Blocking; run on the blocking pool.

#include "api/client.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kavlud::api {

enum class HttpMethod { Get, Post, Patch, Delete };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Sent in this order, names as given (lower case).
  std::vector<std::pair<std::string, std::string>> headers;
  // The bearer value, sent last as "authorization" and only where the
  // redirect and clear-text rules allow.
  std::optional<std::string> authorization;
  std::optional<std::string> body;
};

// Failures that end a request before any answer: the text is the HTTP
// client's one-line description (the part after "network error: ").
using TransferResult = std::expected<HttpResponse, std::string>;

class HttpClient {
 public:
  explicit HttpClient(const ApiLimits& limits);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  [[nodiscard]] const ApiLimits& limits() const noexcept { return limits_; }

  // Sends `request` and follows redirects. The request time-out counts from
  // `submitted`, when the caller asked for the request: time spent waiting
  // for a free transfer thread is part of it. Returns early once `abandon`
  // or `stopping` becomes true. Thread-safe.
  [[nodiscard]] TransferResult perform(const HttpRequest& request, const std::atomic<bool>& abandon,
                                       const std::atomic<bool>& stopping,
                                       std::chrono::steady_clock::time_point submitted);

 private:
  struct IdleHandle {
    void* curl;  // CURL*
    std::chrono::steady_clock::time_point since;
  };
  void* take_handle();
  void give_back(void* handle);
  // Takes out of `idle_` the handles, other than the one given back last,
  // unused for longer than the limit. Under `mutex_`.
  std::vector<void*> take_stale(std::chrono::steady_clock::time_point now);

  ApiLimits limits_;
  std::mutex mutex_;
  // Handles kept for connection reuse, oldest first. Each one that ran a
  // request holds libcurl's connection cache and its wake-up socket pair.
  std::vector<IdleHandle> idle_;
};

// Whether `host` (as in a URL: a name, an IPv4 literal, or an IPv6 literal
// in brackets) is this machine's loopback: "localhost", 127.0.0.0/8, [::1].
[[nodiscard]] bool is_loopback_host(std::string_view host);

// The parts of an absolute http(s) URL that decide where credentials go.
struct UrlOrigin {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // lower case, IPv6 in brackets
  std::string port;    // explicit or the scheme's default
  friend bool operator==(const UrlOrigin&, const UrlOrigin&) = default;
};

// The origin of `url`, or the parser's complaint; only http and https URLs
// are accepted.
[[nodiscard]] std::expected<UrlOrigin, std::string> url_origin(const std::string& url);

// True when a bearer token may be sent to `target` for a client whose base
// URL has origin `base`: same origin, and either HTTPS or a loopback host.
[[nodiscard]] bool token_may_go_to(const UrlOrigin& base, const UrlOrigin& target);

}  // namespace kavlud::api
