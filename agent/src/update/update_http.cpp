#include "update/update_http.hpp"

#include "api/curl_settings.hpp"

#include <curl/curl.h>

#include <memory>

namespace kavlud::update {
namespace {

bool curl_ready() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

struct EasyFree {
  void operator()(CURL* curl) const noexcept { curl_easy_cleanup(curl); }
};
struct SlistFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

struct Transfer {
  CURL* curl = nullptr;
  HttpBodySink* sink = nullptr;
  const std::atomic<bool>* abandon = nullptr;
  bool head_done = false;
  bool stopped = false;
  std::optional<std::string> sink_error;

  // False when the sink ended the request.
  bool deliver_head() {
    head_done = true;
    long status = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    HttpHead head;
    head.status = static_cast<std::uint16_t>(status);
    if (length >= 0) head.content_length = static_cast<std::uint64_t>(length);
    auto next = sink->on_head(head);
    if (!next) {
      sink_error = std::move(next.error());
      return false;
    }
    if (*next == HttpBodySink::Next::stop) {
      stopped = true;
      return false;
    }
    return true;
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!t->head_done && !t->deliver_head()) return 0;
  if (auto ok = t->sink->on_chunk(std::span<const char>(data, length)); !ok) {
    t->sink_error = std::move(ok.error());
    return 0;
  }
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<Transfer*>(user);
  return (t->abandon != nullptr && t->abandon->load(std::memory_order_relaxed)) ? 1 : 0;
}

std::string describe(CURLcode rc, const char* errbuf, std::string_view url) {
  std::string text = (errbuf != nullptr && *errbuf != '\0') ? std::string(errbuf) : curl_easy_strerror(rc);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text + " (" + std::string(url) + ")";
}

}  // namespace

std::expected<UpdateHttpClient, std::string> UpdateHttpClient::build(std::chrono::milliseconds whole_request,
                                                                     UpdateHttpLimits limits) {
  if (!curl_ready()) return std::unexpected("failed to set up the HTTP client");
  if (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_SSL) return UpdateHttpClient(whole_request, limits);
  return std::unexpected("the HTTP client has no TLS support");
}

std::string UpdateHttpClient::status_error(std::uint16_t status, std::string_view url) {
  return "The requested URL returned error: " + std::to_string(status) + " (" + std::string(url) + ")";
}

std::expected<void, std::string> UpdateHttpClient::get(const std::string& url, HttpBodySink& sink,
                                                       const std::atomic<bool>* abandon) const {
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return std::unexpected("failed to create an HTTP request (" + url + ")");
  std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, "Cache-Control: no-cache"));
  if (!headers) return std::unexpected("failed to create an HTTP request (" + url + ")");

  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.curl = curl.get();
  transfer.sink = &sink;
  transfer.abandon = abandon;

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // HTTPS for the first request and for every redirect.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, limits_.max_redirects);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(whole_request_.count()));
  api::apply_trusted_transfer_settings(c);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(c);
  if (transfer.sink_error) return std::unexpected(std::move(*transfer.sink_error));
  if (transfer.stopped) return {};
  if (rc != CURLE_OK) return std::unexpected(describe(rc, errbuf, url));
  // An empty body: the head has not been seen yet.
  if (!transfer.head_done && !transfer.deliver_head()) {
    if (transfer.sink_error) return std::unexpected(std::move(*transfer.sink_error));
  }
  return {};
}

}  // namespace kavlud::update
