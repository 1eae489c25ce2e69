#pragma once
// The PipeWire side of Wayland capture: the body of the thread
// "kavlud-pipewire", which runs a PipeWire main loop, connects one video
// input stream to the granted node, offers the formats this program
// converts, asks for buffers in ordinary memory (never DMA-BUF) and stores
// every frame as packed BGRA in the shared frame slot. It also moves the
// stream to `requested_node` when that changes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "pipewire_capture/frame_copy.hpp"
#include "pipewire_capture/pipewire_shared.hpp"
#include "pipewire_capture/portal_streams.hpp"
#include "pipewire_capture/unique_fd.hpp"

namespace kavlud::pipewire_capture {

// Time limits of the PipeWire thread; tests shorten them.
struct PipeWireStreamTimeouts {
  std::chrono::milliseconds main_loop_retry{500};  // between failed main-loop creations
  std::chrono::milliseconds switch_first{20};       // the node-switch timer's first tick
  std::chrono::milliseconds switch_interval{50};    // and its period
};

// Runs the PipeWire thread's work until its main loop is asked to quit
// (through `loop_handle`) or setting up fails. `fd` is the portal's PipeWire
// remote (invalid: the default daemon); the thread owns it. Every failure is
// recorded in `shared` and written to standard error.
void run_pipewire_main_loop(std::shared_ptr<PipeWireShared> shared, std::vector<PortalStream> streams, UniqueFd fd,
                            std::uint32_t node, std::shared_ptr<PipeWireLoopHandle> loop_handle,
                            PipeWireStreamTimeouts timeouts = {});

// The EnumFormat pod offered to the producer: raw video in BGRx, BGRA, RGBx,
// RGBA, xBGR, xRGB or NV12, 1x1 to 8192x8192, 0 to 120 frames a second.
// Error: "Could not serialize the PipeWire format pod: {}".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> serialize_pipewire_format();

// The ParamBuffers pod for a buffer layout: 2 to 16 buffers, one block,
// stride and size each a range from the layout's minimum up with its
// preferred value as default, MemPtr or MemFd memory.
// Error: "Could not serialize the PipeWire buffer pod: {}".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> serialize_pipewire_buffers(
    const BufferLayout& layout);

// Whether `bytes` hold one whole pod: at least 8 bytes and the body size the
// header announces, rounded up to 8.
[[nodiscard]] bool is_valid_pod(const std::vector<std::uint8_t>& bytes);

// The format the stream negotiated.
struct NegotiatedVideo {
  std::uint32_t format = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The first plane of one dequeued buffer, as the process handler sees it.
struct BufferPlane {
  std::uint32_t type = 0;         // SPA data type
  const void* data = nullptr;     // the CPU mapping, null when there is none
  std::uint32_t mapped_size = 0;  // maxsize of the plane
  std::uint32_t chunk_offset = 0;
  std::uint32_t chunk_size = 0;
  std::int32_t chunk_stride = 0;
};

// What the process handler did with one buffer.
enum class BufferOutcome {
  stored,             // converted into the frame slot
  refused_dma_buf,    // DMA-BUF, other memory types, or no CPU mapping
  refused_type,
  refused_unmapped,
  skipped_chunk,      // the chunk lies outside the mapping or is empty
  skipped_size,       // negotiated size below 2 x 2
  skipped_unusable,   // the stream is not usable for its current node
  unsupported_layout, // the converter refused format, stride or size
};

// The process handler's work on one buffer plane; the PipeWire callback
// dequeues the buffer, calls this and queues the buffer back. Runs on the
// PipeWire thread.
BufferOutcome process_pipewire_buffer(PipeWireShared& shared, const NegotiatedVideo& video, const BufferPlane& plane);

// "Unconnected", "Connecting", "Paused", "Streaming", or "Error(\"…\")".
[[nodiscard]] std::string describe_stream_state(int state, const char* error);

}  // namespace kavlud::pipewire_capture
