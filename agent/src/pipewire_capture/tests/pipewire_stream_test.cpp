// The PipeWire thread against a headless PipeWire daemon that the test
// starts with a private runtime folder and a minimal configuration. There is
// no session manager, so the test links its producer to the capture stream
// itself, and the producer (a pw_stream in output mode) sends BGRx frames.

#include "pipewire_capture/pipewire_stream.hpp"

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <fcntl.h>
#include <signal.h>
#include <spa/param/video/format-utils.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <kavlud/core/video/packets.hpp>

#include "capture_fakes.hpp"
#include "common/tests/test_time.hpp"
#include "finishes_within.hpp"
#include "pipewire_capture/frame_copy.hpp"
#include "pipewire_capture/pipewire_capture.hpp"
#include "pipewire_capture/wayland_capture.hpp"
#include "video/capture.hpp"
#include "vp9_test_decoder.hpp"

#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wnull-dereference"

namespace kavlud::pipewire_capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* daemon_config = R"(
context.properties = {
  core.daemon = true
  core.name = pipewire-0
  support.dbus = false
}
context.spa-libs = {
  support.* = support/libspa-support
}
context.modules = [
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-access }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-link-factory }
  { name = libpipewire-module-spa-node-factory }
]
context.objects = [
  { factory = spa-node-factory
    args = { factory.name = support.node.driver node.name = Dummy-Driver priority.driver = 20000 } }
]
)";

// A pipewire daemon on a private runtime folder (mode 0700).
class PipeWireDaemon {
 public:
  PipeWireDaemon() {
    dir_ = fs::temp_directory_path() / ("kavlud-pw-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0700);
    std::ofstream(dir_ / "daemon.conf") << daemon_config;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
      ::setenv("PIPEWIRE_RUNTIME_DIR", dir_.c_str(), 1);
      ::unsetenv("PIPEWIRE_REMOTE");
      const std::string config = (dir_ / "daemon.conf").string();
      ::execlp("pipewire", "pipewire", "-c", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)kavlud::testing::eventually_within([&] { return fs::exists(socket_path()); });
  }
  ~PipeWireDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  [[nodiscard]] fs::path socket_path() const { return dir_ / "pipewire-0"; }
  // A new connection to the daemon, as the portal hands one out.
  [[nodiscard]] UniqueFd connect() const {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
    return fd;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

constexpr std::uint32_t frame_width = 64;
constexpr std::uint32_t frame_height = 48;

// How the test producer lays out its frames. By default packed BGRx rows in
// buffers whose size and stride it leaves to the consumer.
struct ProducerLayout {
  std::uint32_t format = SPA_VIDEO_FORMAT_BGRx;
  std::uint32_t width = frame_width;
  std::uint32_t height = frame_height;
  std::uint32_t stride = frame_width * 4;  // bytes from one row to the next (luma rows for NV12)
  std::uint32_t offset = 0;                // where the frame starts in its buffer
  // Insists on buffers of exactly offset + frame bytes with rows `stride`
  // apart, as producers backed by GPU memory with aligned rows do.
  bool fixed_buffers = false;

  [[nodiscard]] std::uint32_t rows() const { return format == SPA_VIDEO_FORMAT_NV12 ? height + (height + 1) / 2 : height; }
  [[nodiscard]] std::uint32_t buffer_size() const { return offset + stride * rows(); }
  // The packed BGRA the capture should make of the producer's frame.
  [[nodiscard]] std::vector<std::uint8_t> expected_bgra(std::uint8_t shade) const {
    std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint8_t* px = out.data() + (std::size_t{y} * width + x) * 4;
        if (format == SPA_VIDEO_FORMAT_NV12) {
          px[0] = px[1] = px[2] = luma(x, y);  // neutral chroma: grey
        } else {
          px[0] = shade;
          px[1] = static_cast<std::uint8_t>(y);
          px[2] = static_cast<std::uint8_t>(x);
        }
        px[3] = 255;
      }
    }
    return out;
  }
  [[nodiscard]] static std::uint8_t luma(std::uint32_t x, std::uint32_t y) {
    return static_cast<std::uint8_t>((x + 3 * y) & 0xFF);
  }
};

// A BGRx or NV12 producer on its own thread loop that also links itself to the
// capture stream's node (media role "Screen") once that appears.
class Producer {
 public:
  explicit Producer(UniqueFd fd, ProducerLayout layout = {}) : layout_(layout) {
    loop_ = pw_thread_loop_new("kavlud-test-pw", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    pw_thread_loop_lock(loop_);
    pw_thread_loop_start(loop_);
    core_ = pw_context_connect_fd(context_, fd.release(), nullptr, 0);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registry_events = {PW_VERSION_REGISTRY_EVENTS, on_global, nullptr};
    pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);

    stream_ = pw_stream_new(core_, "kavlud-test-source",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CLASS, "Video/Source", nullptr));
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.param_changed = on_param_changed;
      e.process = on_process;
      return e;
    }();
    pw_stream_add_listener(stream_, &stream_listener_, &events, this);
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_video_info_raw info{};
    info.format = static_cast<spa_video_format>(layout_.format);
    info.size = SPA_RECTANGLE(layout_.width, layout_.height);
    info.framerate = SPA_FRACTION(30, 1);
    const spa_pod* params[] = {spa_format_video_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    pw_thread_loop_unlock(loop_);
  }
  ~Producer() {
    pw_thread_loop_lock(loop_);
    spa_hook_remove(&stream_listener_);
    pw_stream_destroy(stream_);
    spa_hook_remove(&registry_listener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    if (link_ != nullptr) pw_proxy_destroy(link_);
    pw_core_disconnect(core_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }
  std::uint8_t shade = 10;  // the blue byte of every pixel
  std::atomic<std::uint32_t> buffer_size{0};  // the size of the last buffer PipeWire gave the producer

  // The producer's node id once the daemon bound it, else SPA_ID_INVALID.
  std::uint32_t node_id() {
    pw_thread_loop_lock(loop_);
    const std::uint32_t id = pw_stream_get_node_id(stream_);
    pw_thread_loop_unlock(loop_);
    return id;
  }

 private:
  static void on_global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                        const spa_dict* props) {
    auto* self = static_cast<Producer*>(data);
    if (std::string_view(type) != PW_TYPE_INTERFACE_Node || props == nullptr || self->link_ != nullptr) return;
    // The capture stream's node carries the media role it was created with.
    const char* role = spa_dict_lookup(props, PW_KEY_MEDIA_ROLE);
    if (role == nullptr || std::string_view(role) != "Screen") return;
    const std::uint32_t output = pw_stream_get_node_id(self->stream_);
    const std::string out_text = std::to_string(output);
    const std::string in_text = std::to_string(id);
    pw_properties* link = pw_properties_new(PW_KEY_LINK_OUTPUT_NODE, out_text.c_str(), PW_KEY_LINK_INPUT_NODE,
                                            in_text.c_str(), PW_KEY_OBJECT_LINGER, "false", nullptr);
    self->link_ = static_cast<pw_proxy*>(
        pw_core_create_object(self->core_, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &link->dict, 0));
    pw_properties_free(link);
  }
  static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Producer*>(data);
    if (id != SPA_PARAM_Format || param == nullptr) return;
    const ProducerLayout& layout = self->layout_;
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1];
    if (layout.fixed_buffers) {
      params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
          SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
          SPA_POD_Int(static_cast<int>(layout.buffer_size())), SPA_PARAM_BUFFERS_stride,
          SPA_POD_Int(static_cast<int>(layout.stride)), SPA_PARAM_BUFFERS_dataType,
          SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    } else {
      params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
          SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType,
          SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    }
    pw_stream_update_params(self->stream_, params, 1);
  }
  static void on_process(void* data) {
    auto* self = static_cast<Producer*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    const ProducerLayout& layout = self->layout_;
    self->buffer_size = d.maxsize;
    if (d.data != nullptr && d.maxsize >= layout.buffer_size()) {
      auto* bytes = static_cast<std::uint8_t*>(d.data) + layout.offset;
      // Row padding the capture must skip.
      std::memset(bytes, 0xEE, std::size_t{layout.stride} * layout.rows());
      for (std::uint32_t y = 0; y < layout.height; ++y) {
        std::uint8_t* row = bytes + std::size_t{y} * layout.stride;
        for (std::uint32_t x = 0; x < layout.width; ++x) {
          if (layout.format == SPA_VIDEO_FORMAT_NV12) {
            row[x] = ProducerLayout::luma(x, y);
            continue;
          }
          std::uint8_t* px = row + std::size_t{x} * 4;
          px[0] = self->shade;
          px[1] = static_cast<std::uint8_t>(y);
          px[2] = static_cast<std::uint8_t>(x);
          px[3] = 0;  // padding byte: the capture must not copy it
        }
      }
      if (layout.format == SPA_VIDEO_FORMAT_NV12) {
        // Neutral chroma, so each pixel is the grey of its luma.
        for (std::uint32_t y = layout.height; y < layout.rows(); ++y) {
          std::memset(bytes + std::size_t{y} * layout.stride, 128, layout.width + layout.width % 2);
        }
      }
      d.chunk->offset = layout.offset;
      d.chunk->size = layout.stride * layout.rows();
      d.chunk->stride = static_cast<std::int32_t>(layout.stride);
    }
    pw_stream_queue_buffer(self->stream_, b);
  }

  ProducerLayout layout_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook registry_listener_{};
  pw_stream* stream_ = nullptr;
  spa_hook stream_listener_{};
  pw_proxy* link_ = nullptr;
};

// The PipeWire thread run against the producer's node: waits for the node,
// starts the thread on it and waits until a frame is stored or an error
// recorded (each wait 5 s at most, stretched by the test time scale). The
// thread runs until stop() or the end of the object.
class LinkedStream {
 public:
  LinkedStream(const PipeWireDaemon& daemon, Producer& producer) {
    (void)kavlud::testing::eventually_within([&] {
      node = producer.node_id();
      return node != SPA_ID_INVALID;
    });
    if (node == SPA_ID_INVALID) return;
    shared->current_node = node;
    shared->requested_node = node;
    // Without a session manager the target is not linked by itself: the
    // producer links to the stream when it appears.
    thread_ = std::thread([this, &daemon] {
      run_pipewire_main_loop(shared, {PortalStream{std::nullopt, node, 0, 0, 0, 0}}, daemon.connect(), node, handle);
    });
    (void)kavlud::testing::eventually_within([&] {
      std::lock_guard lock(shared->frame_mutex);
      stored = shared->frame.sequence > 0;
      return stored || shared->error_recorded;
    });
  }
  LinkedStream(const LinkedStream&) = delete;
  LinkedStream& operator=(const LinkedStream&) = delete;
  ~LinkedStream() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    handle->quit();
    thread_.join();
  }

  std::uint32_t node = SPA_ID_INVALID;
  std::shared_ptr<PipeWireShared> shared = std::make_shared<PipeWireShared>();
  std::shared_ptr<PipeWireLoopHandle> handle = std::make_shared<PipeWireLoopHandle>();
  bool stored = false;

 private:
  std::thread thread_;
};

TEST(PipeWireStream, ReceivesBgrxFramesFromALinkedProducer) {
  PipeWireDaemon daemon;
  if (!daemon.connect().valid()) GTEST_SKIP() << "the pipewire daemon did not start";
  pw_init(nullptr, nullptr);
  Producer producer(daemon.connect());
  LinkedStream stream(daemon, producer);
  ASSERT_NE(stream.node, SPA_ID_INVALID);
  const std::uint32_t node = stream.node;
  const std::shared_ptr<PipeWireShared>& shared = stream.shared;
  const bool stored = stream.stored;

  // Another node reconnects the stream on the next timer tick and makes
  // stored frames stale.
  const std::uint64_t settled = shared->generation;
  shared->requested_node = node + 1000;
  const bool switched = kavlud::testing::eventually_within([&] { return shared->current_node == node + 1000; });
  stream.stop();
  EXPECT_TRUE(switched);
  EXPECT_GT(shared->generation, settled);
  EXPECT_FALSE(shared->error_recorded) << shared->recorded_error().value_or("");
  ASSERT_TRUE(stored) << shared->recorded_error().value_or("no error recorded");
  std::lock_guard lock(shared->frame_mutex);
  EXPECT_EQ(shared->frame.width, frame_width);
  EXPECT_EQ(shared->frame.height, frame_height);
  ASSERT_EQ(shared->frame.pixels.size(), std::size_t{frame_width} * frame_height * 4);
  const std::uint8_t* px = shared->frame.pixels.data() + (5 * frame_width + 7) * 4;  // (7, 5)
  EXPECT_EQ(px[0], 10);
  EXPECT_EQ(px[1], 5);
  EXPECT_EQ(px[2], 7);
  EXPECT_EQ(px[3], 255);
  EXPECT_FALSE(shared->streaming);  // the end of the loop resets the state
  EXPECT_EQ(shared->frame.node, node);
  std::lock_guard streams(shared->streams_mutex);
  EXPECT_EQ(shared->streams[0].width, frame_width);  // the negotiated size
}

// Runs the PipeWire thread until the first frame is stored or an error
// recorded and stops it; returns the thread's shared state.
std::shared_ptr<PipeWireShared> capture_first_frame(const PipeWireDaemon& daemon, Producer& producer) {
  LinkedStream stream(daemon, producer);
  stream.stop();
  return stream.shared;
}

// Producers whose buffers are laid out by their memory (rows aligned to 64 or
// 256 bytes, a frame that starts inside its buffer) insist on their own
// stride and size; the capture must accept them and read each row at the
// buffer's stride.
TEST(PipeWireStream, ProducersThatFixTheirOwnRowPitchStillDeliverFrames) {
  struct Case {
    const char* name;
    ProducerLayout layout;
  };
  const Case cases[] = {
      {"BGRx, 400-byte rows in 512", {SPA_VIDEO_FORMAT_BGRx, 100, 48, 512, 0, true}},
      {"BGRx, rows aligned to 64, frame 4 KiB into its buffer", {SPA_VIDEO_FORMAT_BGRx, 100, 48, 448, 4096, true}},
      {"NV12, 100-byte luma rows in 128", {SPA_VIDEO_FORMAT_NV12, 100, 48, 128, 0, true}},
      {"NV12, odd height, rows in 256", {SPA_VIDEO_FORMAT_NV12, 100, 47, 256, 0, true}},
      {"NV12, packed rows, buffers left to the capture", {SPA_VIDEO_FORMAT_NV12, 100, 48, 100, 0, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeWireDaemon daemon;
    if (!daemon.connect().valid()) GTEST_SKIP() << "the pipewire daemon did not start";
    pw_init(nullptr, nullptr);
    Producer producer(daemon.connect(), c.layout);
    const auto shared = capture_first_frame(daemon, producer);
    EXPECT_FALSE(shared->error_recorded) << shared->recorded_error().value_or("");
    std::lock_guard lock(shared->frame_mutex);
    if (shared->frame.sequence == 0) {
      ADD_FAILURE() << "no frame stored";
      continue;
    }
    EXPECT_EQ(shared->frame.width, c.layout.width);
    EXPECT_EQ(shared->frame.height, c.layout.height);
    EXPECT_TRUE(shared->frame.pixels == c.layout.expected_bgra(producer.shade)) << "the frame differs from the source";
    // The producer's own size where it fixed one, else the capture's
    // preferred 4 bytes a pixel.
    EXPECT_EQ(producer.buffer_size, c.layout.fixed_buffers ? c.layout.buffer_size() : c.layout.width * 4 * c.layout.height);
  }
}

// Hands the loop one capture over a stream that is already running.
class RunningStreamSource final : public video::StreamCaptureSource {
 public:
  explicit RunningStreamSource(std::unique_ptr<PipeWireCapture> capture) : capture_(std::move(capture)) {}
  bool use_for_this_session() override { return true; }
  std::expected<std::unique_ptr<video::StreamCapturer>, video::CaptureStartupError> start(std::uint32_t,
                                                                                          StopReceiver) override {
    return std::make_unique<WaylandCapturer>(std::move(capture_));
  }

 private:
  std::unique_ptr<PipeWireCapture> capture_;
};

TEST(PipeWireStream, TheCaptureLoopEncodesTheStreamsFramesIntoTilesThatDecodeToThem) {
  PipeWireDaemon daemon;
  if (!daemon.connect().valid()) GTEST_SKIP() << "the pipewire daemon did not start";
  pw_init(nullptr, nullptr);
  Producer producer(daemon.connect());
  LinkedStream stream(daemon, producer);
  ASSERT_NE(stream.node, SPA_ID_INVALID);
  const std::uint32_t node = stream.node;
  const std::shared_ptr<PipeWireShared>& shared = stream.shared;
  const bool stored = stream.stored;

  auto capture = std::make_unique<PipeWireCapture>();
  capture->shared = shared;
  capture->node = node;
  RunningStreamSource source(std::move(capture));
  video::testing::FakeScreen unused(2, 2);
  video::testing::FakeCaptureDisplays displays(unused);
  displays.displays = {video::DisplayInfo{0, frame_width, frame_height, 0, 0, "Display 1", true}};
  video::testing::CaptureLoopRecorder recorder;
  video::SasMask mask;
  video::SystemCaptureClock clock;
  std::atomic<std::uint32_t> sequence{0};
  auto& publisher = recorder.publisher;
  auto& stop_tx = recorder.stop_tx;
  const auto& stopped = recorder.stopped;
  // The first batch ends the loop; a silent stream ends it after a while.
  publisher.on_push = [&stop_tx] { stop_tx.set(true); };
  if (!stored) stop_tx.set(true);
  std::thread watchdog([&stop_tx, stop = recorder.stop_rx] {
    auto receiver = stop;
    (void)wait_for_stop_blocking(receiver, 10s);
    stop_tx.set(true);
  });
  video::CaptureLoopContext context = recorder.context(displays, mask, clock, nullptr);
  context.batch_sequence = &sequence;
  context.stream_source = &source;
  if (stored) video::capture_loop(context);
  watchdog.join();
  stream.stop();

  ASSERT_TRUE(stored) << shared->recorded_error().value_or("no error recorded");
  EXPECT_TRUE(stopped.empty()) << stopped.front();
  ASSERT_EQ(publisher.batches.size(), 1u);
  EXPECT_TRUE(publisher.batches[0].full_refresh);
  auto batch = kavlud::core::parse_tile_batch(publisher.batches[0].packet);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->frame_width, frame_width);
  EXPECT_EQ(batch->frame_height, frame_height);
  ASSERT_EQ(batch->tiles.size(), 4u);
  // Every strip shows the producer's pattern: blue 10, green the row, red
  // the column (within the coding's loss).
  video::testing::Vp9Decoder decoder;
  for (const kavlud::core::TileRect& tile : batch->tiles) {
    const auto image = decoder.decode(tile.data);
    ASSERT_EQ(image.width, tile.w);
    for (const std::uint32_t y : {4U, 20U, 40U}) {
      const std::uint32_t x = image.width / 2;
      const auto rgb = image.rgb_at(x, y);
      EXPECT_NEAR(rgb[0], static_cast<int>(tile.x + x), 12) << "tile at " << tile.x << ", row " << y;
      EXPECT_NEAR(rgb[1], static_cast<int>(y), 12);
      EXPECT_NEAR(rgb[2], 10, 12);
    }
  }
}

using testing::finishes_within;

// One end of a socket pair, as the portal's remote: PipeWire connects to it
// at once and nothing ever answers, which is all a stop needs.
struct SilentRemote {
  int ends[2] = {-1, -1};
  SilentRemote() { (void)::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends); }
  SilentRemote(const SilentRemote&) = delete;
  SilentRemote& operator=(const SilentRemote&) = delete;
  ~SilentRemote() {
    for (const int fd : ends) {
      if (fd >= 0) ::close(fd);
    }
  }
  [[nodiscard]] UniqueFd remote() const { return UniqueFd(::fcntl(ends[0], F_DUPFD_CLOEXEC, 0)); }
};

// A session whose PipeWire thread has just been started on `remote`, as a
// capture start leaves it (no portal thread).
std::shared_ptr<PortalCaptureSession> session_on(const SilentRemote& remote) {
  auto session = std::make_shared<PortalCaptureSession>();
  session->shared = std::make_shared<PipeWireShared>();
  session->loop_handle = std::make_shared<PipeWireLoopHandle>();
  session->portal_fd = remote.remote();
  const std::vector<PortalStream> streams = {PortalStream{std::nullopt, 41, 0, 0, 0, 0},
                                             PortalStream{std::nullopt, 42, 0, 0, 0, 0}};
  session->shared->streams = streams;
  session->shared->current_node = 41;
  session->shared->requested_node = 41;
  auto fd = std::make_shared<UniqueFd>(remote.remote());
  session->pipewire_thread.emplace("pipewire", [shared = session->shared, handle = session->loop_handle, fd, streams] {
    run_pipewire_main_loop(shared, streams, std::move(*fd), 41, handle);
  });
  return session;
}

// A quit or stop that comes while the PipeWire thread is still setting up
// (before its loop exists, or before the loop runs) must end the thread all
// the same: otherwise whoever joins it (a stop, a display change) hangs.
TEST(PipeWireStream, AStopRightAfterTheThreadStartsAlwaysEndsIt) {
  pw_init(nullptr, nullptr);
  SilentRemote remote;
  ASSERT_GE(remote.ends[0], 0);
  struct Case {
    const char* name;
    std::function<void(const SilentRemote&)> run;
  };
  const Case cases[] = {
      {"quit through the loop handle",
       [](const SilentRemote& r) {
         auto shared = std::make_shared<PipeWireShared>();
         auto handle = std::make_shared<PipeWireLoopHandle>();
         std::thread thread([shared, handle, fd = std::make_shared<UniqueFd>(r.remote())] {
           run_pipewire_main_loop(shared, {}, std::move(*fd), 41, handle);
         });
         handle->quit();
         thread.join();
       }},
      {"stop of the session's threads",
       [](const SilentRemote& r) {
         auto session = session_on(r);
         stop_pipewire_threads(*session);
       }},
      {"display changes in quick succession",
       [](const SilentRemote& r) {
         PipeWireCapture capture;
         capture.session = session_on(r);
         capture.shared = capture.session->shared;
         capture.node = 41;
         for (const std::uint32_t index : {1u, 0u, 1u}) {
           if (auto changed = change_pipewire_display(capture, index); !changed) ADD_FAILURE() << changed.error();
         }
         stop_pipewire_threads(*capture.session);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 20; ++round) {
      if (!finishes_within([&c, &remote] { c.run(remote); }, 3000ms)) {
        ADD_FAILURE() << "the PipeWire thread did not end (round " << round << ")";
        return;  // one stuck thread is enough to show it
      }
    }
  }
}

}  // namespace
}  // namespace kavlud::pipewire_capture
