#include "common/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavlud::json {
namespace {

using ::testing::HasSubstr;

constexpr std::size_t kLimit = 1 << 20;

std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonParse, AcceptsOneValueInWhiteSpaceAndRefusesEverythingElse) {
  struct Case {
    std::string text;
    bool accepted;
    const char* error;  // substring of the error, when refused
  };
  const std::vector<Case> cases = {
      {"{}", true, ""},
      {" \t\r\n{}\n", true, ""},
      {"[1,2]\r\n", true, ""},
      {"\"text\"", true, ""},
      {"{} {}", false, "trailing characters"},
      {"{}x", false, "trailing characters"},
      {"1 2", false, "trailing characters"},
      {"{}\f", false, ""},
      {"\xEF\xBB\xBF{}", false, "expected value"},
      {"", false, "unexpected end of input"},
      {"[1,2", false, "expected ']'"},
      {"{\"a\":1,}", false, ""},
      {"[1,]", false, ""},
      {"{'a':1}", false, ""},
      {"/*c*/{}", false, ""},
      {"01", false, ""},
      {"1.", false, ""},
      {"NaN", false, ""},
      {"1e999", false, "number out of range"},
      {"\"\xff\"", false, "UTF-8"},
      {"\"\xc3\"", false, "UTF-8"},
      {"{\"\xe2\x82\":1}", false, "UTF-8"},
      {"\"\\ud800\"", false, "surrogate"},
      {"\"a\tb\"", false, ""},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", true, ""},
      {nested(127, '[', ']'), true, ""},
      {nested(128, '[', ']'), false, "recursion limit exceeded"},
      {std::string(64, '[') + "{\"a\":" + nested(63, '[', ']') + "}" + std::string(64, ']'), false,
       "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    auto result = parse(c.text, kLimit);
    EXPECT_EQ(result.has_value(), c.accepted) << c.text;
    if (!c.accepted && !result.has_value()) {
      EXPECT_THAT(result.error(), HasSubstr(c.error)) << c.text;
      EXPECT_THAT(result.error(), HasSubstr(" at line ")) << c.text;
    }
  }
}

TEST(JsonParse, ObjectsNestedToTheLimitAreAccepted) {
  std::string text;
  for (int i = 0; i < 126; ++i) text += "{\"k\":";
  text += "[]";
  for (int i = 0; i < 126; ++i) text += "}";
  EXPECT_TRUE(parse(text, kLimit).has_value());
}

// A peer's text handed on whole nests no deeper than the strict reader allows,
// whether in arrays or objects; what is not JSON is discarded as before.
TEST(JsonParse, TextsHandedOnAreRefusedBeyondTheNestingLimit) {
  const auto nested = [](int levels, bool objects) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += objects ? "{\"k\":" : "[";
    text += "1";
    for (int i = 0; i < levels; ++i) text += objects ? "}" : "]";
    return text;
  };
  for (const bool objects : {false, true}) {
    EXPECT_FALSE(parse_passed_on(nested(127, objects)).is_discarded()) << objects;
    EXPECT_TRUE(parse_passed_on(nested(128, objects)).is_discarded()) << objects;
    EXPECT_TRUE(parse_passed_on(std::string(1'000'000, '[')).is_discarded()) << objects;
  }
  EXPECT_EQ(parse_passed_on(R"({"a":[1,"x"]})"), (nlohmann::json{{"a", {1, "x"}}}));
  EXPECT_TRUE(parse_passed_on("not json").is_discarded());
}

TEST(JsonParse, RefusesTextOverTheCallersBoundBeforeParsing) {
  EXPECT_TRUE(parse("[1]", 3).has_value());
  auto result = parse("[1] ", 3);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), HasSubstr("limit of 3 bytes"));
}

TEST(JsonParse, ErrorsNeverQuoteTheBytesRead) {
  auto result = parse("{\"token\":\"secret-token\x01\"}", kLimit);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), ::testing::Not(HasSubstr("secret")));
  EXPECT_THAT(result.error(), HasSubstr("line 1"));
}

TEST(JsonParse, KeepsRepeatedKeysInArrivalOrderAndClassifiesNumbers) {
  auto value = parse(R"({"b":1,"a":-2,"b":3.5,"c":18446744073709551616,"d":-0,"e":1E3,"f":18446744073709551615})",
                     kLimit);
  ASSERT_TRUE(value.has_value());
  const Object& members = *value->as_object();
  ASSERT_EQ(members.size(), 7u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(std::get<std::uint64_t>(members[0].value.data()), 1u);
  EXPECT_EQ(std::get<std::int64_t>(members[1].value.data()), -2);
  EXPECT_EQ(members[2].key, "b");
  EXPECT_FALSE(std::get<Number>(members[2].value.data()).integral);
  EXPECT_TRUE(std::get<Number>(members[3].value.data()).integral);
  const Number minus_zero = std::get<Number>(members[4].value.data());
  EXPECT_TRUE(std::signbit(minus_zero.value));
  EXPECT_FALSE(std::get<Number>(members[5].value.data()).integral);
  EXPECT_EQ(std::get<std::uint64_t>(members[6].value.data()), 18446744073709551615u);
}

TEST(JsonParse, PositionsPointAtTheLineAndColumnOfTheValue) {
  auto value = parse("{\n  \"a\": 12,\n  \"b\": \"x\"\n}", kLimit);
  ASSERT_TRUE(value.has_value());
  const Object& members = *value->as_object();
  EXPECT_EQ(members[0].value.position().line, 2u);
  EXPECT_EQ(members[0].value.position().column, 9u);
  EXPECT_EQ(members[1].value.position().line, 3u);
  EXPECT_EQ(members[1].value.position().column, 10u);
  EXPECT_EQ(value->position().line, 4u);

  auto bad = parse("{\n\"a\":1\n,}", kLimit);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error(), HasSubstr("at line 3"));
}

TEST(JsonValues, IntegersTakeOnlyPlainNumbersInTheirRange) {
  struct Case {
    const char* text;
    bool accepted;
    const char* error;
  };
  const Case cases[] = {
      {"0", true, ""},
      {"65535", true, ""},
      {"65536", false, "invalid value: integer `65536`, expected an unsigned 16-bit integer"},
      {"-1", false, "invalid value: integer `-1`"},
      {"-0", false, "invalid type: floating point"},
      {"443.5", false, "invalid type: floating point `443.5`"},
      {"1.0", false, "floating point"},
      {"1e2", false, "floating point"},
      {"\"443\"", false, "invalid type: string, expected an unsigned 16-bit integer"},
      {"true", false, "invalid type: boolean `true`"},
      {"null", false, "invalid type: null"},
      {"18446744073709551616", false, "floating point"},
  };
  for (const Case& c : cases) {
    std::uint16_t port = 7;
    auto value = parse(c.text, kLimit);
    ASSERT_TRUE(value.has_value()) << c.text;
    auto result = read_json_value(*value, port);
    EXPECT_EQ(result.has_value(), c.accepted) << c.text;
    if (!result) {
      EXPECT_THAT(result.error(), HasSubstr(c.error)) << c.text;
    }
  }

  std::uint32_t u32 = 0;
  EXPECT_TRUE(read_json_value(*parse("4294967295", kLimit), u32).has_value());
  EXPECT_EQ(u32, 4294967295u);
  EXPECT_FALSE(read_json_value(*parse("4294967296", kLimit), u32).has_value());
  std::uint64_t u64 = 0;
  EXPECT_TRUE(read_json_value(*parse("18446744073709551615", kLimit), u64).has_value());
  std::int64_t i64 = 0;
  EXPECT_TRUE(read_json_value(*parse("-9223372036854775808", kLimit), i64).has_value());
  EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(read_json_value(*parse("9223372036854775808", kLimit), i64).has_value());
}

TEST(JsonValues, StringMapKeepsTheLastOfARepeatedNameAndRefusesOtherValues) {
  std::map<std::string, std::string> map;
  ASSERT_TRUE(read_json_value(*parse(R"({"s1":"a","s2":"b","s1":"c"})", kLimit), map).has_value());
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"s1", "c"}, {"s2", "b"}}));
  for (const char* bad : {R"({"s1":null})", R"({"s1":3})", R"({"s1":{}})", "[]", "null"}) {
    EXPECT_FALSE(read_json_value(*parse(bad, kLimit), map).has_value()) << bad;
  }
}

TEST(JsonValues, GenericValuesSortKeysKeepLastDuplicateAndNormaliseNumbers) {
  nlohmann::json value;
  ASSERT_TRUE(read_json_value(*parse(R"({"z":1,"a":[1.0,1E3,-0,-5,18446744073709551615,2.5e-3],"a2":null,)"
                                     R"("m":{"k":1,"k":"last"}})",
                                     kLimit),
                              value)
                  .has_value());
  EXPECT_EQ(dump_compact(value),
            R"({"a":[1.0,1000.0,-0.0,-5,18446744073709551615,0.0025],"a2":null,"m":{"k":"last"},"z":1})");
}

// A small record with every kind of field, an alias and a nested list.
struct Probe {
  std::string name;
  std::optional<std::string> note;
  std::uint16_t port = 0;
  bool flag = true;
  std::optional<std::string> tail;
  std::vector<std::string> tags;
};

std::expected<void, std::string> read_json_value(const Value& value, Probe& out) {
  static constexpr std::array<Field<Probe>, 6> fields = {
      field<&Probe::name>("name", FieldKind::required, "probe_name"),
      field<&Probe::note>("note", FieldKind::optional),
      field<&Probe::port>("port", FieldKind::required),
      field<&Probe::flag>("flag", FieldKind::defaulted),
      field<&Probe::tail>("tail", FieldKind::optional_defaulted),
      field<&Probe::tags>("tags", FieldKind::defaulted),
  };
  return read_record(value, RecordSpec{"struct Probe"}, fields, out);
}

TEST(JsonRecords, FollowTheFieldKindsAliasesAndArrayForm) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"name":"n","port":1})", ""},
      {R"({"port":1,"probe_name":"n","unknown":{"deep":[1,{"x":null}]}})", ""},
      {R"({"name":"n","port":1,"note":null,"tail":null})", ""},
      {R"({"port":1})", "missing field `name`"},
      {R"({})", "missing field `name`"},
      {R"({"name":"n"})", "missing field `port`"},
      {R"({"name":null,"port":1})", "invalid type: null, expected a string"},
      {R"({"name":"n","port":1,"flag":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"n","port":1,"tags":null})", "invalid type: null, expected a list"},
      {R"({"name":"n","port":1,"tags":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"n","port":1,"name":"m"})", "duplicate field `name`"},
      {R"({"name":"n","port":1,"probe_name":"m"})", "duplicate field `name`"},
      {R"({"note":null,"note":"x","name":"n","port":1})", "duplicate field `note`"},
      {R"({"Name":"n","port":1})", "missing field `name`"},
      {R"({"unknown":1,"unknown":2,"name":"n","port":1})", ""},
      {R"(["n",null,1])", ""},
      {R"(["n","x",1,false,"t",["a"]])", ""},
      {R"(["n",null])", "invalid length 2, expected struct Probe with 6 elements"},
      {R"(["n",null,1,false,"t",[],7])", "invalid length 7, expected struct Probe with 6 elements"},
      {R"(["n",null,1,null])", "invalid type: null, expected a boolean"},
      {R"("n")", "invalid type: string, expected struct Probe"},
      {R"(null)", "invalid type: null, expected struct Probe"},
  };
  for (const Case& c : cases) {
    auto result = read_text<Probe>(c.text, kLimit);
    if (*c.error == '\0') {
      EXPECT_TRUE(result.has_value()) << c.text << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_THAT(result.error(), HasSubstr(c.error)) << c.text;
    }
  }
}

TEST(JsonRecords, DefaultsFillWhatIsMissingAndValuesLandInTheirFields) {
  auto probe = read_text<Probe>(R"({"port":9,"probe_name":"n"})", kLimit);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->name, "n");
  EXPECT_EQ(probe->port, 9u);
  EXPECT_FALSE(probe->note.has_value());
  EXPECT_TRUE(probe->flag);
  EXPECT_TRUE(probe->tags.empty());

  auto full = read_text<Probe>(R"(["n","x",1,false,"t",["a","b"]])", kLimit);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->note, "x");
  EXPECT_FALSE(full->flag);
  EXPECT_EQ(full->tail, "t");
  EXPECT_EQ(full->tags, (std::vector<std::string>{"a", "b"}));
}

TEST(JsonRecords, AFailedReadLeavesTheTargetUntouched) {
  Probe probe;
  probe.name = "kept";
  auto value = parse(R"({"name":"other","port":70000})", kLimit);
  ASSERT_TRUE(value.has_value());
  EXPECT_FALSE(read_json_value(*value, probe).has_value());
  EXPECT_EQ(probe.name, "kept");
}

TEST(JsonWrite, LayoutsAndEscapesAreExact) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["b"] = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9";
  value["a"] = nlohmann::ordered_json::array({1, true, nullptr});
  value["e"] = nlohmann::ordered_json::object();
  value["l"] = nlohmann::ordered_json::array();
  value["n"] = nlohmann::ordered_json::object({{"x", 1}});
  EXPECT_EQ(dump_compact(value),
            "{\"b\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\",\"a\":[1,true,null],"
            "\"e\":{},\"l\":[],\"n\":{\"x\":1}}");
  EXPECT_EQ(dump_indented(value),
            "{\n"
            "  \"b\": \"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\",\n"
            "  \"a\": [\n"
            "    1,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"l\": [],\n"
            "  \"n\": {\n"
            "    \"x\": 1\n"
            "  }\n"
            "}");
}

TEST(JsonWrite, InvalidUtf8FromTheProgramIsReplacedNotThrown) {
  nlohmann::ordered_json value = "a\xff";
  EXPECT_EQ(dump_compact(value), "\"a\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace kavlud::json
