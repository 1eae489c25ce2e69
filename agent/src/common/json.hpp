#pragma once
// The one strict JSON reader behind every record reader of the agent, and the
// two layouts every record writer uses.
//
// Reading is two steps. parse() turns one JSON text into a Value tree that
// keeps object members in arrival order, repeated keys included, and the
// position of every value; it refuses input longer than the caller's bound,
// a byte order mark, anything but white space after the value, nesting deeper
// than 127 levels, invalid UTF-8 in any string and numbers that overflow a
// double. Record readers then walk the tree with read_record() and the
// read_json_value() overloads, which refuse repeated fields (naming the
// field), wrong types and integers outside their range, skip unknown keys and
// accept the array form of a record. No reader ever yields a partial record.
//
// Errors are single lines: "<what> at line L column C". They never quote the
// contents of a string, since strings may hold tokens or codes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavlud/core/result.hpp"

namespace kavlud::json {

// Arrays and objects may nest this deep, the outermost one counted.
inline constexpr std::size_t max_depth = 127;

// Where a value ends in the text (after its last byte): 1-based line, column
// counted in bytes from the start of that line.
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
};

// A number that is not a 64-bit integer: written with a fraction or an
// exponent, or an integer outside both 64-bit ranges (integral is then true).
// "-0" is held here too, as -0.0 with integral true.
struct Number {
  double value = 0;
  bool integral = false;
};

class Value;
struct Member;
using Array = std::vector<Value>;
// Members in arrival order; a repeated key is kept as often as it came.
using Object = std::vector<Member>;

// One parsed JSON value. Integers >= 0 are held as std::uint64_t, integers
// < 0 as std::int64_t.
class Value {
 public:
  using Data =
      std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, Number, std::string, Array, Object>;

  Value() = default;
  Value(Data data, Position position);

  [[nodiscard]] const Data& data() const { return data_; }
  [[nodiscard]] Data& data() { return data_; }
  [[nodiscard]] Position position() const { return position_; }
  void set_position(Position position) { position_ = position; }

  [[nodiscard]] bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
  [[nodiscard]] const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  [[nodiscard]] const Array* as_array() const { return std::get_if<Array>(&data_); }
  [[nodiscard]] const Object* as_object() const { return std::get_if<Object>(&data_); }
  [[nodiscard]] Array* as_array() { return std::get_if<Array>(&data_); }
  [[nodiscard]] Object* as_object() { return std::get_if<Object>(&data_); }

 private:
  Data data_;  // holds nullptr: the first alternative
  Position position_{};
};

struct Member {
  std::string key;
  Value value;
};

// Defined once Member is complete: moving the variant needs Object's element.
inline Value::Value(Data data, Position position) : data_(std::move(data)), position_(position) {}

// Parses exactly one JSON value from `text`, which may be surrounded by
// spaces, tabs, line feeds and carriage returns. The caller bounds the input:
// text longer than `max_bytes` is refused before any byte is looked at.
// Every string, skipped or not, must be valid UTF-8.
[[nodiscard]] std::expected<Value, std::string> parse(std::string_view text, std::size_t max_bytes);

// A peer's JSON text taken as it is, for values handed on whole rather than
// read as a record: nlohmann's own reading, except that a text nesting arrays
// or objects deeper than max_depth is refused (copying or writing such a
// value recurses once per level). Discarded when refused or not JSON.
[[nodiscard]] nlohmann::json parse_passed_on(std::string_view text);

// Whether no key of `object` comes twice. Linear in the number of members, so
// a peer's text of many keys costs no more to check than to parse.
[[nodiscard]] bool keys_unique(const Object& object);

// ---- Error texts shared by every reader ----

[[nodiscard]] std::string error_at(std::string_view message, Position position);
// "invalid type: <what the value is>, expected <expected>".
[[nodiscard]] std::string invalid_type(const Value& value, std::string_view expected);
[[nodiscard]] std::string missing_field(std::string_view key, Position position);
[[nodiscard]] std::string duplicate_field(std::string_view key, Position position);
// "invalid length <length>, expected <record> with <fields> element(s)".
[[nodiscard]] std::string invalid_length(std::size_t length, std::string_view record, std::size_t fields,
                                         Position position);

// ---- Value readers (ADL customisation point: read_json_value) ----
//
// Each reads `value` into `out` or fails; on failure `out` may hold part of
// the value, which read_record() never lets escape. Records declare their own
// overload next to their type, found by argument-dependent lookup.

std::expected<void, std::string> read_json_value(const Value& value, std::string& out);
std::expected<void, std::string> read_json_value(const Value& value, bool& out);
std::expected<void, std::string> read_json_value(const Value& value, std::uint16_t& out);
std::expected<void, std::string> read_json_value(const Value& value, std::uint32_t& out);
std::expected<void, std::string> read_json_value(const Value& value, std::uint64_t& out);
std::expected<void, std::string> read_json_value(const Value& value, std::int64_t& out);
// A map of strings from a JSON object: every member value must be a string; a
// member name given twice keeps its last value. Not a record: no array form.
std::expected<void, std::string> read_json_value(const Value& value, std::map<std::string, std::string>& out);
// Any JSON value, kept as it is. Objects come out with their keys in ascending
// byte order, a repeated member name keeping its last value; an integer that
// fits 64 bits stays an integer, every other number becomes a double.
std::expected<void, std::string> read_json_value(const Value& value, nlohmann::json& out);

template <class T>
std::expected<void, std::string> read_json_value(const Value& value, std::optional<T>& out);
template <class T>
std::expected<void, std::string> read_json_value(const Value& value, std::vector<T>& out);

template <class T>
std::expected<void, std::string> read_json_value(const Value& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  KAVLUD_TRY(read_json_value(value, inner));
  out = std::move(inner);
  return {};
}

// A list keeps the order of the array; each element follows T's rules.
template <class T>
std::expected<void, std::string> read_json_value(const Value& value, std::vector<T>& out) {
  const Array* array = value.as_array();
  if (array == nullptr) return std::unexpected(invalid_type(value, "a list"));
  out.clear();
  out.reserve(array->size());
  for (const Value& element : *array) {
    T item{};
    KAVLUD_TRY(read_json_value(element, item));
    out.push_back(std::move(item));
  }
  return {};
}

// ---- Records ----

enum class FieldKind : std::uint8_t {
  required,            // key must be present, null refused
  optional,            // missing key or null: absent
  defaulted,           // missing key: the record's default; null refused
  optional_defaulted,  // as optional; may also be left off the end of the array form
};

enum class ArrayForm : std::uint8_t { accepted, refused };

template <class R>
struct Field {
  std::string_view key;
  std::string_view alias;  // empty when the field has none
  FieldKind kind;
  std::expected<void, std::string> (*read)(const Value&, R&);
};

namespace detail {
template <class M>
struct member_pointer;
template <class R, class T>
struct member_pointer<T R::*> {
  using record = R;
  using type = T;
};
template <auto Member>
using record_of = typename member_pointer<decltype(Member)>::record;

template <auto Member>
std::expected<void, std::string> read_member(const Value& value, record_of<Member>& record) {
  return read_json_value(value, record.*Member);
}

[[nodiscard]] constexpr bool may_be_null(FieldKind kind) {
  return kind == FieldKind::optional || kind == FieldKind::optional_defaulted;
}
[[nodiscard]] constexpr bool has_default(FieldKind kind) {
  return kind == FieldKind::defaulted || kind == FieldKind::optional_defaulted;
}
}  // namespace detail

// The table entry of one field stored in `Member` (a pointer to data member),
// read with that member type's read_json_value.
template <auto Member>
constexpr Field<detail::record_of<Member>> field(std::string_view key, FieldKind kind,
                                                 std::string_view alias = {}) {
  return {key, alias, kind, &detail::read_member<Member>};
}

struct RecordSpec {
  std::string_view name;  // as errors name it, e.g. "struct RelayInfo"
  ArrayForm array_form = ArrayForm::accepted;
};

// Reads one record from an object or, where accepted, from its array form,
// following the table `fields` in declared order. Defaults are those of a
// value-initialised R. `out` is replaced only when the whole read succeeds.
template <class R>
std::expected<void, std::string> read_record(const Value& value, const RecordSpec& record_spec,
                                             std::span<const Field<R>> fields, R& out) {
  R record{};
  if (const Object* object = value.as_object()) {
    constexpr std::size_t max_fields = 64;
    if (fields.size() > max_fields) return std::unexpected(error_at("record table too large", value.position()));
    bool seen[max_fields] = {};
    for (const Member& member : *object) {
      std::size_t index = 0;
      while (index < fields.size() && fields[index].key != member.key &&
             (fields[index].alias.empty() || fields[index].alias != member.key)) {
        ++index;
      }
      if (index == fields.size()) continue;  // unknown key: skipped with its value
      const Field<R>& f = fields[index];
      if (seen[index]) return std::unexpected(duplicate_field(f.key, member.value.position()));
      seen[index] = true;
      if (member.value.is_null() && detail::may_be_null(f.kind)) continue;
      KAVLUD_TRY(f.read(member.value, record));
    }
    for (std::size_t index = 0; index < fields.size(); ++index) {
      if (!seen[index] && fields[index].kind == FieldKind::required) {
        return std::unexpected(missing_field(fields[index].key, value.position()));
      }
    }
  } else if (const Array* array = value.as_array(); array != nullptr && record_spec.array_form == ArrayForm::accepted) {
    if (array->size() > fields.size()) {
      return std::unexpected(invalid_length(array->size(), record_spec.name, fields.size(), value.position()));
    }
    for (std::size_t index = 0; index < array->size(); ++index) {
      const Value& element = (*array)[index];
      if (element.is_null() && detail::may_be_null(fields[index].kind)) continue;
      KAVLUD_TRY(fields[index].read(element, record));
    }
    for (std::size_t index = array->size(); index < fields.size(); ++index) {
      if (!detail::has_default(fields[index].kind)) {
        return std::unexpected(invalid_length(array->size(), record_spec.name, fields.size(), value.position()));
      }
    }
  } else {
    return std::unexpected(invalid_type(value, record_spec.name));
  }
  out = std::move(record);
  return {};
}

template <class R, std::size_t N>
std::expected<void, std::string> read_record(const Value& value, const RecordSpec& record_spec,
                                             const std::array<Field<R>, N>& fields, R& out) {
  return read_record(value, record_spec, std::span<const Field<R>>(fields), out);
}

// Parses `text` (bounded by `max_bytes`, see parse()) and reads one T from it.
template <class T>
std::expected<T, std::string> read_text(std::string_view text, std::size_t max_bytes) {
  Value value = KAVLUD_TRY(parse(text, max_bytes));
  T out{};
  KAVLUD_TRY(read_json_value(value, out));
  return out;
}

// ---- Writing ----

// No space or line break anywhere: request bodies and what the front end gets.
[[nodiscard]] std::string dump_compact(const nlohmann::ordered_json& value);
[[nodiscard]] std::string dump_compact(const nlohmann::json& value);
// Two spaces per level, "key": value, closing brackets on their own line,
// empty containers as {} and []: the configuration file.
[[nodiscard]] std::string dump_indented(const nlohmann::ordered_json& value);
[[nodiscard]] std::string dump_indented(const nlohmann::json& value);

}  // namespace kavlud::json
