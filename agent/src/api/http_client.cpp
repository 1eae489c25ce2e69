#include "api/http_client.hpp"

#include "api/curl_settings.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>

#include "common/log.hpp"

namespace kavlud::api {
namespace {

struct SlistFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct UrlFree {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
struct CurlFreeString {
  void operator()(char* s) const noexcept { curl_free(s); }
};

bool curl_ready() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

std::string ascii_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return s;
}

// What one exchange (one URL, no redirect) left behind.
struct Exchange {
  std::size_t max_body = 0;
  const std::atomic<bool>* abandon = nullptr;
  const std::atomic<bool>* stopping = nullptr;
  std::uint16_t status = 0;
  bool headers_done = false;  // the final answer's header block has ended
  bool overflow = false;
  std::string body;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = size * count;
  if (len > x->max_body - x->body.size()) {
    x->overflow = true;
    return 0;  // aborts the transfer before anything beyond the bound is kept
  }
  x->body.append(data, len);
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = size * count;
  const std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": a new answer starts (1xx answers come first).
    x->headers_done = false;
    x->status = 0;
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      unsigned value = 0;
      bool digits = true;
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') digits = false;
        value = value * 10 + static_cast<unsigned>(line[i] - '0');
      }
      if (digits) x->status = static_cast<std::uint16_t>(value);
    }
  } else if (line == "\r\n" || line == "\n") {
    if (x->status >= 200) x->headers_done = true;
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* x = static_cast<Exchange*>(user);
  return (x->abandon->load(std::memory_order_relaxed) || x->stopping->load(std::memory_order_relaxed)) ? 1 : 0;
}

std::string describe(CURLcode rc, const char* errbuf) {
  std::string text = (errbuf != nullptr && *errbuf != '\0') ? std::string(errbuf) : curl_easy_strerror(rc);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const char* method_name(HttpMethod m) {
  switch (m) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Patch:
      return "PATCH";
    case HttpMethod::Delete:
      return "DELETE";
  }
  return "GET";
}

}  // namespace

bool is_loopback_host(std::string_view host_view) {
  std::string host = ascii_lower(std::string(host_view));
  if (host == "localhost" || host == "localhost.") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a6{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

std::expected<UrlOrigin, std::string> url_origin(const std::string& url) {
  if (!curl_ready()) return std::unexpected("failed to build HTTP client");
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return std::unexpected("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(curl_url_strerror(rc));
  auto part = [&](CURLUPart which, unsigned flags) -> std::expected<std::string, std::string> {
    char* raw = nullptr;
    if (CURLUcode rc = curl_url_get(u.get(), which, &raw, flags); rc != CURLUE_OK)
      return std::unexpected(curl_url_strerror(rc));
    std::unique_ptr<char, CurlFreeString> owned(raw);
    return std::string(raw);
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme) return std::unexpected(scheme.error());
  if (!host) return std::unexpected(host.error());
  if (!port) return std::unexpected(port.error());
  UrlOrigin origin{ascii_lower(*scheme), ascii_lower(*host), *port};
  if (origin.scheme != "http" && origin.scheme != "https")
    return std::unexpected("Unsupported URL scheme \"" + origin.scheme + "\"");
  return origin;
}

bool token_may_go_to(const UrlOrigin& base, const UrlOrigin& target) {
  return base == target && (target.scheme == "https" || is_loopback_host(target.host));
}

HttpClient::HttpClient(const ApiLimits& limits) : limits_(limits) {
  if (!curl_ready()) {
    log_line("agent", "failed to build HTTP client");
    std::abort();
  }
}

HttpClient::~HttpClient() {
  for (const IdleHandle& h : idle_) curl_easy_cleanup(static_cast<CURL*>(h.curl));
}

namespace {

void clean_up_handles(const std::vector<void*>& handles) {
  for (void* h : handles) curl_easy_cleanup(static_cast<CURL*>(h));
}

}  // namespace

std::vector<void*> HttpClient::take_stale(std::chrono::steady_clock::time_point now) {
  std::vector<void*> stale;
  if (idle_.size() < 2) return stale;
  const auto newest = std::prev(idle_.end());
  const auto kept = std::stable_partition(idle_.begin(), newest, [&](const IdleHandle& h) {
    return now - h.since <= limits_.idle_handle_limit;
  });
  for (auto it = kept; it != newest; ++it) stale.push_back(it->curl);
  idle_.erase(kept, newest);
  return stale;
}

void* HttpClient::take_handle() {
  void* handle = nullptr;
  std::vector<void*> stale;
  {
    std::lock_guard lock(mutex_);
    stale = take_stale(std::chrono::steady_clock::now());
    if (!idle_.empty()) {
      handle = idle_.back().curl;
      idle_.pop_back();
    }
  }
  clean_up_handles(stale);
  return handle != nullptr ? handle : curl_easy_init();
}

void HttpClient::give_back(void* handle) {
  std::vector<void*> stale;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    idle_.push_back(IdleHandle{handle, now});
    stale = take_stale(now);
  }
  clean_up_handles(stale);
}

TransferResult HttpClient::perform(const HttpRequest& original, const std::atomic<bool>& abandon,
                                   const std::atomic<bool>& stopping, std::chrono::steady_clock::time_point submitted) {
  using clock = std::chrono::steady_clock;
  const auto deadline = submitted + limits_.request_timeout;

  auto base = url_origin(original.url);
  if (!base) return std::unexpected("URL rejected: " + base.error());
  // A line break in a header value would smuggle further headers in.
  auto clean = [](std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; };
  for (const auto& [name, value] : original.headers)
    if (!clean(name) || !clean(value)) return std::unexpected("a header value holds a line break or NUL byte");
  if (original.authorization && !clean(*original.authorization))
    return std::unexpected("a header value holds a line break or NUL byte");
  bool send_token = original.authorization.has_value();
  // Credentials never travel in clear text beyond this machine.
  if (send_token && !token_may_go_to(*base, *base))
    return std::unexpected("refusing to send the device token over plain HTTP to " + base->host);
  // Nor does any other request: a registration's answer carries the new
  // token, a body may hold a code.
  if (base->scheme == "http" && !is_loopback_host(base->host))
    return std::unexpected("refusing plain HTTP to " + base->host + ", which is not this machine");

  CURL* curl = static_cast<CURL*>(take_handle());
  if (curl == nullptr) return std::unexpected("failed to create an HTTP request");
  struct GiveBack {
    HttpClient* self;
    CURL* curl;
    ~GiveBack() { self->give_back(curl); }
  } give_back_on_exit{this, curl};

  HttpRequest current = original;
  UrlOrigin origin = *base;

  for (int hop = 0;; ++hop) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (remaining.count() <= 0) return std::unexpected("Timeout was reached");

    curl_easy_reset(curl);
    char errbuf[CURL_ERROR_SIZE] = {};
    Exchange x;
    x.max_body = limits_.max_body_bytes;
    x.abandon = &abandon;
    x.stopping = &stopping;

    std::unique_ptr<curl_slist, SlistFree> headers;
    auto add = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next != nullptr) {
        (void)headers.release();
        headers.reset(next);
      }
      return next != nullptr;
    };
    bool built = true;
    for (const auto& [name, value] : current.headers) built = built && add(name + ": " + value);
    if (send_token && current.authorization) built = built && add("authorization: " + *current.authorization);
    // libcurl would announce large bodies with "Expect: 100-continue"; the
    // agent sends no header beyond its own.
    built = built && add("Expect:");
    if (!built) return std::unexpected("failed to create an HTTP request");

    const long connect_ms = std::min(limits_.connect_timeout, remaining).count();
    curl_easy_setopt(curl, CURLOPT_URL, current.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    apply_trusted_transfer_settings(curl);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Plain HTTP only ever goes to this machine, and never by way of a proxy
    // from the environment, which would see the token in clear.
    if (origin.scheme == "http") curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &x);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (current.method == HttpMethod::Get) {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
      // libcurl reads the body during the transfer: it must point into
      // `current`, which outlives it.
      if (!current.body) current.body.emplace();
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(current.body->size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, current.body->c_str());
      if (current.method != HttpMethod::Post) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_name(current.method));
    }

    const CURLcode rc = curl_easy_perform(curl);
    if (!x.headers_done || rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(describe(rc, errbuf));

    if (is_redirect(x.status)) {
      char* location = nullptr;
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
      if (location != nullptr) {
        if (hop >= limits_.max_redirects)
          return std::unexpected("Maximum (" + std::to_string(limits_.max_redirects) + ") redirects followed");
        std::string next_url(location);
        auto next = url_origin(next_url);
        if (!next) return std::unexpected("redirect to an unusable URL: " + next.error());
        if (origin.scheme == "https" && next->scheme == "http" && !is_loopback_host(next->host))
          return std::unexpected("refusing a redirect from HTTPS to plain HTTP");
        if (next->scheme == "http" && !is_loopback_host(next->host))
          return std::unexpected("refusing a redirect to plain HTTP off this machine");
        // The token stays with the origin it was meant for.
        if (!token_may_go_to(*base, *next)) send_token = false;
        const bool to_get = (x.status == 303 && current.method != HttpMethod::Get) ||
                            ((x.status == 301 || x.status == 302) && current.method == HttpMethod::Post);
        if (to_get) {
          current.method = HttpMethod::Get;
          current.body.reset();
          std::erase_if(current.headers, [](const auto& h) { return h.first == "content-type"; });
        } else if (current.body && !current.body->empty() && !(*next == *base)) {
          // A body may hold a pairing code or a password: like the token,
          // it stays with the origin it was meant for.
          return std::unexpected("refusing a redirect that would send the request body to another origin");
        }
        current.url = std::move(next_url);
        origin = *next;
        continue;
      }
    }

    HttpResponse response;
    response.status = x.status;
    if (rc == CURLE_OK) {
      response.body = std::move(x.body);
    } else if (x.overflow) {
      response.body_failure = "the answer body is larger than " + std::to_string(limits_.max_body_bytes) + " bytes";
    } else {
      response.body_failure = describe(rc, errbuf);
    }
    return response;
  }
}

}  // namespace kavlud::api
