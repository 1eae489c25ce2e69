#pragma once
// The error of every REST call to the service, and the choice of the message
// shown for an error answer.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kavlud::api {

// What ApiError can hold, in this order.
struct NetworkFailure {
  std::string description;  // the HTTP client's one-line description
};
struct ApiFailure {
  std::uint16_t status = 0;
  std::string message;              // from map_api_error
  std::optional<std::string> code;  // the error answer's "code" string, if any
};
struct MissingTokenFailure {};
struct UnexpectedResponseFailure {
  std::string message;
};

class ApiError {
 public:
  enum class Kind { Network, Api, MissingToken, UnexpectedResponse };

  [[nodiscard]] static ApiError network(std::string description);
  [[nodiscard]] static ApiError api(std::uint16_t status, std::string message, std::optional<std::string> code);
  [[nodiscard]] static ApiError missing_token();
  [[nodiscard]] static ApiError unexpected_response(std::string message);

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }

  // The text shown to the user: "network error: …", the Api message alone,
  // "authorization token is missing", or the unexpected-response text.
  [[nodiscard]] std::string text() const;

  // The HTTP status of an Api error, nothing for the other kinds.
  [[nodiscard]] std::optional<std::uint16_t> status() const noexcept;

  // The Api variant, or null for the other kinds.
  [[nodiscard]] const ApiFailure* api_failure() const noexcept { return std::get_if<ApiFailure>(&value_); }

  [[nodiscard]] const std::variant<NetworkFailure, ApiFailure, MissingTokenFailure, UnexpectedResponseFailure>&
  value() const noexcept {
    return value_;
  }

 private:
  explicit ApiError(std::variant<NetworkFailure, ApiFailure, MissingTokenFailure, UnexpectedResponseFailure> v)
      : value_(std::move(v)) {}
  std::variant<NetworkFailure, ApiFailure, MissingTokenFailure, UnexpectedResponseFailure> value_;
};

// The message of an Api error: the first string of the first non-empty
// "errors" array (members visited in byte order of their keys), else a
// non-empty "message" string, else a fixed English text for the status.
// `body` is the error answer's JSON value, or null when there was none.
[[nodiscard]] std::string map_api_error(const nlohmann::json* body, std::uint16_t status);

// The Api error for a non-2xx answer whose body is `body` (raw bytes, or
// nothing when it could not be read). A body that is not JSON counts as
// absent.
// The largest error body that is read for its message; a larger one counts
// as no body.
inline constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;
[[nodiscard]] ApiError api_error_from_answer(std::uint16_t status, const std::optional<std::string_view>& body);

}  // namespace kavlud::api
