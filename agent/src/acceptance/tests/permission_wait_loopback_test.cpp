// A host whose capture start waits for its user in the desktop's sharing
// dialog: the user takes longer than the host's frame-stall check and than
// the check's own bounded start. The session must still start with that
// one dialog: nothing restarts the capture under the user's pointer.

#include "host_capture/host_capture.hpp"

#include "acceptance/tests/host_agent_fixture.hpp"

#include <condition_variable>

namespace kavlud::acceptance {
namespace {

using namespace std::chrono_literals;
using sessions::eventually;

// The stream start of a desktop that asks its user first: start() blocks
// while the dialog is open, until the user answers or the start is cancelled.
class DialogSource final : public video::StreamCaptureSource {
 public:
  explicit DialogSource(video::testing::FakeStream& stream) : stream_(stream) {}

  bool use_for_this_session() override { return true; }

  std::expected<std::unique_ptr<video::StreamCapturer>, video::CaptureStartupError> start(
      std::uint32_t, StopReceiver stop) override {
    std::unique_lock lock(mutex_);
    ++opened_;
    open_ = true;
    for (;;) {
      if (answered_) {
        open_ = false;
        return std::make_unique<video::testing::FakeStreamCapturer>(stream_);
      }
      if (stop_requested(stop)) {
        open_ = false;
        ++cancelled_;
        return std::unexpected(video::CaptureStartupError{"Capture startup was canceled", false});
      }
      changed_.wait_for(lock, 10ms);
    }
  }

  void answer() {
    std::lock_guard lock(mutex_);
    answered_ = true;
    changed_.notify_all();
  }
  bool open() {
    std::lock_guard lock(mutex_);
    return open_;
  }
  int opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  int cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  video::testing::FakeStream& stream_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool answered_ = false;
  int opened_ = 0;
  int cancelled_ = 0;
};

class PermissionWait : public testing::HostAgent {
 protected:
  void SetUp() override {
    HostAgent::SetUp();
    if (HasFatalFailure()) return;
    capture->backends.stream_source = dialog;
    capture->backends.awaiting_permission = [source = dialog] { return source->open(); };
    // Every check of the host gives up far sooner than the user answers.
    capture->limits.encoder_watch = 300ms;
    accept_env->limits.watchdog_tick = 50ms;
    accept_env->limits.frame_stall = 1s;
    accept_env->limits.capture_verify = 500ms;
  }

  video::testing::FakeStream stream{screen};
  std::shared_ptr<DialogSource> dialog = std::make_shared<DialogSource>(stream);
};

TEST_F(PermissionWait, AUserWhoTakesLongerThanTheStallCheckStillGetsTheSessionFromTheOneDialog) {
  const std::string id = joined_session();
  ASSERT_FALSE(HasFailure());
  auto host_started = runtime->block_on(begin_host_relay_start(accept_env, id));
  ASSERT_TRUE(host_started) << host_started.error();
  auto viewer_started = runtime->block_on(sessions::run_relay_viewer_start(env, id));
  ASSERT_TRUE(viewer_started) << viewer_started.error();
  ASSERT_TRUE(host_saw("relay-host-ready"));

  // No picture yet: the host's supervisor starts the capture itself, under
  // its bounded wait, and the dialog opens.
  ASSERT_TRUE(eventually([&] { return dialog->open(); }, 15s)) << "the capture start never asked the user";
  // The user reads the dialog for three times the stall check (the bounded
  // start has long been abandoned by then), unless the dialog went away.
  const auto opened_at = std::chrono::steady_clock::now();
  (void)eventually([&] { return dialog->cancelled() > 0; }, 3 * std::chrono::milliseconds(accept_env->limits.frame_stall));
  EXPECT_EQ(dialog->cancelled(), 0) << "the dialog was withdrawn under the user after "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - opened_at)
                                           .count()
                                    << " ms";
  dialog->answer();

  EXPECT_TRUE(eventually([&] { return !decoder->shown().empty(); }, 15s)) << "the viewer got no picture";
  EXPECT_EQ(dialog->opened(), 1) << "the user was asked more than once";
  EXPECT_EQ(dialog->cancelled(), 0);
}

}  // namespace
}  // namespace kavlud::acceptance
