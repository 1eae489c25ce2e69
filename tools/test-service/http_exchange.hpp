#pragma once
// The plain request and answer records that the test service's HTTP layer
// hands to its router, so that nothing but the two session sources sees Beast.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kavlud::test_service {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived: header names as sent, in their order, and the
// exact body bytes.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // target without the query
  std::string query;   // after "?", empty when none
  HeaderList headers;
  std::string body;

  // The first header of that name (case-insensitive), or nullptr.
  [[nodiscard]] const std::string* header(std::string_view name) const;
  // Header names in their order, lower-cased.
  [[nodiscard]] std::vector<std::string> header_names() const;
};

enum class Fault {
  none,
  drop_connection,        // close without answering
  partial_body_and_close, // status line, headers, half the body, then close
  partial_body_and_hold,  // as above, then keep the connection silent
  close_delimited,        // status line and headers without Content-Length, the whole body, then close
};

struct Answer {
  std::uint16_t status = 200;
  HeaderList headers;  // "content-type" defaults to application/json when a body is given
  std::string body;
  std::chrono::milliseconds delay{0};  // before anything is sent
  Fault fault = Fault::none;
  // When set, the answer is held after `delay` until this holds (looked at
  // every few milliseconds on the service's thread), for at most
  // `hold_limit`; past that the connection is closed unanswered. A barrier
  // for tests that need several requests in flight at once.
  std::function<bool()> hold_until{};
  std::chrono::milliseconds hold_limit{10'000};
};

using RequestHandler = std::function<Answer(const RecordedRequest&)>;

}  // namespace kavlud::test_service
