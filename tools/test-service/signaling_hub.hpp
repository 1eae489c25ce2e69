#pragma once
// The service's signaling channels: WebSocket connections on "/ws" grouped
// by their "channel" query value, the join-token check of the first frame,
// relay of every envelope to the channel's other connections, "pong"
// answers to "ping" envelopes, and faults that tests script. No Beast here:
// the two WebSocket sources drive connections through SignalingPeer.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::test_service {

// What a connection is told to do; run on the service's own thread.
struct PeerCommand {
  enum class Kind { deliver, close, drop } kind = Kind::deliver;
  std::string text;  // deliver: the frame; close: the reason
  std::uint16_t code = 1000;
};

// One accepted connection, as the hub sees it.
struct SignalingPeer {
  std::string channel;
  std::string device_id;
  std::string role;
  bool authorized = false;
  bool silent = false;  // gets nothing, not even pongs
  bool refused = false;  // turned away; its later frames are ignored
  // Hands a command to the connection (thread-safe; ignored once it ended).
  std::function<void(PeerCommand)> post;
};

// A frame a connection sent, after its authorisation.
struct SignalingFrame {
  std::string channel;
  std::string device_id;
  std::string role;
  std::string text;
};

enum class SignalingFault {
  close_replaced,      // close 1000 "connection replaced"
  close_with_code,     // close with the given code and reason
  drop_without_close,  // end the TCP connection without a close frame
  go_silent,           // stop sending anything to it
};

class SignalingHub {
 public:
  // The join token a channel requires, or none for an open channel.
  using TokenLookup = std::function<std::optional<std::string>(const std::string& channel)>;
  explicit SignalingHub(TokenLookup lookup) : lookup_(std::move(lookup)) {}

  // A new connection; an older one of the same channel and device is closed
  // with 1000 "connection replaced".
  void attach(const std::shared_ptr<SignalingPeer>& peer);
  void detach(const std::shared_ptr<SignalingPeer>& peer);
  // A text frame from `peer`.
  void on_text(const std::shared_ptr<SignalingPeer>& peer, const std::string& text);

  // Applies `fault` to every open connection of that channel and device.
  // Returns how many it reached.
  std::size_t fault(const std::string& channel, const std::string& device_id, SignalingFault fault,
                    std::uint16_t code = 4001, const std::string& reason = {});
  // Sends `text` to every open connection of that channel and device.
  std::size_t inject(const std::string& channel, const std::string& device_id, const std::string& text);

  [[nodiscard]] std::vector<SignalingFrame> frames() const;
  void clear_frames();
  // Open connections of a channel (authorised or not).
  [[nodiscard]] std::size_t connections(const std::string& channel) const;
  // Authorised connections of a channel.
  [[nodiscard]] std::size_t authorized(const std::string& channel) const;
  // Connections turned away for a bad or missing token.
  [[nodiscard]] std::size_t refused() const;

 private:
  TokenLookup lookup_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SignalingPeer>> peers_;
  std::vector<SignalingFrame> frames_;
  std::size_t refused_ = 0;
};

}  // namespace kavlud::test_service
