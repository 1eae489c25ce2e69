#pragma once
// A relay node for loopback tests: a TCP listener on 127.0.0.1 (TLS when
// certificates are given) that reads each lane hello, checks the join token,
// pairs the "initiator" and the "target" of one (session, lane), answers "OK"
// to both and then forwards bytes both ways. A second waiting peer of one
// role replaces the first, which gets "ERR replaced"; another role gets
// "ERR invalid role". Tests script refusals, silence, dropped pairs, frozen
// pairs and a never-pairing mode.

#include "test_ca.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::test_service {

struct RelayNodeOptions {
  std::optional<TestCertificates> tls;  // serve TLS with these
};

class TestRelayNode {
 public:
  explicit TestRelayNode(RelayNodeOptions options = {});
  ~TestRelayNode();
  TestRelayNode(const TestRelayNode&) = delete;
  TestRelayNode& operator=(const TestRelayNode&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept;

  // Hellos of `session` must carry " token=<token>"; others get
  // "ERR invalid token". Sessions never named here need no token.
  void require_token(const std::string& session, const std::string& token);
  // The next `count` hellos are answered with `line` (e.g. "ERR full") and closed.
  void refuse_next(const std::string& line, std::size_t count = 1);
  // Hellos are read and then nothing is ever answered.
  void set_silent(bool silent);
  // Hellos are read and held, never paired nor answered.
  void set_never_pair(bool never);
  // Closes both connections of every running pair of `lane` (all lanes when empty).
  void drop_pairs(const std::string& lane = {});
  // Stops forwarding on every pair while keeping it open (silence); the bytes
  // held meanwhile go on, in order, when the pairs thaw.
  void freeze_pairs(bool frozen);

  [[nodiscard]] std::vector<std::string> hellos() const;
  // How many times (session, lane) was paired.
  [[nodiscard]] std::size_t pairings(const std::string& lane) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kavlud::test_service
