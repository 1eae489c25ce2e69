#include "api/api_error.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace kavlud::api {

ApiError ApiError::network(std::string description) { return ApiError(NetworkFailure{std::move(description)}); }

ApiError ApiError::api(std::uint16_t status, std::string message, std::optional<std::string> code) {
  return ApiError(ApiFailure{status, std::move(message), std::move(code)});
}

ApiError ApiError::missing_token() { return ApiError(MissingTokenFailure{}); }

ApiError ApiError::unexpected_response(std::string message) {
  return ApiError(UnexpectedResponseFailure{std::move(message)});
}

std::string ApiError::text() const {
  struct Visitor {
    std::string operator()(const NetworkFailure& f) const { return "network error: " + f.description; }
    std::string operator()(const ApiFailure& f) const { return f.message; }
    std::string operator()(const MissingTokenFailure&) const { return "authorization token is missing"; }
    std::string operator()(const UnexpectedResponseFailure& f) const { return f.message; }
  };
  return std::visit(Visitor{}, value_);
}

std::optional<std::uint16_t> ApiError::status() const noexcept {
  if (const auto* f = api_failure()) return f->status;
  return std::nullopt;
}

std::string map_api_error(const nlohmann::json* body, std::uint16_t status) {
  if (body != nullptr && body->is_object()) {
    // nlohmann's object is a std::map, whose string keys compare byte-wise:
    // iteration is in ascending byte order of the keys.
    if (auto errors = body->find("errors"); errors != body->end() && errors->is_object()) {
      for (const auto& [key, value] : errors->items()) {
        if (value.is_array() && !value.empty() && value.front().is_string())
          return value.front().get<std::string>();
      }
    }
    if (auto message = body->find("message");
        message != body->end() && message->is_string() && !message->get_ref<const std::string&>().empty())
      return message->get<std::string>();
  }
  switch (status) {
    case 401:
    case 403:
      return "Access denied.";
    case 404:
      return "Resource not found.";
    case 422:
      return "Check the information you entered.";
    case 502:
    case 503:
      return "The server is temporarily unavailable.";
    default:
      return "The request could not be completed.";
  }
}

ApiError api_error_from_answer(std::uint16_t status, const std::optional<std::string_view>& body) {
  // An error body only carries a message, a code and field errors: anything
  // larger or deeper than the strict reader allows is read as no body at all,
  // so a hostile server cannot make the client spend seconds and memory on it.
  nlohmann::json value = nlohmann::json::value_t::discarded;
  if (body) {
    if (auto tree = json::parse(*body, kMaxErrorBodyBytes); tree && !json::read_json_value(*tree, value)) {
      value = nlohmann::json::value_t::discarded;
    }
  }
  const nlohmann::json* parsed = value.is_discarded() ? nullptr : &value;
  std::optional<std::string> code;
  if (parsed != nullptr && parsed->is_object()) {
    if (auto c = parsed->find("code"); c != parsed->end() && c->is_string()) code = c->get<std::string>();
  }
  return ApiError::api(status, map_api_error(parsed, status), std::move(code));
}

}  // namespace kavlud::api
