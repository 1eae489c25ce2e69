#include "signaling_hub.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace kavlud::test_service {

namespace {

void deliver(const SignalingPeer& peer, std::string text) {
  if (peer.post) peer.post(PeerCommand{PeerCommand::Kind::deliver, std::move(text), 0});
}

}  // namespace

void SignalingHub::attach(const std::shared_ptr<SignalingPeer>& peer) {
  const std::optional<std::string> token = lookup_ ? lookup_(peer->channel) : std::nullopt;
  std::lock_guard lock(mutex_);
  peer->authorized = !token || token->empty();
  for (const auto& other : peers_) {
    if (other->channel == peer->channel && other->device_id == peer->device_id && other->post)
      other->post(PeerCommand{PeerCommand::Kind::close, "connection replaced", 1000});
  }
  peers_.push_back(peer);
}

void SignalingHub::detach(const std::shared_ptr<SignalingPeer>& peer) {
  std::lock_guard lock(mutex_);
  peers_.erase(std::remove(peers_.begin(), peers_.end(), peer), peers_.end());
}

void SignalingHub::on_text(const std::shared_ptr<SignalingPeer>& peer, const std::string& text) {
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  const std::string type =
      parsed.is_object() && parsed.contains("type") && parsed["type"].is_string() ? parsed["type"].get<std::string>()
                                                                                  : std::string();
  if (peer->refused) return;
  if (!peer->authorized) {
    const std::optional<std::string> token = lookup_ ? lookup_(peer->channel) : std::nullopt;
    const bool ok = type == "auth" && parsed.contains("token") && parsed["token"].is_string() && token &&
                    parsed["token"].get<std::string>() == *token;
    std::lock_guard lock(mutex_);
    if (!ok) {
      ++refused_;
      peer->refused = true;
      if (peer->post) peer->post(PeerCommand{PeerCommand::Kind::close, "unauthorized", 4401});
      return;
    }
    peer->authorized = true;
    return;
  }
  if (type == "auth") return;  // a token for an open channel: accepted silently

  std::lock_guard lock(mutex_);
  frames_.push_back(SignalingFrame{peer->channel, peer->device_id, peer->role, text});
  if (type == "ping") {
    if (peer->silent) return;
    nlohmann::json pong = nlohmann::json::object();
    pong["v"] = 1;
    pong["type"] = "pong";
    pong["device_id"] = "kavlud-service";
    pong["session_id"] = parsed.contains("session_id") ? parsed["session_id"] : nlohmann::json(nullptr);
    pong["epoch"] = parsed.contains("epoch") ? parsed["epoch"] : nlohmann::json(1);
    pong["payload"] = nullptr;
    deliver(*peer, pong.dump());
    return;
  }
  for (const auto& other : peers_) {
    if (other == peer || other->channel != peer->channel || !other->authorized || other->silent) continue;
    deliver(*other, text);
  }
}

std::size_t SignalingHub::fault(const std::string& channel, const std::string& device_id, SignalingFault kind,
                                std::uint16_t code, const std::string& reason) {
  std::lock_guard lock(mutex_);
  std::size_t reached = 0;
  for (const auto& peer : peers_) {
    if (peer->channel != channel || peer->device_id != device_id || !peer->post) continue;
    ++reached;
    switch (kind) {
      case SignalingFault::close_replaced:
        peer->post(PeerCommand{PeerCommand::Kind::close, "connection replaced", 1000});
        break;
      case SignalingFault::close_with_code:
        peer->post(PeerCommand{PeerCommand::Kind::close, reason, code});
        break;
      case SignalingFault::drop_without_close:
        peer->post(PeerCommand{PeerCommand::Kind::drop, {}, 0});
        break;
      case SignalingFault::go_silent:
        peer->silent = true;
        break;
    }
  }
  return reached;
}

std::size_t SignalingHub::inject(const std::string& channel, const std::string& device_id, const std::string& text) {
  std::lock_guard lock(mutex_);
  std::size_t reached = 0;
  for (const auto& peer : peers_) {
    if (peer->channel != channel || peer->device_id != device_id) continue;
    ++reached;
    deliver(*peer, text);
  }
  return reached;
}

std::vector<SignalingFrame> SignalingHub::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

void SignalingHub::clear_frames() {
  std::lock_guard lock(mutex_);
  frames_.clear();
}

std::size_t SignalingHub::connections(const std::string& channel) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(peers_.begin(), peers_.end(), [&](const auto& p) { return p->channel == channel; }));
}

std::size_t SignalingHub::authorized(const std::string& channel) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      peers_.begin(), peers_.end(), [&](const auto& p) { return p->channel == channel && p->authorized; }));
}

std::size_t SignalingHub::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

}  // namespace kavlud::test_service
