#include "eis/ei_wire.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace kavlud::eis {

namespace {

std::string system_error(std::string_view call) {
  return std::string(call) + ": " + std::error_code(errno, std::system_category()).message();
}

template <typename T>
void put(std::vector<std::uint8_t>& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &value, sizeof(T));
}

template <typename T>
T get(std::span<const std::uint8_t> bytes) {
  T value{};
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

constexpr std::size_t kMaxFdsPerRead = 8;

}  // namespace

EiArgs& EiArgs::u32(std::uint32_t v) {
  put(bytes_, v);
  return *this;
}
EiArgs& EiArgs::i32(std::int32_t v) {
  put(bytes_, v);
  return *this;
}
EiArgs& EiArgs::f32(float v) {
  put(bytes_, std::bit_cast<std::uint32_t>(v));
  return *this;
}
EiArgs& EiArgs::u64(std::uint64_t v) {
  put(bytes_, v);
  return *this;
}
EiArgs& EiArgs::str(std::optional<std::string_view> v) {
  if (!v) return u32(0);
  const auto length = static_cast<std::uint32_t>(v->size() + 1);
  u32(length);
  bytes_.insert(bytes_.end(), v->begin(), v->end());
  bytes_.push_back(0);
  while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  return *this;
}

std::expected<std::span<const std::uint8_t>, std::string> EiArgReader::take(std::size_t n) {
  if (args_.size() < n) return std::unexpected(std::string("message arguments end early"));
  std::span<const std::uint8_t> part = args_.first(n);
  args_ = args_.subspan(n);
  return part;
}

std::expected<std::uint32_t, std::string> EiArgReader::u32() {
  auto part = take(4);
  if (!part) return std::unexpected(part.error());
  return get<std::uint32_t>(*part);
}
std::expected<std::int32_t, std::string> EiArgReader::i32() {
  auto part = take(4);
  if (!part) return std::unexpected(part.error());
  return get<std::int32_t>(*part);
}
std::expected<float, std::string> EiArgReader::f32() {
  auto part = take(4);
  if (!part) return std::unexpected(part.error());
  return std::bit_cast<float>(get<std::uint32_t>(*part));
}
std::expected<std::uint64_t, std::string> EiArgReader::u64() {
  auto part = take(8);
  if (!part) return std::unexpected(part.error());
  return get<std::uint64_t>(*part);
}
std::expected<std::optional<std::string>, std::string> EiArgReader::str() {
  auto length = u32();
  if (!length) return std::unexpected(length.error());
  if (*length == 0) return std::optional<std::string>();
  const std::size_t padded = (static_cast<std::size_t>(*length) + 3) / 4 * 4;
  auto part = take(padded);
  if (!part) return std::unexpected(part.error());
  if ((*part)[*length - 1] != 0) return std::unexpected(std::string("a string lacks its terminating NUL"));
  const std::string text(reinterpret_cast<const char*>(part->data()), *length - 1);
  if (text.find('\0') != std::string::npos) return std::unexpected(std::string("a string holds a NUL"));
  return std::optional<std::string>(text);
}

std::vector<std::uint8_t> encode_ei_message(std::uint64_t object, std::uint32_t opcode, const EiArgs& args) {
  std::vector<std::uint8_t> message;
  message.reserve(kEiHeaderSize + args.bytes().size());
  put(message, object);
  put(message, static_cast<std::uint32_t>(kEiHeaderSize + args.bytes().size()));
  put(message, opcode);
  message.insert(message.end(), args.bytes().begin(), args.bytes().end());
  return message;
}

void EiDecoder::feed(std::span<const std::uint8_t> bytes, std::vector<UniqueFd> fds) {
  const std::uint64_t at = consumed_ + buffer_.size() + (bytes.empty() ? 0 : bytes.size() - 1);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  for (UniqueFd& fd : fds) fds_.emplace_back(at, std::move(fd));
}

std::expected<std::optional<EiMessage>, std::string> EiDecoder::next() {
  if (buffer_.size() < kEiHeaderSize) return std::nullopt;
  const std::span<const std::uint8_t> view(buffer_);
  const auto length = get<std::uint32_t>(view.subspan(8, 4));
  if (length < kEiHeaderSize || length > kMaxEiMessage || length % 4 != 0) {
    return std::unexpected("invalid message length " + std::to_string(length));
  }
  if (buffer_.size() < length) return std::nullopt;
  EiMessage message;
  message.object = get<std::uint64_t>(view.first(8));
  message.opcode = get<std::uint32_t>(view.subspan(12, 4));
  message.args.assign(buffer_.begin() + kEiHeaderSize, buffer_.begin() + length);
  buffer_.erase(buffer_.begin(), buffer_.begin() + length);
  const std::uint64_t end = consumed_ + length;
  consumed_ = end;
  while (!fds_.empty() && fds_.front().first < end) {
    message.fds.push_back(std::move(fds_.front().second));
    fds_.pop_front();
  }
  return message;
}

std::expected<EiSocket, std::string> EiSocket::adopt(UniqueFd fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(system_error("fcntl"));
  return EiSocket(std::move(fd));
}

std::expected<void, std::string> EiSocket::send(std::span<const std::uint8_t> message, int fd) {
  std::size_t done = 0;
  bool fd_sent = fd < 0;
  while (done < message.size()) {
    iovec io{const_cast<std::uint8_t*>(message.data() + done), message.size() - done};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    if (!fd_sent) {
      header.msg_control = control.data();
      header.msg_controllen = control.size();
      cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
      cmsg->cmsg_level = SOL_SOCKET;
      cmsg->cmsg_type = SCM_RIGHTS;
      cmsg->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
    }
    const ssize_t n = ::sendmsg(fd_.get(), &header, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready{fd_.get(), POLLOUT, 0};
        if (::poll(&ready, 1, 1000) <= 0) return std::unexpected(std::string("sendmsg: the EIS socket stays full"));
        continue;
      }
      return std::unexpected(system_error("sendmsg"));
    }
    fd_sent = true;
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::vector<EiMessage>, std::string> EiSocket::receive(std::chrono::milliseconds wait) {
  std::vector<EiMessage> messages;
  bool reset_seen = false;
  if (wait.count() > 0) {
    pollfd ready{fd_.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
    if (polled < 0 && errno != EINTR) return std::unexpected(system_error("poll"));
  }
  for (;;) {
    std::array<std::uint8_t, 4096> buffer{};
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kMaxFdsPerRead)> control{};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(fd_.get(), &header, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      // A peer that closed over requests it had not read resets the stream.
      // The kernel reports that once, ahead of what the peer wrote before
      // (its goodbye, say), which the next reads still return; the end of
      // the stream follows.
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) {
        if (reset_seen) return std::unexpected(std::string(kEiClosed));
        reset_seen = true;
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return std::unexpected(system_error("recvmsg"));
    }
    std::vector<UniqueFd> fds;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&header); cmsg != nullptr; cmsg = CMSG_NXTHDR(&header, cmsg)) {
      if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int received = -1;
        std::memcpy(&received, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
        fds.emplace_back(received);
      }
    }
    if (n == 0) {
      if (messages.empty()) return std::unexpected(std::string(kEiClosed));
      break;  // the end is reported by the next read
    }
    decoder_.feed(std::span(buffer.data(), static_cast<std::size_t>(n)), std::move(fds));
    for (;;) {
      auto message = decoder_.next();
      if (!message) return std::unexpected(std::move(message.error()));
      if (!*message) break;
      messages.push_back(std::move(**message));
    }
  }
  return messages;
}

}  // namespace kavlud::eis
