#include "transport/lane.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavlud::transport {
namespace {

TEST(LaneName, AcceptsExactlyThirteenNames) {
  std::vector<std::string> accepted = {"control"};
  for (unsigned i = 0; i < kVideoLaneCount; ++i) accepted.push_back(video_lane_name(i));
  for (unsigned i = 0; i < kFileLaneCount; ++i) accepted.push_back(file_lane_name(i));
  ASSERT_EQ(accepted.size(), 13u);
  EXPECT_EQ(accepted[1], "video-0");
  EXPECT_EQ(accepted[12], "file-7");
  for (const std::string& name : accepted) EXPECT_TRUE(check_lane_name(name)) << name;

  const char* refused[] = {"Control",  "control ", " control",     "controls", "video-4",  "video-01", "video-+1",
                           "video--1", "video-",   "video",        "Video-0",  "video-0 ", "video-1a", "video-10",
                           "file-8",   "file--1",  "file-",        "file-00",  "file-9",   "file-07",  "",
                           "-",        "video-\n", "file-\xD9\xA1"};  // an Arabic-Indic digit one
  for (const char* name : refused) EXPECT_FALSE(check_lane_name(name)) << '"' << name << '"';
  EXPECT_FALSE(check_lane_name(std::string_view("video-0\0", 8)));
}

TEST(LaneHello, FormatsDirectAndRelayLines) {
  EXPECT_EQ(format_lane_hello("S1", "D1", "initiator", "video-2"),
            "KAVLUD/2 session=S1 device=D1 role=initiator lane=video-2\n");
  EXPECT_EQ(format_lane_hello("S1", "D1", "target", "control", "tok=en"),
            "KAVLUD/2 session=S1 device=D1 role=target lane=control token=tok=en\n");
  // An empty token is left out altogether.
  EXPECT_EQ(format_lane_hello("S1", "D1", "target", "file-0", ""),
            "KAVLUD/2 session=S1 device=D1 role=target lane=file-0\n");
}

TEST(LaneHello, ParsesTheAcceptedForms) {
  struct Case {
    std::string line;
    std::string lane;
    std::string device;
  };
  const std::string base = "KAVLUD/2 session=S1 device=D1 role=initiator lane=video-2";
  const std::vector<Case> cases = {
      {base, "video-2", "D1"},
      {base + "\r", "video-2", "D1"},
      {base + "\r\n", "video-2", "D1"},
      {"  \t" + base + " \t ", "video-2", "D1"},
      {base + " token=abc colour=blue", "video-2", "D1"},
      {"KAVLUD/2 session=S1 bare device=D1 role=initiator lane=video-2", "video-2", "D1"},
      {"KAVLUD/2 lane=control role=initiator device=D1 session=S1", "control", "D1"},
      {"KAVLUD/2\tsession=S1\t\tdevice=D1\vrole=initiator\flane=file-7", "file-7", "D1"},
      // Unicode white space separates tokens too (no-break space, ideographic space).
      {"KAVLUD/2\xC2\xA0session=S1\xE3\x80\x80"
       "device=D1 role=initiator lane=file-0",
       "file-0", "D1"},
      // The value is everything after the first "=".
      {"KAVLUD/2 session=S1 device=D1=x role=initiator lane=control", "control", "D1=x"},
      // A repeated key: the last value counts.
      {"KAVLUD/2 session=S2 session=S1 device=D1 role=initiator lane=control", "control", "D1"},
      {"KAVLUD/2 session=S1 device=D0 device=D1 role=target role=initiator lane=video-9 lane=video-3", "video-3", "D1"},
  };
  for (const Case& c : cases) {
    const auto hello = parse_lane_hello(c.line, "S1");
    ASSERT_TRUE(hello) << c.line;
    EXPECT_EQ(hello->lane, c.lane) << c.line;
    EXPECT_EQ(hello->device, c.device) << c.line;
  }
}

TEST(LaneHello, RefusesEveryOtherForm) {
  const std::vector<std::string> refused = {
      "",
      " \r",
      "kavlud/2 session=S1 device=D1 role=initiator lane=video-2",
      "KAVLUD/1 session=S1 device=D1 role=initiator lane=video-2",
      "KAVLUD/2x session=S1 device=D1 role=initiator lane=video-2",
      "session=S1 KAVLUD/2 device=D1 role=initiator lane=video-2",
      "KAVLUD/2",
      "KAVLUD/2 session=S2 device=D1 role=initiator lane=video-2",
      "KAVLUD/2 session=S1x device=D1 role=initiator lane=video-2",
      "KAVLUD/2 session= device=D1 role=initiator lane=video-2",
      "KAVLUD/2 device=D1 role=initiator lane=video-2",
      "KAVLUD/2 session=S1 session=S2 device=D1 role=initiator lane=video-2",
      "KAVLUD/2 session=S1 device=D1 role=target lane=video-2",
      "KAVLUD/2 session=S1 device=D1 role=Initiator lane=video-2",
      "KAVLUD/2 session=S1 device=D1 lane=video-2",
      "KAVLUD/2 session=S1 device= role=initiator lane=video-2",
      "KAVLUD/2 session=S1 role=initiator lane=video-2",
      "KAVLUD/2 session=S1 device=D1 role=initiator lane=video-9",
      "KAVLUD/2 session=S1 device=D1 role=initiator lane=",
      "KAVLUD/2 session=S1 device=D1 role=initiator",
      "KAVLUD/2 session=S1 device=D1 role=initiator Lane=control",
      "KAVLUD/2 session=S1 device=D1 role=initiator lane=control lane=video-01",
      // A key is matched byte for byte: no space around "=".
      "KAVLUD/2 session =S1 device=D1 role=initiator lane=control",
  };
  for (const std::string& line : refused) EXPECT_FALSE(parse_lane_hello(line, "S1")) << '"' << line << '"';
}

TEST(LaneHello, RoundTripsWhatTheViewerWrites) {
  std::string line = format_lane_hello("lane-session-42", "123456789", kRoleInitiator, "file-3", "join");
  line.pop_back();  // the reader drops the "\n"
  const auto hello = parse_lane_hello(line, "lane-session-42");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->lane, "file-3");
  EXPECT_EQ(hello->device, "123456789");
}

TEST(LaneHello, UnicodeSpaceTable) {
  // Every White_Space character splits; look-alikes do not.
  const char* spaces[] = {" ",
                          "\t",
                          "\n",
                          "\v",
                          "\f",
                          "\r",
                          "\xC2\x85",
                          "\xC2\xA0",
                          "\xE1\x9A\x80",
                          "\xE2\x80\x80",
                          "\xE2\x80\x8A",
                          "\xE2\x80\xA8",
                          "\xE2\x80\xA9",
                          "\xE2\x80\xAF",
                          "\xE2\x81\x9F",
                          "\xE3\x80\x80"};
  for (const char* s : spaces) {
    const std::string_view space(s);
    EXPECT_EQ(unicode_space_length(space, 0), space.size()) << space;
  }
  const char* others[] = {
      "a",    "\x1C",    "\x1F", "\xC2\xA1", "\xE2\x80\x8B", "\xE2\x80\x8C", "\xE2\x81\xA0", "\xEF\xBB\xBF",
      "\xC2", "\xE2\x80"};
  for (const char* s : others) EXPECT_EQ(unicode_space_length(s, 0), 0u) << s;
}

}  // namespace
}  // namespace kavlud::transport
