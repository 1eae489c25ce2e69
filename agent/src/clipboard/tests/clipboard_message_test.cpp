#include "clipboard/clipboard_message.hpp"

#include "clipboard/clipboard_access.hpp"
#include "clipboard/tests/fake_clipboard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavlud::clipboard {
namespace {

using testing::bytes;

TEST(ClipboardMessage, ReadsClipboardObjectsPlainTextAndRequestIds) {
  using Incoming = std::optional<IncomingClipboard>;
  struct Case {
    std::string payload;
    Incoming expected;
  };
  const std::string id64(64, 'r');
  const std::vector<Case> cases = {
      {R"({"type":"clipboard","format":"text/plain","content":"hello"})", IncomingClipboard{"hello", {}}},
      {R"({"type":"clipboard","content":"hi","request_id":"r1"})", IncomingClipboard{"hi", "r1"}},
      {R"({"type":"clipboard","content":"hi","request_id":")" + id64 + R"("})", IncomingClipboard{"hi", id64}},
      {R"({"type":"clipboard","content":"hi","request_id":")" + id64 + R"(x"})", IncomingClipboard{"hi", {}}},
      {R"({"type":"clipboard","content":"hi","request_id":7})", IncomingClipboard{"hi", {}}},
      {R"({"type":"clipboard","content":"hi","request_id":""})", IncomingClipboard{"hi", {}}},
      {R"({"type":"clipboard","content":"hi","request_id":"r1","applied":true})", IncomingClipboard{"hi", {}}},
      {R"({"type":"clipboard","content":"hi","request_id":"r1","applied":"yes"})", IncomingClipboard{"hi", "r1"}},
      // Not a clipboard object: the payload is the text, braces and all.
      {R"({"type":"other","content":"x"})", IncomingClipboard{R"({"type":"other","content":"x"})", {}}},
      {"42", IncomingClipboard{"42", {}}},
      {"just text", IncomingClipboard{"just text", {}}},
      {R"({"type":"clipboard","content":5})", std::nullopt},
      {R"({"type":"clipboard"})", std::nullopt},
      {R"({"type":"clipboard","content":""})", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_clipboard_message(bytes(c.payload)), c.expected) << c.payload;

  EXPECT_TRUE(read_clipboard_message(bytes(std::string(kMaxClipboardBytes, 'a'))));
  EXPECT_FALSE(read_clipboard_message(bytes(std::string(kMaxClipboardBytes + 1, 'a'))));
}

TEST(ClipboardMessage, WritesMembersInNameOrder) {
  EXPECT_EQ(clipboard_change_message("a\"b"), R"({"content":"a\"b","format":"text/plain","type":"clipboard"})");
  EXPECT_EQ(clipboard_ack_message("x", "r9"),
            R"({"applied":true,"content":"x","format":"text/plain","request_id":"r9","type":"clipboard"})");
  const std::vector<std::uint8_t> frame = clipboard_frame("ab");
  EXPECT_EQ(frame, (std::vector<std::uint8_t>{3, 0, 0, 0, 2, 'a', 'b'}));
}

}  // namespace
}  // namespace kavlud::clipboard
