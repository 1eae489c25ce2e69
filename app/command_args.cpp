#include "app/command_args.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>

namespace kavlud::app {
namespace {

// What a received value is, in the reader's wording; never a string's
// contents, which may be a password.
std::string describe(const json::Value& value) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::uint64_t n) const { return fmt::format("integer `{}`", n); }
    std::string operator()(std::int64_t n) const { return fmt::format("integer `{}`", n); }
    std::string operator()(const json::Number& n) const { return fmt::format("floating point `{}`", n.value); }
    std::string operator()(const std::string&) const { return "string"; }
    std::string operator()(const json::Array&) const { return "sequence"; }
    std::string operator()(const json::Object&) const { return "map"; }
  };
  return std::visit(Visitor{}, value.data());
}

std::string wrong_type(const json::Value& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_value(const json::Value& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

// An integer in [min, max]: unsigned and signed JSON integers only.
std::expected<nlohmann::json, std::string> read_integer(const json::Value& value, std::int64_t min,
                                                        std::uint64_t max, std::string_view expected) {
  if (const auto* u = std::get_if<std::uint64_t>(&value.data())) {
    if (*u > max) return std::unexpected(invalid_value(value, expected));
    return nlohmann::json(*u);
  }
  if (const auto* i = std::get_if<std::int64_t>(&value.data())) {
    if (*i < min) return std::unexpected(invalid_value(value, expected));
    return nlohmann::json(*i);
  }
  return std::unexpected(wrong_type(value, expected));
}

std::expected<nlohmann::json, std::string> read_bytes(const json::Value& value) {
  const json::Array* array = value.as_array();
  if (array == nullptr) return std::unexpected(wrong_type(value, "a sequence"));
  nlohmann::json out = nlohmann::json::array();
  for (const json::Value& element : *array) {
    auto byte = read_integer(element, 0, 255, "u8");
    if (!byte) return std::unexpected(byte.error());
    out.push_back(std::move(*byte));
  }
  return out;
}

// The value of one present, non-null (or null for json) argument.
std::expected<nlohmann::json, std::string> read_value(ArgType type, const json::Value& value) {
  switch (type) {
    case ArgType::string:
    case ArgType::opt_string:
      if (const std::string* s = value.as_string()) return nlohmann::json(*s);
      return std::unexpected(wrong_type(value, "a string"));
    case ArgType::boolean:
    case ArgType::opt_boolean:
      if (const bool* b = std::get_if<bool>(&value.data())) return nlohmann::json(*b);
      return std::unexpected(wrong_type(value, "a boolean"));
    case ArgType::u16:
      return read_integer(value, 0, std::numeric_limits<std::uint16_t>::max(), "u16");
    case ArgType::u32:
    case ArgType::opt_u32:
      return read_integer(value, 0, std::numeric_limits<std::uint32_t>::max(), "u32");
    case ArgType::u64:
    case ArgType::opt_u64:
      return read_integer(value, 0, std::numeric_limits<std::uint64_t>::max(), "u64");
    case ArgType::i32:
      return read_integer(value, std::numeric_limits<std::int32_t>::min(),
                          static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()), "i32");
    case ArgType::number:
    case ArgType::opt_number:
      if (const auto* u = std::get_if<std::uint64_t>(&value.data())) return nlohmann::json(static_cast<double>(*u));
      if (const auto* i = std::get_if<std::int64_t>(&value.data())) return nlohmann::json(static_cast<double>(*i));
      if (const auto* n = std::get_if<json::Number>(&value.data())) return nlohmann::json(n->value);
      return std::unexpected(wrong_type(value, "f64"));
    case ArgType::string_list: {
      const json::Array* array = value.as_array();
      if (array == nullptr) return std::unexpected(wrong_type(value, "a sequence"));
      nlohmann::json out = nlohmann::json::array();
      for (const json::Value& element : *array) {
        const std::string* s = element.as_string();
        if (s == nullptr) return std::unexpected(wrong_type(element, "a string"));
        out.push_back(*s);
      }
      return out;
    }
    case ArgType::bytes:
    case ArgType::opt_bytes:
      return read_bytes(value);
    case ArgType::object:
      if (value.as_object() == nullptr) return std::unexpected(wrong_type(value, "a map"));
      [[fallthrough]];
    case ArgType::json:
    case ArgType::opt_json: {
      nlohmann::json out;
      if (auto read = json::read_json_value(value, out); !read) return std::unexpected(read.error());
      return out;
    }
  }
  return std::unexpected(std::string("unknown argument type"));
}

// The last member named `key`, as the JSON reader keeps a repeated key.
const json::Value* member(const json::Object* object, std::string_view key) {
  if (object == nullptr) return nullptr;
  const json::Value* found = nullptr;
  for (const json::Member& m : *object) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

}  // namespace

std::expected<DecodedArgs, std::string> decode_command_args(const CommandSpec& spec, const json::Value& args,
                                                            bool bytes_payload) {
  const auto fail = [&](std::string_view key, const std::string& reason) {
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, spec.name, reason));
  };
  const json::Object* object = args.as_object();
  DecodedArgs out;
  out.reserve(spec.args.size());
  for (const ArgSpec& arg : spec.args) {
    if (bytes_payload) {
      return fail(arg.key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                       spec.name, arg.key));
    }
    const json::Value* value = member(object, arg.key);
    if (value == nullptr) {
      if (arg.type == ArgType::opt_json || is_optional(arg.type)) {
        out.emplace_back(nullptr);
        continue;
      }
      return fail(arg.key, fmt::format("command {} missing required key {}", spec.name, arg.key));
    }
    if (value->is_null() && arg.type != ArgType::json && arg.type != ArgType::opt_json) {
      if (is_optional(arg.type)) {
        out.emplace_back(nullptr);
        continue;
      }
    }
    auto decoded = read_value(arg.type, *value);
    if (!decoded) return fail(arg.key, decoded.error());
    out.push_back(std::move(*decoded));
  }
  return out;
}

}  // namespace kavlud::app
