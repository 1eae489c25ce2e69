#include "cursor/cursor_update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavlud::cursor {
namespace {

using ::testing::HasSubstr;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(CursorNames, MapXNamesExactlyAndEverythingElseToDefault) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"left_ptr", "default"}, {"xterm", "text"},          {"x-cursor", "text"},
      {"hand2", "pointer"},    {"openhand", "grab"},       {"closedhand", "grabbing"},
      {"fleur", "move"},       {"watch", "wait"},          {"half-busy", "progress"},
      {"tcross", "crosshair"}, {"plus", "cell"},           {"dnd-copy", "copy"},
      {"dnd-link", "alias"},   {"pirate", "none"},         {"forbidden", "not-allowed"},
      {"sb_up_arrow", "n-resize"}, {"bottom_side", "s-resize"}, {"left_side", "w-resize"},
      {"right_side", "e-resize"},  {"sb_h_double_arrow", "ew-resize"}, {"sb_v_double_arrow", "ns-resize"},
      {"top_left_corner", "nw-resize"}, {"top_right_corner", "ne-resize"},
      {"bottom_left_corner", "sw-resize"}, {"bottom_right_corner", "se-resize"},
      {"fd_double_arrow", "nesw-resize"}, {"bd_double_arrow", "nwse-resize"},
      {"Hand2", "default"}, {"", "default"}, {"url(x.png)", "default"}, {"pointer", "default"},
  };
  for (const auto& [x_name, css] : cases) EXPECT_EQ(css_cursor_name(x_name), css) << x_name;
  EXPECT_EQ(known_css_cursor_name("pointer"), "pointer");
  EXPECT_EQ(known_css_cursor_name("nwse-resize"), "nwse-resize");
  EXPECT_EQ(known_css_cursor_name("url(javascript:alert(1)), auto"), "default");
  EXPECT_EQ(known_css_cursor_name("hand2"), "default");
}

TEST(CursorUpdates, EncodeInMemberOrderWithShortestNumbers) {
  const std::vector<std::uint8_t> encoded = host_session::encode_cursor_update({0.0, 1.0, "text", true});
  EXPECT_EQ(std::string(encoded.begin(), encoded.end()), R"({"x":0.0,"y":1.0,"kind":"text","visible":true})");
  const std::vector<std::uint8_t> fraction = host_session::encode_cursor_update({0.1, 0.3333333333333333, "none", false});
  EXPECT_EQ(std::string(fraction.begin(), fraction.end()),
            R"({"x":0.1,"y":0.3333333333333333,"kind":"none","visible":false})");
  EXPECT_EQ(decode_cursor_update(fraction)->y, 0.3333333333333333);
}

TEST(CursorUpdates, DecodeBothFormsAndRefuseWhatIsNotOne) {
  auto object = decode_cursor_update(bytes(R"({"x":0.5,"y":0.25,"kind":"text","extra":1})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, (host_session::CursorUpdate{0.5, 0.25, "text", true}));
  auto array = decode_cursor_update(bytes(R"([1,0,"pointer",false])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (host_session::CursorUpdate{1.0, 0.0, "pointer", false}));
  EXPECT_TRUE(decode_cursor_update(bytes(R"([1,0,"pointer"])"))->visible);
  // A kind that is no CSS name of the table is shown as the default arrow.
  EXPECT_EQ(decode_cursor_update(bytes(R"({"x":0,"y":0,"kind":"url(evil.png), auto"})"))->kind, "default");

  struct Case {
    const char* text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({"x":0.5,"y":0.25})", "missing field `kind`"},
      {R"({"x":0.5,"kind":"text"})", "missing field `y`"},
      {R"({"x":0.5,"x":0.5,"y":0,"kind":"text"})", "duplicate field `x`"},
      {R"([1,0])", "invalid length 2, expected struct CursorUpdate with 4 elements"},
      {R"({"x":"0","y":0,"kind":"text"})", "invalid type"},
      {"nope", ""},
  };
  for (const Case& c : cases) {
    auto decoded = decode_cursor_update(bytes(c.text));
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_THAT(decoded.error(), HasSubstr("cursor json decode: ")) << c.text;
    EXPECT_THAT(decoded.error(), HasSubstr(c.error)) << c.text;
  }
}

TEST(CursorUpdates, TheViewerEventPayloadListsKindVisibleXY) {
  auto value = take_cursor_update(bytes(R"({"x":0.5,"y":0.25,"kind":"grab","visible":true})"));
  ASSERT_TRUE(value);
  EXPECT_EQ(value->dump(), R"({"kind":"grab","visible":true,"x":0.5,"y":0.25})");
  EXPECT_FALSE(take_cursor_update(bytes("{}")));
}

// The viewer's record of the latest remote cursor: what each decoded update
// leaves, what a frame that does not decode leaves, and the generation that
// tells readers something changed.
TEST(RemoteCursorRecord, KeepsTheLatestDecodedCursorAndCountsItsChanges) {
  RemoteCursorState state;
  EXPECT_FALSE(state.snapshot().cursor);

  auto event = record_cursor_update(state, bytes(R"({"x":0.5,"y":0.25,"kind":"text"})"));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->dump(), R"({"kind":"text","visible":true,"x":0.5,"y":0.25})");
  const auto first = state.snapshot();
  ASSERT_TRUE(first.cursor);
  EXPECT_EQ(*first.cursor, (host_session::CursorUpdate{0.5, 0.25, "text", true}));

  // The same cursor again is sent on as an event but changes nothing.
  EXPECT_TRUE(record_cursor_update(state, bytes(R"([0.5,0.25,"text",true])")));
  EXPECT_EQ(state.snapshot().generation, first.generation);

  // A frame that does not decode is dropped and leaves the record alone; a
  // kind outside the table is recorded as "default".
  EXPECT_FALSE(record_cursor_update(state, bytes(R"({"x":0.5,"y":0.25})")));
  EXPECT_FALSE(record_cursor_update(state, bytes("[0.5,0.25]")));
  EXPECT_EQ(state.snapshot().generation, first.generation);
  EXPECT_EQ(state.snapshot().cursor->kind, "text");
  ASSERT_TRUE(record_cursor_update(state, bytes(R"j({"x":1,"y":0,"kind":"url(x.png)","visible":false})j")));
  const auto second = state.snapshot();
  EXPECT_GT(second.generation, first.generation);
  EXPECT_EQ(*second.cursor, (host_session::CursorUpdate{1, 0, "default", false}));

  // A session end forgets it; every clear moves the generation on.
  state.clear();
  EXPECT_FALSE(state.snapshot().cursor);
  EXPECT_GT(state.snapshot().generation, second.generation);
  const std::uint64_t cleared = state.snapshot().generation;
  state.clear();
  EXPECT_GT(state.snapshot().generation, cleared);
}

}  // namespace
}  // namespace kavlud::cursor
