#include "clipboard/clipboard_commands.hpp"

#include "clipboard/tests/fake_clipboard.hpp"
#include "transport/frame.hpp"

#include "kavlud/core/crypto/base64.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavlud::clipboard {
namespace {

using ::testing::HasSubstr;
using testing::FakeClipboard;
using testing::FakeClipboardState;

class ClipboardCommandsTest : public ::testing::Test {
 protected:
  ClipboardAccess access() { return ClipboardAccess{FakeClipboard::opener(state_), &keeper_}; }
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }
  std::shared_ptr<FakeClipboardState> state_ = std::make_shared<FakeClipboardState>();
  ClipboardKeeper keeper_;
  Runtime runtime_{RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 2}};
};

TEST_F(ClipboardCommandsTest, ReadWriteAndApplyWithinTheLimit) {
  EXPECT_EQ(run(get_clipboard_text(runtime_, access())), nlohmann::json(nullptr));
  state_->set("");
  EXPECT_EQ(run(get_clipboard_text(runtime_, access())), nlohmann::json(nullptr));
  state_->set(std::string(kMaxClipboardBytes + 1, 'a'));
  EXPECT_EQ(run(get_clipboard_text(runtime_, access())), nlohmann::json(nullptr));
  state_->set("copied");
  EXPECT_EQ(run(get_clipboard_text(runtime_, access())), nlohmann::json("copied"));

  EXPECT_EQ(run(copy_to_clipboard(runtime_, access(), "")), nlohmann::json(nullptr));  // empty is written
  EXPECT_EQ(state_->get(), "");
  EXPECT_EQ(run(copy_to_clipboard(runtime_, access(), std::string(kMaxClipboardBytes + 1, 'a'))).error(),
            kClipboardTextTooLarge);
  EXPECT_TRUE(run(copy_to_clipboard(runtime_, access(), std::string(kMaxClipboardBytes, 'a'))));
  // The connection that set the text is kept, so the text stays served.
  EXPECT_EQ(state_->open_now, 1);

  state_->writes.clear();
  EXPECT_EQ(run(apply_remote_clipboard(runtime_, access(), "")), nlohmann::json(false));
  EXPECT_EQ(run(apply_remote_clipboard(runtime_, access(), std::string(kMaxClipboardBytes + 1, 'b'))),
            nlohmann::json(false));
  EXPECT_EQ(run(apply_remote_clipboard(runtime_, access(), "new")), nlohmann::json(true));
  EXPECT_EQ(run(apply_remote_clipboard(runtime_, access(), "new")), nlohmann::json(true));
  EXPECT_EQ(state_->writes, std::vector<std::string>{"new"});
  state_->read_error = "cannot read";
  EXPECT_EQ(run(apply_remote_clipboard(runtime_, access(), "newer")), nlohmann::json(true));
  EXPECT_EQ(run(get_clipboard_text(runtime_, access())).error(), "cannot read");
  state_->write_error = "cannot write";
  EXPECT_EQ(run(apply_remote_clipboard(runtime_, access(), "newest")).error(), "cannot write");
}

TEST_F(ClipboardCommandsTest, AFailedBackgroundJobNamesTheCommand) {
  ClipboardAccess throwing{[]() -> std::expected<std::unique_ptr<ClipboardConnection>, std::string> {
                             throw std::runtime_error("worker died");
                           },
                           &keeper_};
  EXPECT_EQ(run(get_clipboard_text(runtime_, throwing)).error(), "Background clipboard read failed: worker died");
  EXPECT_EQ(run(copy_to_clipboard(runtime_, throwing, "x")).error(), "Background clipboard write failed: worker died");
  EXPECT_EQ(run(apply_remote_clipboard(runtime_, throwing, "x")).error(),
            "Background clipboard update failed: worker died");
}

// A relay handle with a queue behind it.
struct Lane {
  Lane() {
    auto [sender, receiver] = transport::make_bridge_queue(4);
    handle->sender = sender;
    queue.emplace(std::move(receiver));
  }
  std::vector<std::string> sent() {
    std::vector<std::string> payloads;
    while (auto frame = queue->try_receive()) {
      EXPECT_EQ((*frame)[0], transport::FRAME_CLIPBOARD);
      payloads.emplace_back(frame->begin() + 5, frame->end());
    }
    return payloads;
  }
  transport::RelayHandle handle = transport::make_relay_handle();
  std::optional<transport::BridgeReceiver> queue;
};

class FakeRoute final : public ClipboardRoute {
 public:
  boost::asio::awaitable<std::optional<std::string>> transport_role() override { co_return role; }
  boost::asio::awaitable<transport::RelayHandle> viewer_relay_handle(const std::optional<std::string>& id) override {
    co_return id == "v-2" ? other_viewer.handle : viewer.handle;
  }
  boost::asio::awaitable<std::expected<transport::RelayHandle, std::string>> host_session_lanes(const std::string& id) override {
    if (id != "h-1") co_return std::unexpected(std::string("Session encryption keys are not ready"));
    co_return host.handle;
  }
  boost::asio::awaitable<std::vector<transport::RelayHandle>> live_host_lanes() override { co_return live; }
  boost::asio::awaitable<std::expected<transport::RelayHandle, std::string>> shared_host_relay() override {
    if (!keys_ready) co_return std::unexpected(std::string("Session encryption keys are not ready"));
    co_return shared.handle;
  }
  std::optional<std::string> role;
  Lane viewer, other_viewer, host, second_host, shared;
  std::vector<transport::RelayHandle> live;
  bool keys_ready = true;
};

std::string b64(std::string_view text) {
  return core::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST_F(ClipboardCommandsTest, RelaySendClipboardRoutesByTheTransportsRole) {
  FakeRoute route;
  auto send = [&](std::string data, std::optional<std::string> id = {}) {
    return run(relay_send_clipboard(route, std::move(data), std::move(id)));
  };
  EXPECT_EQ(send(b64("x")).error(), "No active session");
  route.role = "observer";
  EXPECT_EQ(send(b64("x")).error(), "No active session");

  route.role = "initiator";
  EXPECT_THAT(send("not base64!").error(), HasSubstr("Invalid IPC data (base64): "));
  EXPECT_TRUE(send(""));
  EXPECT_TRUE(send(b64("raw bytes"), "v-2"));
  EXPECT_EQ(route.viewer.sent(), std::vector<std::string>{""});
  EXPECT_EQ(route.other_viewer.sent(), std::vector<std::string>{"raw bytes"});

  route.role = "target";
  EXPECT_TRUE(send(b64("to one"), "h-1"));
  EXPECT_EQ(route.host.sent(), std::vector<std::string>{"to one"});
  EXPECT_EQ(send(b64("x"), "h-9").error(), "Session encryption keys are not ready");
  EXPECT_TRUE(send(b64("shared")));
  EXPECT_EQ(route.shared.sent(), std::vector<std::string>{"shared"});
  route.keys_ready = false;
  EXPECT_EQ(send(b64("x")).error(), "Session encryption keys are not ready");

  route.live = {route.host.handle, route.second_host.handle};
  route.second_host.handle->sender.reset();
  EXPECT_TRUE(send(b64("to all")));  // one of two queued is enough
  EXPECT_EQ(route.host.sent(), std::vector<std::string>{"to all"});
  route.host.handle->sender.reset();
  EXPECT_EQ(send(b64("x")).error(), transport::kBridgeNotRunning);
}

}  // namespace
}  // namespace kavlud::clipboard
