#pragma once
// The byte stream of one lane: a plain TCP connection or a TLS client
// connection over TCP, used through one interface. One read and one write may
// be outstanding at the same time, started from any task, strand or thread:
// both streams run each operation on a strand of their own (the TLS stream's
// shared engine then sees one step at a time). Writes of one lane are serialised by the
// lane's own write lock (see lane_run.hpp).

#include "transport/frame_reader.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kavlud::transport {

class LaneStream : public LaneByteSource {
 public:
  // Writes every byte; an error, or a write that accepts no bytes, gives the
  // system's (or TLS library's) description.
  virtual boost::asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Shuts the sending direction down (TLS: sends close_notify is not awaited;
  // the TCP write side is shut). Errors are ignored.
  virtual void shutdown_write() noexcept = 0;
  // Closes the TCP connection.
  virtual void close() noexcept = 0;
  [[nodiscard]] virtual boost::asio::ip::tcp::socket& tcp_socket() noexcept = 0;
};

using LaneStreamPtr = std::unique_ptr<LaneStream>;

[[nodiscard]] LaneStreamPtr make_plain_lane_stream(boost::asio::ip::tcp::socket socket);

// Runs the TLS client handshake on `socket` with relay_tls_config(), checking
// the certificate chain against the built-in roots and its name against
// `server_name`. Fails with "Invalid TLS relay DNS name" or
// "TLS relay connection failed: {}"; the socket is closed on failure.
[[nodiscard]] boost::asio::awaitable<std::expected<LaneStreamPtr, std::string>> start_tls_lane_stream(
    boost::asio::ip::tcp::socket socket, const std::string& server_name);

// A lane after its opening: the stream and whatever arrived after the reply
// line (the start of the frame stream).
struct OpenedLane {
  LaneStreamPtr stream;
  std::vector<std::uint8_t> pending;
};

}  // namespace kavlud::transport
