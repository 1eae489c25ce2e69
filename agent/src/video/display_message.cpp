#include "video/display_message.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <string_view>
#include <utility>

namespace kavlud::video {
namespace {

// The reader keeps every member of an object, repeated keys included, because
// a repeated unknown key is ignored while a repeated known key is an error;
// nlohmann's own tree would silently keep only one of them.
struct Node {
  enum class Kind : std::uint8_t { null, boolean, integer, unsigned_integer, floating, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0.0;
  std::string text;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
};

// A display message is a few hundred bytes; these bounds stop a hostile peer
// from making the reader build a huge or deeply nested tree.
constexpr std::size_t max_depth = 127;
constexpr std::size_t max_values = 65'536;

class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return add(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::boolean;
    n.boolean = v;
    return add(std::move(n));
  }
  bool number_integer(json::number_integer_t v) {
    Node n;
    n.kind = Node::Kind::integer;
    n.integer = v;
    return add(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Node n;
    n.kind = Node::Kind::unsigned_integer;
    n.unsigned_integer = v;
    return add(std::move(n));
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    Node n;
    n.kind = Node::Kind::floating;
    n.floating = v;
    return add(std::move(n));
  }
  bool string(json::string_t& v) {
    Node n;
    n.kind = Node::Kind::string;
    n.text = std::move(v);
    return add(std::move(n));
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Node::Kind::object); }
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Node::Kind::array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    if (const auto close = what.find("] "); !what.empty() && what.front() == '[' && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return fail(std::string(what));
  }

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] Node& root() { return root_; }

 private:
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  bool open(Node::Kind kind) {
    if (stack_.size() >= max_depth) return fail("recursion limit exceeded");
    Node n;
    n.kind = kind;
    if (!add(std::move(n))) return false;
    stack_.push_back(last_);
    return true;
  }

  // Only the open containers are on the stack, and a container's own address
  // never changes while it is open: only its children's vector grows.
  bool add(Node n) {
    if (++values_ > max_values) return fail("too many values");
    if (stack_.empty()) {
      root_ = std::move(n);
      last_ = &root_;
    } else if (Node* parent = stack_.back(); parent->kind == Node::Kind::array) {
      parent->items.push_back(std::move(n));
      last_ = &parent->items.back();
    } else {
      parent->members.emplace_back(std::move(key_), std::move(n));
      last_ = &parent->members.back().second;
    }
    return true;
  }

  Node root_;
  Node* last_ = nullptr;
  std::vector<Node*> stack_;
  std::string key_;
  std::string error_;
  std::size_t values_ = 0;
};

template <typename T>
using Read = std::expected<T, std::string>;

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::null:
      return "null";
    case Node::Kind::boolean:
      return fmt::format("boolean `{}`", n.boolean);
    case Node::Kind::integer:
      return fmt::format("integer `{}`", n.integer);
    case Node::Kind::unsigned_integer:
      return fmt::format("integer `{}`", n.unsigned_integer);
    case Node::Kind::floating:
      return fmt::format("floating point `{}`", n.floating);
    case Node::Kind::string:
      return fmt::format("string \"{}\"", n.text);
    case Node::Kind::array:
      return "sequence";
    case Node::Kind::object:
      return "map";
  }
  return "value";
}

std::unexpected<std::string> invalid_type(const Node& n, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(n), expected));
}

Read<std::uint32_t> read_u32(const Node& n) {
  if (n.kind == Node::Kind::unsigned_integer) {
    if (n.unsigned_integer <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(n.unsigned_integer);
    }
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", n.unsigned_integer));
  }
  if (n.kind == Node::Kind::integer) {
    // The parser reports "-0" as a signed zero.
    if (n.integer >= 0 && n.integer <= std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
      return static_cast<std::uint32_t>(n.integer);
    }
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", n.integer));
  }
  return invalid_type(n, "u32");
}

Read<std::int32_t> read_i32(const Node& n) {
  if (n.kind == Node::Kind::unsigned_integer) {
    if (n.unsigned_integer <= std::uint64_t{std::numeric_limits<std::int32_t>::max()}) {
      return static_cast<std::int32_t>(n.unsigned_integer);
    }
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected i32", n.unsigned_integer));
  }
  if (n.kind == Node::Kind::integer) {
    if (n.integer >= std::numeric_limits<std::int32_t>::min() && n.integer <= std::numeric_limits<std::int32_t>::max()) {
      return static_cast<std::int32_t>(n.integer);
    }
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected i32", n.integer));
  }
  return invalid_type(n, "i32");
}

Read<bool> read_bool(const Node& n) {
  if (n.kind == Node::Kind::boolean) return n.boolean;
  return invalid_type(n, "a boolean");
}

Read<std::string> read_string(const Node& n) {
  if (n.kind == Node::Kind::string) return n.text;
  return invalid_type(n, "a string");
}

Read<std::optional<std::uint32_t>> read_optional_u32(const Node& n) {
  if (n.kind == Node::Kind::null) return std::optional<std::uint32_t>{};
  auto v = read_u32(n);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint32_t>{*v};
}

// The members of `object` named in `names`, at most one each; other keys
// (and `skip`, the tag, read elsewhere) are ignored.
template <std::size_t N>
Read<std::array<const Node*, N>> collect_fields(const Node& object, const std::array<std::string_view, N>& names,
                                                std::string_view skip = {}) {
  std::array<const Node*, N> found{};
  for (const auto& [key, value] : object.members) {
    if (!skip.empty() && key == skip) continue;
    for (std::size_t i = 0; i < N; ++i) {
      if (key != names[i]) continue;
      if (found[i] != nullptr) return std::unexpected(fmt::format("duplicate field `{}`", key));
      found[i] = &value;
    }
  }
  return found;
}

std::unexpected<std::string> missing(std::string_view field) {
  return std::unexpected(fmt::format("missing field `{}`", field));
}

std::unexpected<std::string> invalid_length(std::size_t length, std::string_view expected) {
  return std::unexpected(fmt::format("invalid length {}, expected {}", length, expected));
}

#define KAVLUD_READ(target, expr)                     \
  do {                                                \
    auto read_result_ = (expr);                       \
    if (!read_result_) {                              \
      return std::unexpected(read_result_.error());   \
    }                                                 \
    (target) = std::move(*read_result_);              \
  } while (false)

constexpr std::array<std::string_view, 7> display_info_fields{"index",    "width", "height", "origin_x",
                                                              "origin_y", "label", "primary"};

Read<DisplayInfo> read_display_info(const Node& n) {
  std::array<const Node*, 7> f{};
  if (n.kind == Node::Kind::object) {
    KAVLUD_READ(f, collect_fields(n, display_info_fields));
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (f[i] == nullptr) return missing(display_info_fields[i]);
    }
  } else if (n.kind == Node::Kind::array) {
    if (n.items.size() != 7) return invalid_length(n.items.size(), "struct DisplayInfo with 7 elements");
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = &n.items[i];
  } else {
    return invalid_type(n, "struct DisplayInfo");
  }
  DisplayInfo info;
  KAVLUD_READ(info.index, read_u32(*f[0]));
  KAVLUD_READ(info.width, read_u32(*f[1]));
  KAVLUD_READ(info.height, read_u32(*f[2]));
  KAVLUD_READ(info.origin_x, read_i32(*f[3]));
  KAVLUD_READ(info.origin_y, read_i32(*f[4]));
  KAVLUD_READ(info.label, read_string(*f[5]));
  KAVLUD_READ(info.primary, read_bool(*f[6]));
  return info;
}

Read<std::vector<DisplayInfo>> read_displays(const Node& n) {
  if (n.kind != Node::Kind::array) return invalid_type(n, "a sequence");
  std::vector<DisplayInfo> displays;
  displays.reserve(n.items.size());
  for (const Node& item : n.items) {
    DisplayInfo info;
    KAVLUD_READ(info, read_display_info(item));
    displays.push_back(std::move(info));
  }
  return displays;
}

enum class Tag { display_list, select_display, request_list };

Read<Tag> read_tag(const Node& n) {
  if (n.kind != Node::Kind::string) return invalid_type(n, "variant identifier");
  if (n.text == "display_list") return Tag::display_list;
  if (n.text == "select_display") return Tag::select_display;
  if (n.text == "request_list") return Tag::request_list;
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `display_list`, `select_display`, `request_list`", n.text));
}

// Fields of the "display_list" variant in order: displays, active,
// screen_locked (optional), frame_sequence_floor (optional).
Read<DisplayList> read_display_list(const std::array<const Node*, 4>& f) {
  DisplayList list;
  KAVLUD_READ(list.displays, read_displays(*f[0]));
  KAVLUD_READ(list.active, read_u32(*f[1]));
  if (f[2] != nullptr) KAVLUD_READ(list.screen_locked, read_bool(*f[2]));
  if (f[3] != nullptr) KAVLUD_READ(list.frame_sequence_floor, read_optional_u32(*f[3]));
  return list;
}

constexpr std::array<std::string_view, 4> display_list_fields{"displays", "active", "screen_locked",
                                                              "frame_sequence_floor"};

Read<DisplayMessage> read_message_object(const Node& n) {
  const Node* tag_node = nullptr;
  for (const auto& [key, value] : n.members) {
    if (key != "type") continue;
    if (tag_node != nullptr) return std::unexpected(std::string("duplicate field `type`"));
    tag_node = &value;
  }
  if (tag_node == nullptr) return missing("type");
  Tag tag{};
  KAVLUD_READ(tag, read_tag(*tag_node));
  switch (tag) {
    case Tag::request_list:
      return DisplayListRequest{};
    case Tag::select_display: {
      std::array<const Node*, 1> f{};
      KAVLUD_READ(f, collect_fields(n, std::array<std::string_view, 1>{"index"}, "type"));
      if (f[0] == nullptr) return missing("index");
      SelectDisplay select;
      KAVLUD_READ(select.index, read_u32(*f[0]));
      return select;
    }
    case Tag::display_list: {
      std::array<const Node*, 4> f{};
      KAVLUD_READ(f, collect_fields(n, display_list_fields, "type"));
      if (f[0] == nullptr) return missing("displays");
      if (f[1] == nullptr) return missing("active");
      DisplayList list;
      KAVLUD_READ(list, read_display_list(f));
      return list;
    }
  }
  return missing("type");
}

// [tag, fields in table order]; trailing optional fields may be left out.
Read<DisplayMessage> read_message_array(const Node& n) {
  if (n.items.empty()) return invalid_length(0, "internally tagged enum DisplayMessage");
  Tag tag{};
  KAVLUD_READ(tag, read_tag(n.items[0]));
  const std::size_t fields = n.items.size() - 1;
  switch (tag) {
    case Tag::request_list:
      if (fields != 0) return invalid_length(fields, "struct variant DisplayMessage::RequestList with 0 elements");
      return DisplayListRequest{};
    case Tag::select_display: {
      if (fields != 1) return invalid_length(fields, "struct variant DisplayMessage::SelectDisplay with 1 element");
      SelectDisplay select;
      KAVLUD_READ(select.index, read_u32(n.items[1]));
      return select;
    }
    case Tag::display_list: {
      if (fields < 2 || fields > 4) {
        return invalid_length(fields, "struct variant DisplayMessage::DisplayList with 2 to 4 elements");
      }
      std::array<const Node*, 4> f{};
      for (std::size_t i = 0; i < fields; ++i) f[i] = &n.items[i + 1];
      DisplayList list;
      KAVLUD_READ(list, read_display_list(f));
      return list;
    }
  }
  return invalid_length(fields, "internally tagged enum DisplayMessage");
}

#undef KAVLUD_READ

nlohmann::ordered_json display_info_json(const DisplayInfo& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["index"] = d.index;
  j["width"] = d.width;
  j["height"] = d.height;
  j["origin_x"] = d.origin_x;
  j["origin_y"] = d.origin_y;
  j["label"] = d.label;
  j["primary"] = d.primary;
  return j;
}

nlohmann::ordered_json message_json(const DisplayMessage& message) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (std::holds_alternative<DisplayListRequest>(message)) {
    j["type"] = "request_list";
  } else if (const auto* select = std::get_if<SelectDisplay>(&message)) {
    j["type"] = "select_display";
    j["index"] = select->index;
  } else {
    const auto& list = std::get<DisplayList>(message);
    j["type"] = "display_list";
    nlohmann::ordered_json displays = nlohmann::ordered_json::array();
    for (const DisplayInfo& d : list.displays) displays.push_back(display_info_json(d));
    j["displays"] = std::move(displays);
    j["active"] = list.active;
    j["screen_locked"] = list.screen_locked;
    if (list.frame_sequence_floor) j["frame_sequence_floor"] = *list.frame_sequence_floor;
  }
  return j;
}

}  // namespace

std::string display_label(std::uint32_t index) { return fmt::format("Display {}", std::uint64_t{index} + 1); }

std::expected<DisplayMessage, std::string> parse_display_message(std::span<const std::uint8_t> bytes) {
  const auto fail = [](std::string_view reason) {
    return std::unexpected(fmt::format("Invalid display message: {}", reason));
  };
  TreeBuilder builder;
  const bool parsed = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder,
                                                nlohmann::json::input_format_t::json, true);
  if (!parsed) return fail(builder.error().empty() ? std::string_view("malformed JSON") : builder.error());
  const Node& root = builder.root();
  Read<DisplayMessage> message = std::unexpected(std::string());
  if (root.kind == Node::Kind::object) {
    message = read_message_object(root);
  } else if (root.kind == Node::Kind::array) {
    message = read_message_array(root);
  } else {
    message = invalid_type(root, "internally tagged enum DisplayMessage");
  }
  if (!message) return fail(message.error());
  return message;
}

std::expected<std::vector<std::uint8_t>, std::string> build_display_message(const DisplayMessage& message) {
  try {
    const std::string text = message_json(message).dump();
    return std::vector<std::uint8_t>(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("Could not serialize display: {}", e.what()));
  }
}

}  // namespace kavlud::video
