#include "pipewire_capture/pipewire_shared.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pipewire_capture/frame_copy.hpp"
#include "pipewire_capture/pipewire_stream.hpp"
#include "pipewire_capture/wayland_capture.hpp"

namespace kavlud::pipewire_capture {
namespace {

// A shared state streaming node 40, as after a stream reached Streaming.
std::shared_ptr<PipeWireShared> streaming_state() {
  auto shared = std::make_shared<PipeWireShared>();
  shared->current_node = 40;
  shared->requested_node = 40;
  shared->streaming = true;
  return shared;
}

TEST(PipeWireShared, StateOperationsAdvanceGenerationAndClearUsability) {
  auto shared = streaming_state();
  EXPECT_EQ(pipewire_stream_generation(*shared, 40).usable, true);
  EXPECT_EQ(pipewire_stream_generation(*shared, 40).generation, 1u);
  EXPECT_FALSE(pipewire_stream_generation(*shared, 41).usable);
  EXPECT_FALSE(pipewire_stream_generation(*shared, 0).usable);

  shared->frame_seen = true;
  reset_pipewire_frame_state(*shared);
  EXPECT_EQ(shared->generation, 2u);
  EXPECT_FALSE(shared->frame_seen);
  EXPECT_FALSE(pipewire_stream_generation(*shared, 40).usable);

  shared->streaming = true;
  record_pipewire_error(*shared, "first");
  record_pipewire_error(*shared, "second");
  EXPECT_EQ(shared->generation, 4u);
  EXPECT_EQ(shared->recorded_error(), "second");
  shared->streaming = true;  // even a stream that claims Streaming stays unusable after an error
  EXPECT_FALSE(pipewire_stream_generation(*shared, 40).usable);

  auto stopped = streaming_state();
  request_pipewire_stop(*stopped);
  EXPECT_TRUE(stopped->stop_requested);
  stopped->streaming = true;
  EXPECT_FALSE(pipewire_stream_generation(*stopped, 40).usable);
}

// A 4 x 2 BGRx buffer with padded rows.
struct TestBuffer {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(64 + 20 * 2, 7);
  BufferPlane plane() const {
    return BufferPlane{data_type::mem_fd, bytes.data(), static_cast<std::uint32_t>(bytes.size()), 64, 40, 20};
  }
};
const NegotiatedVideo bgrx_4x2{video_format::bgrx, 4, 2};

TEST(ProcessPipeWireBuffer, StoresAFrameWithTheCurrentGenerationAndNode) {
  auto shared = streaming_state();
  TestBuffer buffer;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(process_pipewire_buffer(*shared, bgrx_4x2, buffer.plane()), BufferOutcome::stored);
  EXPECT_EQ(process_pipewire_buffer(*shared, bgrx_4x2, buffer.plane()), BufferOutcome::stored);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "kavlud-pipewire: first frame type=DataType::MemFd format=VideoFormat::BGRx size=4x2 chunk=40 offset=64 "
            "stride=20 rgb=7..7 non_black=8/8\n");
  EXPECT_TRUE(shared->frame_seen);
  EXPECT_EQ(shared->frame.sequence, 2u);
  EXPECT_EQ(shared->frame.generation, 1u);
  EXPECT_EQ(shared->frame.node, 40u);
  EXPECT_EQ(shared->frame.width, 4u);
  ASSERT_EQ(shared->frame.pixels.size(), 32u);
  EXPECT_EQ(shared->frame.pixels[3], 255);
}

TEST(ProcessPipeWireBuffer, SkipsBuffersThatDoNotFitOrDoNotBelong) {
  auto shared = streaming_state();
  TestBuffer buffer;
  BufferPlane plane = buffer.plane();

  plane.chunk_offset = plane.mapped_size;  // offset equal to the mapping
  EXPECT_EQ(process_pipewire_buffer(*shared, bgrx_4x2, plane), BufferOutcome::skipped_chunk);
  plane = buffer.plane();
  plane.chunk_size = plane.mapped_size - plane.chunk_offset + 1;
  EXPECT_EQ(process_pipewire_buffer(*shared, bgrx_4x2, plane), BufferOutcome::skipped_chunk);
  plane = buffer.plane();
  plane.chunk_size = 0;
  EXPECT_EQ(process_pipewire_buffer(*shared, bgrx_4x2, plane), BufferOutcome::skipped_chunk);
  plane = buffer.plane();
  plane.chunk_offset = 0xFFFFFFF0u;  // offset + size would wrap in 32 bits
  plane.mapped_size = 0xFFFFFFFFu;
  EXPECT_EQ(process_pipewire_buffer(*shared, bgrx_4x2, plane), BufferOutcome::skipped_chunk);

  EXPECT_EQ(process_pipewire_buffer(*shared, NegotiatedVideo{video_format::bgrx, 1, 2}, buffer.plane()),
            BufferOutcome::skipped_size);
  EXPECT_EQ(process_pipewire_buffer(*shared, NegotiatedVideo{}, buffer.plane()), BufferOutcome::skipped_size);

  shared->streaming = false;
  EXPECT_EQ(process_pipewire_buffer(*shared, bgrx_4x2, buffer.plane()), BufferOutcome::skipped_unusable);
  EXPECT_EQ(shared->frame.sequence, 0u);
}

// The capture that takes the frames hears of each stored one (so it need not
// wait for its next tick), never of a buffer that stored nothing, and no
// more once it is gone; a later capture of the same session takes over.
TEST(ProcessPipeWireBuffer, EveryStoredFrameIsReportedToTheCaptureThatListens) {
  auto shared = streaming_state();
  TestBuffer buffer;
  int first = 0;
  int second = 0;
  auto capture_of = [&shared] {
    auto capture = std::make_unique<PipeWireCapture>();
    capture->shared = shared;
    capture->node = 40;
    return std::make_unique<WaylandCapturer>(std::move(capture));
  };
  ::testing::internal::CaptureStderr();
  auto capturer = capture_of();
  capturer->report_changes_to([&first] { ++first; });
  EXPECT_EQ(process_pipewire_buffer(*shared, bgrx_4x2, buffer.plane()), BufferOutcome::stored);
  EXPECT_EQ(process_pipewire_buffer(*shared, bgrx_4x2, buffer.plane()), BufferOutcome::stored);
  BufferPlane empty = buffer.plane();
  empty.chunk_size = 0;
  EXPECT_EQ(process_pipewire_buffer(*shared, bgrx_4x2, empty), BufferOutcome::skipped_chunk);
  EXPECT_EQ(first, 2);

  auto next = capture_of();
  next->report_changes_to([&second] { ++second; });
  capturer.reset();  // the older capture ends after the next one began
  EXPECT_EQ(process_pipewire_buffer(*shared, bgrx_4x2, buffer.plane()), BufferOutcome::stored);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);
  next.reset();
  EXPECT_EQ(process_pipewire_buffer(*shared, bgrx_4x2, buffer.plane()), BufferOutcome::stored);
  EXPECT_EQ(second, 1);
  (void)::testing::internal::GetCapturedStderr();
}

// One test for the once-per-process lines, so no other test has used them up.
TEST(ProcessPipeWireBuffer, RefusalsAreLoggedOncePerProcess) {
  auto shared = streaming_state();
  TestBuffer buffer;
  BufferPlane dma = buffer.plane();
  dma.type = data_type::dma_buf;
  BufferPlane mem_id = buffer.plane();
  mem_id.type = data_type::mem_id;
  BufferPlane unmapped = buffer.plane();
  unmapped.data = nullptr;
  const NegotiatedVideo argb{video_format::argb, 4, 2};

  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(process_pipewire_buffer(*shared, bgrx_4x2, dma), BufferOutcome::refused_dma_buf);
    EXPECT_EQ(process_pipewire_buffer(*shared, bgrx_4x2, mem_id), BufferOutcome::refused_type);
    EXPECT_EQ(process_pipewire_buffer(*shared, bgrx_4x2, unmapped), BufferOutcome::refused_unmapped);
    EXPECT_EQ(process_pipewire_buffer(*shared, argb, buffer.plane()), BufferOutcome::unsupported_layout);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kavlud-pipewire: refusing DMA-BUF frame; CPU MemFd/MemPtr required\n"
            "kavlud-pipewire: unsupported CPU buffer type DataType::MemId\n"
            "kavlud-pipewire: buffer has no CPU mapping (DMA-BUF?); need SHM/MemFd frames from the portal\n"
            "kavlud-pipewire: unsupported frame layout format=VideoFormat::ARGB size=4x2 chunk=40 offset=64 "
            "stride=20 mapped=104\n");
  // The refused layout leaves the slot's counters alone.
  EXPECT_EQ(shared->frame.sequence, 0u);
  EXPECT_FALSE(shared->frame_seen);
}

TEST(PipeWirePods, FormatAndBufferPodsAreWhole) {
  auto format = serialize_pipewire_format();
  ASSERT_TRUE(format.has_value()) << format.error();
  EXPECT_TRUE(is_valid_pod(*format));
  auto buffers = serialize_pipewire_buffers(BufferLayout{7680, 7680 * 1080, 7680, 7680 * 1080});
  ASSERT_TRUE(buffers.has_value()) << buffers.error();
  EXPECT_TRUE(is_valid_pod(*buffers));
  std::vector<std::uint8_t> cut(format->begin(), format->end() - 8);
  EXPECT_FALSE(is_valid_pod(cut));
  EXPECT_FALSE(is_valid_pod(std::vector<std::uint8_t>(7, 0)));
}

TEST(PipeWireStates, Describe) {
  EXPECT_EQ(describe_stream_state(3, nullptr), "Streaming");
  EXPECT_EQ(describe_stream_state(0, nullptr), "Unconnected");
  EXPECT_EQ(describe_stream_state(-1, "no \"node\""), "Error(\"no \\\"node\\\"\")");
}

}  // namespace
}  // namespace kavlud::pipewire_capture
