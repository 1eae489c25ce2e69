// The main window's two capture commands through the program's dispatcher:
// the capture area input maps into, and the security overlay's mask with
// its refusals when the report makes no sense or no window can place it.

#include "app/dispatch.hpp"
#include "input/capture_area.hpp"
#include "video/privacy_mask.hpp"
#include "dispatch_call.hpp"

#include <gtest/gtest.h>

#include <future>

namespace kavlud::app {
namespace {

CommandResult call(std::string_view name, std::string_view args) {
  auto value = json::parse(args, 1 << 20);
  EXPECT_TRUE(value) << args;
  std::promise<CommandResult> answer;
  DispatchContext context;  // no window, no sessions
  const bool known = dispatch_command(context, name, value ? std::move(*value) : json::Value{}, false,
                                      [&](CommandResult result) { answer.set_value(std::move(result)); });
  EXPECT_TRUE(known) << name;
  return answer.get_future().get();
}

using testing::text_of;

TEST(CaptureCommands, CaptureBoundsReachTheInputSideAsGiven) {
  struct Case {
    const char* args;
    input::CaptureArea want;
  };
  const Case cases[] = {
      {R"({"width":1920,"height":1080,"offsetX":-1920,"offsetY":0})", {1920, 1080, -1920, 0}},
      {R"({"width":800,"height":600,"offsetX":10,"offsetY":-20})", {800, 600, 10, -20}},
      // Wider than the input side's signed sizes: held at the largest one.
      {R"({"width":4294967295,"height":1,"offsetX":0,"offsetY":0})", {2147483647, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(call("set_capture_bounds", c.args)), "null") << c.args;
    EXPECT_EQ(input::get_capture_area(), c.want) << c.args;
  }
  input::clear_capture_area();
}

TEST(CaptureCommands, TheOverlayMaskIsClearedAlwaysAndSetOnlyFromASensibleReportOfAWindow) {
  video::process_sas_mask().set_rect({5, 5, 10, 10});
  ASSERT_TRUE(video::snapshot_sas_mask().active);
  // Hiding needs no window and ignores the other values.
  EXPECT_EQ(text_of(call("set_sas_capture_mask", R"({"visible":false,"width":-3})")), "null");
  EXPECT_FALSE(video::snapshot_sas_mask().active);

  struct Case {
    const char* args;
    const char* want;
  };
  const Case cases[] = {
      {R"({"visible":true,"x":1,"y":2,"width":100,"height":40})", "error: The application window is unavailable"},
      {R"({"visible":true,"x":1,"y":2,"height":40})", "error: Invalid security overlay size"},
      {R"({"visible":true,"width":4096.5,"height":40})", "error: Invalid security overlay size"},
      {R"({"visible":true,"width":0,"height":40})", "error: Invalid security overlay size"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(call("set_sas_capture_mask", c.args)), c.want) << c.args;
    EXPECT_FALSE(video::snapshot_sas_mask().active) << c.args;
  }
}

}  // namespace
}  // namespace kavlud::app
