#pragma once
// SHA-256 over data that arrives in pieces, written as 64 lower-case
// hexadecimal digits: the form the update manifest and its checks use.

#include <memory>
#include <span>
#include <string>

namespace kavlud::update {

class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(std::span<const char> bytes);
  // The digest of everything so far; ends the computation.
  [[nodiscard]] std::string hex_digest();
  // False when OpenSSL could not set the digest up.
  [[nodiscard]] bool ok() const noexcept { return state_ != nullptr; }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kavlud::update
