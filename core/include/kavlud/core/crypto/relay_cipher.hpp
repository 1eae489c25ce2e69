#pragma once
// Sealed frames: ChaCha20-Poly1305 under a pair of directional keys, with a
// counter nonce on the sending side and strictly increasing counters on the
// receiving side. A RelayCipher is shared by reference counting and used
// from many threads at once without a lock.
//
// Frame layout (big-endian): u32 L = 12 + ciphertext length, then the nonce
// (00 00 00 00 and the u64 counter), then the ciphertext with its 16-byte
// tag. No associated data. A frame is 32 bytes longer than its plaintext.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavlud::core {

// HKDF salt of the per-lane key derivation; part of the wire protocol.
inline constexpr std::string_view kTransportLaneLabel = "kavlud-lane-derive-1";
static_assert(kTransportLaneLabel.size() == 20);

inline constexpr std::size_t kSealedFrameOverhead = 32;  // length, nonce and tag
inline constexpr std::size_t kSealedFrameHeader = 16;    // length and nonce

// An allocator whose default-inserted elements stay uninitialised, so that
// a frame buffer is written once by the cipher instead of being zeroed
// first (a full extra pass over every large frame).
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  using value_type = T;
  UninitializedAllocator() noexcept = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
};

// The buffer of a sealed frame or of an opened plaintext.
using FrameBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

enum class FrameOpenError : std::uint8_t { Replayed = 0, AuthenticationFailed = 1, Malformed = 2 };

// Told about every frame that authenticated but was refused as a replay, and
// about every frame that failed authentication. Called on the opening thread.
class RelayCryptoObserver {
 public:
  virtual ~RelayCryptoObserver() = default;
  virtual void replay_rejected() = 0;
  virtual void decrypt_failed() = 0;
};

class RelayCipher {
 public:
  // Keys are copied; the copies are wiped when the cipher ends.
  RelayCipher(std::span<const std::uint8_t, 32> sending_key, std::span<const std::uint8_t, 32> receiving_key) noexcept;
  RelayCipher(const RelayCipher&) = delete;
  RelayCipher& operator=(const RelayCipher&) = delete;
  ~RelayCipher();

  // The counter the next sealed frame takes.
  [[nodiscard]] std::uint64_t next_sending_counter() const noexcept {
    return next_sending_counter_.load(std::memory_order_relaxed);
  }
  // The counter of the newest frame accepted, kNoFrameAccepted before any.
  [[nodiscard]] std::uint64_t highest_accepted_counter() const noexcept {
    return highest_accepted_counter_.load(std::memory_order_relaxed);
  }
  static constexpr std::uint64_t kNoFrameAccepted = ~std::uint64_t{0};

 private:
  friend FrameBytes encrypt_relay_frame(RelayCipher&, std::span<const std::uint8_t>);
  friend void encrypt_relay_frame(RelayCipher&, std::span<const std::uint8_t>, FrameBytes&);
  friend std::expected<FrameBytes, FrameOpenError> decrypt_relay_frame(RelayCipher&,
                                                                                      std::span<const std::uint8_t>,
                                                                                      RelayCryptoObserver*);
  friend std::expected<void, FrameOpenError> decrypt_relay_frame(RelayCipher&, std::span<const std::uint8_t>,
                                                                 FrameBytes&, RelayCryptoObserver*);
  friend std::expected<std::shared_ptr<RelayCipher>, std::string> transport_lane_cipher(RelayCipher&,
                                                                                       std::string_view);

  std::uint8_t sending_key_[32];
  std::uint8_t receiving_key_[32];
  std::atomic<std::uint64_t> next_sending_counter_{0};
  std::atomic<std::uint64_t> highest_accepted_counter_{kNoFrameAccepted};
  std::mutex lane_cache_lock_;
  std::map<std::string, std::shared_ptr<RelayCipher>, std::less<>> lane_cache_;
};

// Seals `plaintext` into one new buffer under the sending key with the next
// counter. Never fails for a plaintext that fits a frame (up to 4 GiB less
// the 28 bytes of nonce and tag; larger ones throw std::length_error).
[[nodiscard]] FrameBytes encrypt_relay_frame(RelayCipher& cipher, std::span<const std::uint8_t> plaintext);

// The same sealed frame written into `out`, whose storage is reused: a
// writer that keeps one buffer seals every frame without allocating once the
// buffer has grown to its frames' size. `plaintext` must not lie in `out`.
void encrypt_relay_frame(RelayCipher& cipher, std::span<const std::uint8_t> plaintext, FrameBytes& out);

// Opens exactly one sealed frame. Malformed frames change nothing and notify
// nobody; a frame that fails authentication notifies decrypt_failed; an
// authentic frame whose counter is not above the highest accepted one
// notifies replay_rejected. Only an accepted frame moves the counter.
[[nodiscard]] std::expected<FrameBytes, FrameOpenError> decrypt_relay_frame(
    RelayCipher& cipher, std::span<const std::uint8_t> frame, RelayCryptoObserver* observer = nullptr);

// The same, opening into `plaintext`, whose storage is reused (its contents
// are unspecified after a failure).
[[nodiscard]] std::expected<void, FrameOpenError> decrypt_relay_frame(RelayCipher& cipher,
                                                                      std::span<const std::uint8_t> frame,
                                                                      FrameBytes& plaintext,
                                                                      RelayCryptoObserver* observer = nullptr);

// The cipher of the named lane, derived from the session cipher once and
// then served from its cache. Lane IDs are 1 to 32 bytes of A-Z, a-z, 0-9
// and "-". Fails with "Invalid transport lane ID", "Could not lock the
// transport lane cache" or "Could not derive the transport lane key".
[[nodiscard]] std::expected<std::shared_ptr<RelayCipher>, std::string> transport_lane_cipher(RelayCipher& session_cipher,
                                                                                            std::string_view lane_id);

}  // namespace kavlud::core
