#pragma once
// A clipboard in memory that tests read, change and make fail, and the
// byte strings the tests compare.

#include "clipboard/clipboard_access.hpp"

#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::clipboard::testing {

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

struct FakeClipboardState {
  std::mutex mutex;
  std::optional<std::string> text;
  std::string read_error;  // non-empty: reads fail with it
  std::string write_error;
  std::string open_error;
  int opens = 0;
  int open_now = 0;  // connections not yet closed
  int good_reads = 0;  // reads that did not fail
  std::vector<std::string> writes;

  void set(std::optional<std::string> value) {
    std::lock_guard lock(mutex);
    text = std::move(value);
  }
  std::optional<std::string> get() {
    std::lock_guard lock(mutex);
    return text;
  }
  // Reads fail with `error` from now on; empty: they work again.
  void fail_reads(std::string error) {
    std::lock_guard lock(mutex);
    read_error = std::move(error);
  }
  int good_reads_now() {
    std::lock_guard lock(mutex);
    return good_reads;
  }
};

class FakeClipboard final : public ClipboardConnection {
 public:
  explicit FakeClipboard(std::shared_ptr<FakeClipboardState> state) : state_(std::move(state)) {}
  ~FakeClipboard() override {
    std::lock_guard lock(state_->mutex);
    --state_->open_now;
  }
  std::expected<std::optional<ClipboardText>, std::string> read_text() override {
    std::lock_guard lock(state_->mutex);
    if (!state_->read_error.empty()) return std::unexpected(state_->read_error);
    ++state_->good_reads;
    if (!state_->text) return std::nullopt;
    if (state_->text->size() > kMaxClipboardBytes) return ClipboardText{{}, true};
    return ClipboardText{*state_->text, false};
  }
  std::expected<void, std::string> set_text(std::string text) override {
    std::lock_guard lock(state_->mutex);
    if (!state_->write_error.empty()) return std::unexpected(state_->write_error);
    state_->writes.push_back(text);
    state_->text = std::move(text);
    return {};
  }

  static ClipboardOpener opener(std::shared_ptr<FakeClipboardState> state) {
    return [state]() -> std::expected<std::unique_ptr<ClipboardConnection>, std::string> {
      std::lock_guard lock(state->mutex);
      if (!state->open_error.empty()) return std::unexpected(state->open_error);
      ++state->opens;
      ++state->open_now;
      return std::make_unique<FakeClipboard>(state);
    };
  }

 private:
  std::shared_ptr<FakeClipboardState> state_;
};

}  // namespace kavlud::clipboard::testing
