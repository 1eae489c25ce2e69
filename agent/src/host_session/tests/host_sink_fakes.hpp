#pragma once
// Recording stand-ins for the host control loop's input and clipboard sinks,
// and a host with one display of a given size. The loop may call them from
// any thread; the readers take copies under the lock, and tests that read
// after the loop has ended may use the fields.

#include "host_session/host_control.hpp"

#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavlud::test {

// Keeps every input event with the control flag it came with and answers as
// an injector would: the flag, or "Invalid input event" for a text that
// holds `failing` (none when it is empty).
struct RecordingInput final : host_session::HostInputSink {
  explicit RecordingInput(std::string failing_text = {}) : failing(std::move(failing_text)) {}
  std::expected<bool, std::string> dispatch_input_event(std::string_view text, bool control_allowed) override {
    std::lock_guard lock(mutex);
    calls.emplace_back(std::string(text), control_allowed);
    if (!failing.empty() && text.find(failing) != std::string_view::npos) {
      return std::unexpected(std::string("Invalid input event"));
    }
    return control_allowed;
  }
  // The event texts, in order.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    std::vector<std::string> texts;
    for (const auto& call : calls) texts.push_back(call.first);
    return texts;
  }
  const std::string failing;
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> calls;
};

struct RecordingClipboard final : host_session::HostClipboardSink {
  void handle_clipboard_message(std::span<const std::uint8_t> payload) override {
    std::lock_guard lock(mutex);
    messages.emplace_back(payload.begin(), payload.end());
  }
  std::vector<std::vector<std::uint8_t>> seen() {
    std::lock_guard lock(mutex);
    return messages;
  }
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> messages;
};

// The host's one display, "Display 1" of `width` x `height`; selecting any
// other index fails.
struct OneDisplay final : host_session::HostDisplayControl {
  OneDisplay(std::uint32_t w, std::uint32_t h) : width(w), height(h) {}
  std::vector<video::DisplayInfo> list_capture_displays() override {
    return {video::DisplayInfo{0, width, height, 0, 0, "Display 1", true}};
  }
  std::uint32_t selected_display_index() override { return 0; }
  std::expected<void, std::string> select_capture_display(std::uint32_t index) override {
    if (index != 0) return std::unexpected(std::string("no such display"));
    return {};
  }
  const std::uint32_t width;
  const std::uint32_t height;
};

}  // namespace kavlud::test
