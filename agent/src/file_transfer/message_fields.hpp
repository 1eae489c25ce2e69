#pragma once
// Reading members of the file-transfer control messages from the strict JSON
// reader's values: a key given twice counts as unreadable.

#include "common/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::file_transfer {

// The member `key` of `object`: null when absent, no value when given twice.
[[nodiscard]] inline std::optional<const json::Value*> unique_member(const json::Object& object,
                                                                     std::string_view key) {
  const json::Value* found = nullptr;
  for (const json::Member& member : object) {
    if (member.key != key) continue;
    if (found != nullptr) return std::nullopt;
    found = &member.value;
  }
  return found;
}

// The text of member `key` when it is present once and a string.
[[nodiscard]] inline std::optional<std::string> string_member(const json::Value& value, std::string_view key) {
  const json::Object* object = value.as_object();
  if (object == nullptr) return std::nullopt;
  auto member = unique_member(*object, key);
  if (!member || *member == nullptr) return std::nullopt;
  const std::string* text = (*member)->as_string();
  if (text == nullptr) return std::nullopt;
  return *text;
}

// The "id" string and the non-negative 64-bit integer "offset" of a
// "file-ack" message.
[[nodiscard]] inline bool read_ack_fields(const json::Value& value, std::string& id, std::uint64_t& offset) {
  const json::Object* object = value.as_object();
  if (object == nullptr) return false;
  auto id_text = string_member(value, "id");
  auto member = unique_member(*object, "offset");
  if (!id_text || !member || *member == nullptr) return false;
  const auto* number = std::get_if<std::uint64_t>(&(*member)->data());
  if (number == nullptr) return false;
  id = std::move(*id_text);
  offset = *number;
  return true;
}

}  // namespace kavlud::file_transfer
