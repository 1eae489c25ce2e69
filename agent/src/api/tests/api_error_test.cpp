#include "api/api_error.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavlud::api {
namespace {

struct MessageCase {
  const char* name;
  const char* body;  // nullptr: no body
  std::uint16_t status;
  const char* message;
};

class MapApiError : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MapApiError, ChoosesTheMessage) {
  const MessageCase& c = GetParam();
  nlohmann::json body;
  if (c.body != nullptr) body = nlohmann::json::parse(c.body);
  EXPECT_EQ(map_api_error(c.body != nullptr ? &body : nullptr, c.status), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MapApiError,
    ::testing::Values(
        // Key order, not arrival order; members that are not arrays of a
        // leading string are passed over.
        MessageCase{"errors_in_key_order",
                    R"({"errors":{"name":["Name taken"],"email":[],"age":[3,"Too young"],"city":["Unknown city","x"]}})",
                    422, "Unknown city"},
        MessageCase{"errors_array_falls_to_message", R"({"errors":["a"],"message":"Plain"})", 422, "Plain"},
        MessageCase{"empty_arrays_fall_to_message", R"({"errors":{"a":[],"b":[]},"message":"Plain"})", 422, "Plain"},
        MessageCase{"not_array_passed_over", R"({"errors":{"a":"text","b":{"x":1},"c":["Third"]}})", 422, "Third"},
        MessageCase{"empty_first_string_wins", R"({"errors":{"a":[""]},"message":"Plain"})", 422, ""},
        MessageCase{"empty_message_falls_to_status", R"({"message":""})", 422,
                    "Check the information you entered."},
        MessageCase{"message_not_string", R"({"message":5})", 404, "Resource not found."},
        MessageCase{"body_not_object", R"(["Nope"])", 500, "The request could not be completed."},
        MessageCase{"no_body_401", nullptr, 401, "Access denied."},
        MessageCase{"no_body_403", nullptr, 403, "Access denied."},
        MessageCase{"no_body_404", nullptr, 404, "Resource not found."},
        MessageCase{"no_body_422", nullptr, 422, "Check the information you entered."},
        MessageCase{"no_body_502", nullptr, 502, "The server is temporarily unavailable."},
        MessageCase{"no_body_503", nullptr, 503, "The server is temporarily unavailable."},
        MessageCase{"no_body_418", nullptr, 418, "The request could not be completed."},
        MessageCase{"no_body_500", nullptr, 500, "The request could not be completed."},
        MessageCase{"no_body_302", nullptr, 302, "The request could not be completed."},
        MessageCase{"unicode_keys_byte_order", R"({"errors":{"\u00e9":["accent"],"z":["zed"]}})", 422, "zed"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ApiErrorFromAnswer, TakesCodeOnlyWhenItIsAString) {
  const auto e = api_error_from_answer(401, R"({"message":"Token revoked","code":"token_revoked"})");
  const ApiFailure& f = std::get<ApiFailure>(e.value());
  EXPECT_EQ(e.text(), "Token revoked");
  EXPECT_EQ(e.status(), 401);
  EXPECT_EQ(f.status, 401);
  EXPECT_EQ(f.code, "token_revoked");

  EXPECT_EQ(std::get<ApiFailure>(api_error_from_answer(401, R"({"code":7})").value()).code, std::nullopt);
  const auto bare = api_error_from_answer(401, std::nullopt);
  EXPECT_EQ(bare.text(), "Access denied.");
  EXPECT_EQ(std::get<ApiFailure>(bare.value()).code, std::nullopt);
}

TEST(ApiErrorFromAnswer, BodyThatIsNotJsonCountsAsAbsent) {
  EXPECT_EQ(api_error_from_answer(503, "<html><body>Service Unavailable</body></html>").text(),
            "The server is temporarily unavailable.");
  EXPECT_EQ(api_error_from_answer(422, "").text(), "Check the information you entered.");
  EXPECT_EQ(api_error_from_answer(422, R"({"message":"x"} trailing)").text(), "Check the information you entered.");
}

TEST(ApiErrorFromAnswer, HostileBodiesAreReadAsAbsentAndCheaply) {
  // Deep nesting and a body far past the bound: both are no body at all,
  // and reading them costs next to nothing.
  const std::string deep(8 * 1024 * 1024, '[');
  const std::string large = R"({"message":")" + std::string(kMaxErrorBodyBytes, 'x') + R"("})";
  const std::string nested = std::string(200, '[') + std::string(200, ']');
  const auto started = std::chrono::steady_clock::now();
  for (const std::string* body : {&deep, &large, &nested}) {
    EXPECT_EQ(api_error_from_answer(422, *body).text(), "Check the information you entered.");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(api_error_from_answer(422, R"({"message":"Code expired"})").text(), "Code expired");
}

TEST(ApiError, DisplayTexts) {
  EXPECT_EQ(ApiError::network("Connection refused").text(), "network error: Connection refused");
  EXPECT_EQ(ApiError::network("Connection refused").kind(), ApiError::Kind::Network);
  EXPECT_EQ(ApiError::api(404, "Resource not found.", std::nullopt).text(), "Resource not found.");
  EXPECT_EQ(ApiError::missing_token().text(), "authorization token is missing");
  EXPECT_EQ(ApiError::missing_token().kind(), ApiError::Kind::MissingToken);
  EXPECT_EQ(ApiError::unexpected_response("The server did not confirm the selected language.").text(),
            "The server did not confirm the selected language.");
  EXPECT_EQ(ApiError::missing_token().status(), std::nullopt);
}

}  // namespace
}  // namespace kavlud::api
