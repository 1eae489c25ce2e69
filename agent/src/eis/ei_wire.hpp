#pragma once
// The EI protocol's wire format, in one place: messages (a 16-byte header of
// object id, length and opcode, then the arguments in host byte order),
// their argument encoding, and the socket that carries them with file
// descriptors as SCM_RIGHTS data. Nothing above this file knows the byte
// layout, so a packaged libei could take its place.

#include "pipewire_capture/unique_fd.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::eis {

using pipewire_capture::UniqueFd;

inline constexpr std::size_t kEiHeaderSize = 16;
// No message of this protocol comes near this; a larger length is a broken
// or hostile peer.
inline constexpr std::size_t kMaxEiMessage = 64 * 1024;

struct EiMessage {
  std::uint64_t object = 0;
  std::uint32_t opcode = 0;
  std::vector<std::uint8_t> args;
  std::vector<UniqueFd> fds;  // descriptors that came with the message
};

// Builds one message's arguments.
class EiArgs {
 public:
  EiArgs& u32(std::uint32_t v);
  EiArgs& i32(std::int32_t v);
  EiArgs& f32(float v);
  EiArgs& u64(std::uint64_t v);
  // A string with its NUL and padding; none: the null string.
  EiArgs& str(std::optional<std::string_view> v);
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads one message's arguments in order; every read fails once the
// arguments run out or a string is malformed.
class EiArgReader {
 public:
  explicit EiArgReader(std::span<const std::uint8_t> args) : args_(args) {}
  std::expected<std::uint32_t, std::string> u32();
  std::expected<std::int32_t, std::string> i32();
  std::expected<float, std::string> f32();
  std::expected<std::uint64_t, std::string> u64();
  // None for the null string.
  std::expected<std::optional<std::string>, std::string> str();

 private:
  std::expected<std::span<const std::uint8_t>, std::string> take(std::size_t n);
  std::span<const std::uint8_t> args_;
};

// The whole message: header and arguments.
[[nodiscard]] std::vector<std::uint8_t> encode_ei_message(std::uint64_t object, std::uint32_t opcode,
                                                          const EiArgs& args);

// Splits a byte stream into messages. A read that brings descriptors ends
// with the bytes they were sent with (the socket stops a read after them),
// so each goes to the message that holds the last byte it came with.
class EiDecoder {
 public:
  void feed(std::span<const std::uint8_t> bytes, std::vector<UniqueFd> fds);
  // The next whole message, nothing while incomplete, or an error for a
  // length below 16 or above the limit.
  std::expected<std::optional<EiMessage>, std::string> next();

 private:
  std::vector<std::uint8_t> buffer_;
  std::uint64_t consumed_ = 0;  // stream offset of buffer_'s first byte
  std::deque<std::pair<std::uint64_t, UniqueFd>> fds_;  // with the stream offset they came at
};

// A non-blocking stream socket carrying EI messages.
class EiSocket {
 public:
  // Takes the descriptor and makes it non-blocking; fails with the system's
  // text.
  [[nodiscard]] static std::expected<EiSocket, std::string> adopt(UniqueFd fd);

  // Writes a whole message, with `fd` as SCM_RIGHTS when valid; waits for
  // room at most a moment. Errors name the call.
  [[nodiscard]] std::expected<void, std::string> send(std::span<const std::uint8_t> message, int fd = -1);
  // Reads what is waiting; the messages completed by it. `wait` > 0 first
  // waits that long for anything to arrive. The end of the stream fails with
  // `kEiClosed`.
  [[nodiscard]] std::expected<std::vector<EiMessage>, std::string> receive(std::chrono::milliseconds wait);

  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  explicit EiSocket(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  EiDecoder decoder_;
};

inline constexpr std::string_view kEiClosed = "the EIS socket was closed";

}  // namespace kavlud::eis
