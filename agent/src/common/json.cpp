#include "common/json.hpp"

#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

namespace kavlud::json {
namespace {

// Iterates over the input for nlohmann's lexer and records how far it read, so
// that every event of the parse knows its place in the text.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char** consumed) : at_(at), consumed_(consumed) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *consumed_ = at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.at_ == b.at_; }
  friend bool operator!=(const CountingIterator& a, const CountingIterator& b) { return a.at_ != b.at_; }

 private:
  const char* at_;
  const char** consumed_;
};

std::uint32_t saturate(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// Builds the Value tree from nlohmann's SAX events. Keeps repeated keys and
// arrival order, which nlohmann's own DOM would lose, and stops at the depth
// limit before the tree grows past it.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  TreeBuilder(std::string_view text, const char** consumed) : text_(text), consumed_(consumed) {}

  bool null() { return add(Value::Data{nullptr}, position_of_token()); }
  bool boolean(bool value) { return add(Value::Data{value}, position_of_token()); }
  bool number_integer(number_integer_t value) {
    // The lexer hands only negative integers here; "-0" is the one that comes
    // out as zero and is not an integer to us.
    if (value == 0) return add(Value::Data{Number{-0.0, true}}, position_of_number());
    return add(Value::Data{static_cast<std::int64_t>(value)}, position_of_number());
  }
  bool number_unsigned(number_unsigned_t value) {
    return add(Value::Data{static_cast<std::uint64_t>(value)}, position_of_number());
  }
  bool number_float(number_float_t value, const string_t& text) {
    const bool integral = text.find_first_of(".eE") == std::string::npos;
    return add(Value::Data{Number{value, integral}}, position_of_number());
  }
  bool string(string_t& value) { return add(Value::Data{std::move(value)}, position_of_token()); }
  bool binary(binary_t& /*value*/) { return false; }  // never produced by the JSON lexer
  bool key(string_t& value) {
    key_ = std::move(value);
    return true;
  }
  bool start_object(std::size_t /*elements*/) { return open(Value::Data{Object{}}); }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*elements*/) { return open(Value::Data{Array{}}); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    error_ = error_at(describe(ex.what()), position_at(position));
    return false;
  }

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] Value take_root() { return std::move(root_); }

 private:
  // nlohmann's text is "[json.exception.parse_error.101] parse error at line
  // 1, column 2: <what>; last read: '<bytes>'; expected <token>". Keep <what>
  // and the expectation; the bytes read may be part of a secret.
  static std::string describe(std::string_view what) {
    std::string text(what);
    if (text.starts_with("[json.exception.")) {
      if (const std::size_t tag = text.find("] "); tag != std::string::npos) text.erase(0, tag + 2);
    }
    if (text.starts_with("parse error at line ")) {
      if (const std::size_t colon = text.find(": "); colon != std::string::npos) text.erase(0, colon + 2);
    }
    if (text.starts_with("number overflow")) return "number out of range";
    if (const std::size_t last_read = text.find("; last read: '"); last_read != std::string::npos) {
      const std::size_t expected = text.rfind("'; expected ");
      if (expected != std::string::npos && expected >= last_read) {
        text.erase(last_read, expected + 1 - last_read);
      } else {
        text.erase(last_read);
      }
    }
    if (text.ends_with("; expected end of input")) return "trailing characters";
    return text;
  }

  Position position_at(std::size_t offset) {
    if (offset > text_.size()) offset = text_.size();
    if (offset < scanned_) {
      // A step back over the lexer's look-ahead byte; the scan state stays.
      if (offset >= line_start_) return Position{saturate(line_), saturate(offset - line_start_)};
      const std::size_t previous = text_.rfind('\n', offset == 0 ? 0 : offset - 1);
      const std::size_t start = previous == std::string_view::npos || offset == 0 ? 0 : previous + 1;
      return Position{saturate(line_ - 1), saturate(offset - start)};
    }
    for (; scanned_ < offset; ++scanned_) {
      if (text_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    }
    return Position{saturate(line_), saturate(offset - line_start_)};
  }

  std::size_t consumed() const { return static_cast<std::size_t>(*consumed_ - text_.data()); }

  Position position_of_token() { return position_at(consumed()); }

  // A number is known to have ended only once the lexer read the byte after
  // it; that byte is not part of the number.
  Position position_of_number() {
    std::size_t end = consumed();
    if (end > 0) {
      const char last = text_[end - 1];
      const bool part_of_number = (last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' ||
                                  last == '+' || last == '-';
      if (!part_of_number) --end;
    }
    return position_at(end);
  }

  Value* place(Value::Data data, Position position) {
    if (stack_.empty()) {
      root_ = Value(std::move(data), position);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (Array* array = parent.as_array()) {
      array->emplace_back(std::move(data), position);
      return &array->back();
    }
    Object& object = *parent.as_object();
    object.push_back(Member{std::move(key_), Value(std::move(data), position)});
    key_.clear();
    return &object.back().value;
  }

  bool add(Value::Data data, Position position) {
    place(std::move(data), position);
    return true;
  }

  bool open(Value::Data container) {
    if (stack_.size() >= max_depth) {
      error_ = error_at("recursion limit exceeded", position_of_token());
      return false;
    }
    stack_.push_back(place(std::move(container), position_of_token()));
    return true;
  }

  bool close() {
    stack_.back()->set_position(position_of_token());
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  const char** consumed_;
  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
  std::string error_;
  std::size_t scanned_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

std::string describe_value(const Value& value) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::uint64_t n) const { return fmt::format("integer `{}`", n); }
    std::string operator()(std::int64_t n) const { return fmt::format("integer `{}`", n); }
    std::string operator()(const Number& n) const { return fmt::format("floating point `{}`", n.value); }
    // Never the contents: a misplaced string may be a token.
    std::string operator()(const std::string&) const { return "string"; }
    std::string operator()(const Array&) const { return "array"; }
    std::string operator()(const Object&) const { return "object"; }
  };
  return std::visit(Visitor{}, value.data());
}

template <class T>
std::expected<void, std::string> read_unsigned(const Value& value, T& out, std::string_view expected) {
  if (const auto* n = std::get_if<std::uint64_t>(&value.data())) {
    if (*n > std::numeric_limits<T>::max()) {
      return std::unexpected(error_at(fmt::format("invalid value: integer `{}`, expected {}", *n, expected),
                                      value.position()));
    }
    out = static_cast<T>(*n);
    return {};
  }
  if (const auto* n = std::get_if<std::int64_t>(&value.data())) {
    return std::unexpected(
        error_at(fmt::format("invalid value: integer `{}`, expected {}", *n, expected), value.position()));
  }
  return std::unexpected(invalid_type(value, expected));
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) {
    return std::unexpected(fmt::format("JSON text of {} bytes is longer than the limit of {} bytes", text.size(),
                                       max_bytes));
  }
  // nlohmann skips a byte order mark silently; a body is white space and one
  // value, nothing else.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(error_at("expected value", Position{1, 1}));
  const char* consumed = text.data();
  TreeBuilder builder(text, &consumed);
  const bool ok = nlohmann::json::sax_parse(CountingIterator(text.data(), &consumed),
                                            CountingIterator(text.data() + text.size(), &consumed), &builder,
                                            nlohmann::json::input_format_t::json, /*strict=*/true,
                                            /*ignore_comments=*/false);
  if (!ok) {
    if (!builder.error().empty()) return std::unexpected(builder.error());
    return std::unexpected(std::string("malformed JSON"));
  }
  return builder.take_root();
}

std::string error_at(std::string_view message, Position position) {
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

std::string invalid_type(const Value& value, std::string_view expected) {
  return error_at(fmt::format("invalid type: {}, expected {}", describe_value(value), expected), value.position());
}

std::string missing_field(std::string_view key, Position position) {
  return error_at(fmt::format("missing field `{}`", key), position);
}

std::string duplicate_field(std::string_view key, Position position) {
  return error_at(fmt::format("duplicate field `{}`", key), position);
}

std::string invalid_length(std::size_t length, std::string_view record, std::size_t fields, Position position) {
  return error_at(fmt::format("invalid length {}, expected {} with {} element{}", length, record, fields,
                              fields == 1 ? "" : "s"),
                  position);
}

std::expected<void, std::string> read_json_value(const Value& value, std::string& out) {
  const std::string* s = value.as_string();
  if (s == nullptr) return std::unexpected(invalid_type(value, "a string"));
  out = *s;
  return {};
}

std::expected<void, std::string> read_json_value(const Value& value, bool& out) {
  const bool* b = std::get_if<bool>(&value.data());
  if (b == nullptr) return std::unexpected(invalid_type(value, "a boolean"));
  out = *b;
  return {};
}

std::expected<void, std::string> read_json_value(const Value& value, std::uint16_t& out) {
  return read_unsigned(value, out, "an unsigned 16-bit integer");
}

std::expected<void, std::string> read_json_value(const Value& value, std::uint32_t& out) {
  return read_unsigned(value, out, "an unsigned 32-bit integer");
}

std::expected<void, std::string> read_json_value(const Value& value, std::uint64_t& out) {
  return read_unsigned(value, out, "an unsigned 64-bit integer");
}

std::expected<void, std::string> read_json_value(const Value& value, std::int64_t& out) {
  if (const auto* n = std::get_if<std::int64_t>(&value.data())) {
    out = *n;
    return {};
  }
  if (const auto* n = std::get_if<std::uint64_t>(&value.data())) {
    if (*n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(error_at(
          fmt::format("invalid value: integer `{}`, expected a signed 64-bit integer", *n), value.position()));
    }
    out = static_cast<std::int64_t>(*n);
    return {};
  }
  return std::unexpected(invalid_type(value, "a signed 64-bit integer"));
}

std::expected<void, std::string> read_json_value(const Value& value, std::map<std::string, std::string>& out) {
  const Object* object = value.as_object();
  if (object == nullptr) return std::unexpected(invalid_type(value, "a map of strings"));
  out.clear();
  for (const Member& member : *object) {
    const std::string* s = member.value.as_string();
    if (s == nullptr) return std::unexpected(invalid_type(member.value, "a string"));
    out.insert_or_assign(member.key, *s);
  }
  return {};
}

std::expected<void, std::string> read_json_value(const Value& value, nlohmann::json& out) {
  struct Visitor {
    nlohmann::json operator()(std::nullptr_t) const { return nullptr; }
    nlohmann::json operator()(bool b) const { return b; }
    nlohmann::json operator()(std::uint64_t n) const { return n; }
    nlohmann::json operator()(std::int64_t n) const { return n; }
    nlohmann::json operator()(const Number& n) const { return n.value; }
    nlohmann::json operator()(const std::string& s) const { return s; }
    nlohmann::json operator()(const Array& array) const {
      nlohmann::json result = nlohmann::json::array();
      for (const Value& element : array) result.push_back(std::visit(*this, element.data()));
      return result;
    }
    nlohmann::json operator()(const Object& object) const {
      nlohmann::json result = nlohmann::json::object();
      for (const Member& member : object) result[member.key] = std::visit(*this, member.value.data());
      return result;
    }
  };
  out = std::visit(Visitor{}, value.data());
  return {};
}

bool keys_unique(const Object& object) {
  std::unordered_set<std::string_view> keys;
  keys.reserve(object.size());
  for (const Member& member : object) {
    if (!keys.insert(member.key).second) return false;
  }
  return true;
}

nlohmann::json parse_passed_on(std::string_view text) {
  bool too_deep = false;
  auto parsed = nlohmann::json::parse(
      text,
      [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        if (opens && static_cast<std::size_t>(depth) >= max_depth) too_deep = true;
        return !too_deep;
      },
      false);
  if (too_deep) return nlohmann::json(nlohmann::json::value_t::discarded);
  return parsed;
}

// Invalid UTF-8 in a string built by the program (a host name, say) comes out
// as U+FFFD instead of failing: writing a record cannot fail.
std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_indented(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_indented(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kavlud::json
