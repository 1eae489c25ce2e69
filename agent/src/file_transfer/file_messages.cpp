#include "file_transfer/file_messages.hpp"

#include "file_transfer/message_fields.hpp"

namespace kavlud::file_transfer {
namespace {

// The string array of member `key`; nothing when it is not one.
std::optional<std::vector<std::string>> string_list(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  const json::Array* array = value->as_array();
  if (array == nullptr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const json::Value& item : *array) {
    const std::string* text = item.as_string();
    if (text == nullptr) return std::nullopt;
    out.push_back(*text);
  }
  return out;
}

}  // namespace

const std::string& request_id(const FsRequest& request) {
  return std::visit([](const auto& r) -> const std::string& { return r.id; }, request);
}

std::string_view answer_type(const FsRequest& request) {
  switch (request.index()) {
    case 0:
      return "fs-roots-result";
    case 1:
      return "fs-list-result";
    default:
      return "fs-walk-result";
  }
}

std::optional<FsRequest> read_fs_request(std::span<const std::uint8_t> payload) {
  return read_fs_request(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

std::optional<FsRequest> read_fs_request(std::string_view text) {
  auto parsed = json::parse(text, kMaxControlMessageBytes);
  if (!parsed) return std::nullopt;
  const json::Object* object = parsed->as_object();
  if (object == nullptr) return std::nullopt;
  // A key given twice anywhere at the top makes the message unreadable.
  if (!json::keys_unique(*object)) return std::nullopt;
  auto type = string_member(*parsed, "type");
  auto id = string_member(*parsed, "id");
  if (!type || !id) return std::nullopt;
  if (*type == "fs-roots") return FsRequest(FsRootsRequest{*id});
  if (*type == "fs-list") {
    auto member = unique_member(*object, "path");
    FsListRequest list{*id, std::nullopt};
    if (*member != nullptr && !(*member)->is_null()) {
      const std::string* path = (*member)->as_string();
      if (path == nullptr) return std::nullopt;
      list.path = *path;
    }
    return FsRequest(std::move(list));
  }
  if (*type == "fs-walk") {
    auto paths = string_list(*unique_member(*object, "paths"));
    if (!paths) return std::nullopt;
    return FsRequest(FsWalkRequest{*id, std::move(*paths)});
  }
  return std::nullopt;
}

std::string fetch_request_id(const json::Value& message) {
  const json::Object* object = message.as_object();
  if (object == nullptr) return {};
  // The first "id" counts even when the message repeats it.
  for (const json::Member& member : *object) {
    if (member.key == "id") {
      const std::string* text = member.value.as_string();
      return text != nullptr ? *text : std::string();
    }
  }
  return {};
}

std::optional<FetchRequest> read_fetch_request(const json::Value& message) {
  const json::Object* object = message.as_object();
  if (object == nullptr) return std::nullopt;
  if (!json::keys_unique(*object)) return std::nullopt;
  auto id = string_member(message, "id");
  auto dest = string_member(message, "destDir");
  auto paths = string_list(*unique_member(*object, "paths"));
  if (!id || !dest || !paths) return std::nullopt;
  return FetchRequest{std::move(*id), std::move(*dest), std::move(*paths)};
}

nlohmann::ordered_json fs_error_answer(const FsRequest& request, const std::string& error) {
  nlohmann::ordered_json out;
  out["type"] = answer_type(request);
  out["id"] = request_id(request);
  out["error"] = error;
  return out;
}

nlohmann::ordered_json handle_fs_request(const FsRequest& request, const LocalFolders& folders, WalkLimits limits) {
  nlohmann::ordered_json out;
  out["type"] = answer_type(request);
  out["id"] = request_id(request);
  if (std::holds_alternative<FsRootsRequest>(request)) {
    auto roots = fs_roots(folders);
    if (roots) {
      out["roots"] = to_json(*roots);
    } else {
      out["error"] = roots.error();
    }
  } else if (const auto* list = std::get_if<FsListRequest>(&request)) {
    auto listing = fs_list_dir(list->path, folders);
    if (listing) {
      nlohmann::ordered_json body = to_json(*listing);
      out["path"] = body["path"];
      out["parent"] = body["parent"];
      out["entries"] = body["entries"];
    } else {
      out["error"] = listing.error();
    }
  } else {
    auto files = fs_walk_paths(std::get<FsWalkRequest>(request).paths, limits);
    if (files) {
      out["files"] = to_json(*files);
    } else {
      out["error"] = files.error();
    }
  }
  return out;
}

}  // namespace kavlud::file_transfer
