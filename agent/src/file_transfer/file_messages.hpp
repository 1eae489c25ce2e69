#pragma once
// The viewer's browse and copy requests as the host reads them, and the
// host's answers to the browse requests.

#include "common/json.hpp"
#include "file_transfer/local_fs.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kavlud::file_transfer {

// Control messages are small; anything longer is not read.
inline constexpr std::size_t kMaxControlMessageBytes = 4 * 1024 * 1024;

struct FsRootsRequest {
  std::string id;
};
struct FsListRequest {
  std::string id;
  std::optional<std::string> path;
};
struct FsWalkRequest {
  std::string id;
  std::vector<std::string> paths;
};
using FsRequest = std::variant<FsRootsRequest, FsListRequest, FsWalkRequest>;

[[nodiscard]] const std::string& request_id(const FsRequest& request);
// "fs-roots-result", "fs-list-result" or "fs-walk-result".
[[nodiscard]] std::string_view answer_type(const FsRequest& request);

// An "fs-roots", "fs-list" or "fs-walk" message in exactly one JSON value;
// nothing for any other text, a missing or mistyped key or a repeated one.
[[nodiscard]] std::optional<FsRequest> read_fs_request(std::span<const std::uint8_t> payload);
[[nodiscard]] std::optional<FsRequest> read_fs_request(std::string_view text);

struct FetchRequest {
  std::string id;
  std::string dest_dir;
  std::vector<std::string> paths;
};
// The "id" of a message when it is a string, else empty.
[[nodiscard]] std::string fetch_request_id(const json::Value& message);
// The three required keys (others ignored); nothing when one is missing,
// mistyped or repeated.
[[nodiscard]] std::optional<FetchRequest> read_fetch_request(const json::Value& message);

// The answer: {type, id} and the listing's keys or `error`. Blocks on the
// file system.
[[nodiscard]] nlohmann::ordered_json handle_fs_request(const FsRequest& request, const LocalFolders& folders,
                                                       WalkLimits limits = {});

// {"type", "id", "error"} for a request that is not answered.
[[nodiscard]] nlohmann::ordered_json fs_error_answer(const FsRequest& request, const std::string& error);

}  // namespace kavlud::file_transfer
