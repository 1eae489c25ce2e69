#include "kavlud/core/crypto/relay_cipher.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

#include "openssl.hpp"

namespace kavlud::core {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// EVP takes int lengths; longer inputs go through in pieces of this size.
constexpr std::size_t kUpdateChunk = std::size_t{1} << 30;

constexpr std::uint8_t kZeroKey[32] = {};
constexpr std::uint8_t kZeroNonce[kNonceSize] = {};

enum class Direction : int { Open = 0, Seal = 1 };

// One ChaCha20-Poly1305 context per thread and direction, made once and
// re-keyed for every frame: re-keying is a copy of key and nonce into the
// context, whereas a fresh context costs allocations and a provider set-up
// per frame. After each frame the context is re-keyed with zeros so that no
// key outlives its call in thread storage.
class ThreadCipherContext {
 public:
  explicit ThreadCipherContext(Direction direction) : direction_(direction) {}

  EVP_CIPHER_CTX* begin(const std::uint8_t* key, const std::uint8_t* nonce) {
    if (!ctx_) {
      ctx_.reset(EVP_CIPHER_CTX_new());
      if (!ctx_) throw std::bad_alloc();
      const EVP_CIPHER* cipher = ossl::chacha20_poly1305();
      if (cipher == nullptr ||
          EVP_CipherInit_ex2(ctx_.get(), cipher, nullptr, nullptr, static_cast<int>(direction_), nullptr) != 1) {
        ctx_.reset();
        throw std::runtime_error("ChaCha20-Poly1305 is not available");
      }
    }
    if (EVP_CipherInit_ex2(ctx_.get(), nullptr, key, nonce, static_cast<int>(direction_), nullptr) != 1) {
      // Keying a context that initialised once cannot fail; if OpenSSL says
      // otherwise, sending garbage or plaintext would be worse than stopping.
      std::abort();
    }
    return ctx_.get();
  }

  void end() noexcept {
    if (EVP_CipherInit_ex2(ctx_.get(), nullptr, kZeroKey, kZeroNonce, static_cast<int>(direction_), nullptr) != 1) {
      ctx_.reset();  // freeing the context wipes it as well
    }
  }

 private:
  Direction direction_;
  ossl::CipherCtx ctx_;
};

// Re-keys the thread's context for one frame and wipes it on every way out.
class FrameContext {
 public:
  FrameContext(ThreadCipherContext& thread_ctx, const std::uint8_t* key, const std::uint8_t* nonce)
      : thread_ctx_(thread_ctx), ctx_(thread_ctx.begin(key, nonce)) {}
  FrameContext(const FrameContext&) = delete;
  FrameContext& operator=(const FrameContext&) = delete;
  ~FrameContext() { thread_ctx_.end(); }
  [[nodiscard]] EVP_CIPHER_CTX* get() const noexcept { return ctx_; }

 private:
  ThreadCipherContext& thread_ctx_;
  EVP_CIPHER_CTX* ctx_;
};

ThreadCipherContext& thread_context(Direction direction) {
  thread_local ThreadCipherContext seal(Direction::Seal);
  thread_local ThreadCipherContext open(Direction::Open);
  return direction == Direction::Seal ? seal : open;
}

// Runs the bulk pass in int-sized pieces; false if OpenSSL refuses.
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t size) noexcept {
  while (size > 0) {
    const std::size_t piece = size < kUpdateChunk ? size : kUpdateChunk;
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(written) != piece) {
      return false;
    }
    out += piece;
    in += piece;
    size -= piece;
  }
  return true;
}

void put_u32(std::uint8_t* out, std::uint32_t v) noexcept {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

void put_u64(std::uint8_t* out, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

std::uint32_t get_u32(const std::uint8_t* in) noexcept {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

std::uint64_t get_u64(const std::uint8_t* in) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

bool valid_lane_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 32) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

RelayCipher::RelayCipher(std::span<const std::uint8_t, 32> sending_key,
                         std::span<const std::uint8_t, 32> receiving_key) noexcept {
  std::memcpy(sending_key_, sending_key.data(), sizeof sending_key_);
  std::memcpy(receiving_key_, receiving_key.data(), sizeof receiving_key_);
}

RelayCipher::~RelayCipher() {
  OPENSSL_cleanse(sending_key_, sizeof sending_key_);
  OPENSSL_cleanse(receiving_key_, sizeof receiving_key_);
}

FrameBytes encrypt_relay_frame(RelayCipher& cipher, std::span<const std::uint8_t> plaintext) {
  FrameBytes frame;
  encrypt_relay_frame(cipher, plaintext, frame);
  return frame;
}

void encrypt_relay_frame(RelayCipher& cipher, std::span<const std::uint8_t> plaintext, FrameBytes& frame) {
  constexpr std::size_t kMaxPlaintext = std::numeric_limits<std::uint32_t>::max() - kNonceSize - kTagSize;
  if (plaintext.size() > kMaxPlaintext) throw std::length_error("relay frame plaintext too large");

  const std::uint64_t counter = cipher.next_sending_counter_.fetch_add(1, std::memory_order_relaxed);
  // Every byte is written below; the allocator leaves new bytes unset.
  frame.resize(kSealedFrameOverhead + plaintext.size());
  std::uint8_t* out = frame.data();
  put_u32(out, static_cast<std::uint32_t>(kNonceSize + plaintext.size() + kTagSize));
  put_u32(out + 4, 0);
  put_u64(out + 8, counter);

  FrameContext ctx(thread_context(Direction::Seal), cipher.sending_key_, out + 4);
  std::uint8_t* body = out + kSealedFrameHeader;
  int final_written = 0;
  if (!update(ctx.get(), body, plaintext.data(), plaintext.size()) ||
      EVP_CipherFinal_ex(ctx.get(), body + plaintext.size(), &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), body + plaintext.size()) !=
          1) {
    // See ThreadCipherContext::begin: a keyed context does not fail here.
    std::abort();
  }
}

std::expected<FrameBytes, FrameOpenError> decrypt_relay_frame(RelayCipher& cipher,
                                                                             std::span<const std::uint8_t> frame,
                                                                             RelayCryptoObserver* observer) {
  FrameBytes plaintext;
  auto opened = decrypt_relay_frame(cipher, frame, plaintext, observer);
  if (!opened) return std::unexpected(opened.error());
  return plaintext;
}

std::expected<void, FrameOpenError> decrypt_relay_frame(RelayCipher& cipher, std::span<const std::uint8_t> frame,
                                                        FrameBytes& plaintext, RelayCryptoObserver* observer) {
  if (frame.size() < kSealedFrameOverhead || std::uint64_t{get_u32(frame.data())} + 4 != frame.size() ||
      get_u32(frame.data() + 4) != 0) {
    return std::unexpected(FrameOpenError::Malformed);
  }
  const std::size_t size = frame.size() - kSealedFrameOverhead;
  const std::uint8_t* body = frame.data() + kSealedFrameHeader;
  plaintext.resize(size);  // every byte is written or wiped below
  bool authentic = false;
  {
    FrameContext ctx(thread_context(Direction::Open), cipher.receiving_key_, frame.data() + 4);
    int final_written = 0;
    // OpenSSL only reads the expected tag, though the control call takes a
    // mutable pointer.
    authentic = update(ctx.get(), plaintext.data(), body, size) &&
                EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                                    const_cast<std::uint8_t*>(body + size)) == 1 &&
                EVP_CipherFinal_ex(ctx.get(), plaintext.data() + size, &final_written) == 1;
  }
  if (!authentic) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    if (observer != nullptr) observer->decrypt_failed();
    return std::unexpected(FrameOpenError::AuthenticationFailed);
  }

  const std::uint64_t counter = get_u64(frame.data() + 8);
  std::uint64_t highest = cipher.highest_accepted_counter_.load(std::memory_order_relaxed);
  for (;;) {
    if (highest != RelayCipher::kNoFrameAccepted && counter <= highest) {
      if (observer != nullptr) observer->replay_rejected();
      return std::unexpected(FrameOpenError::Replayed);
    }
    if (cipher.highest_accepted_counter_.compare_exchange_weak(highest, counter, std::memory_order_relaxed)) break;
  }
  return {};
}

std::expected<std::shared_ptr<RelayCipher>, std::string> transport_lane_cipher(RelayCipher& session_cipher,
                                                                              std::string_view lane_id) {
  if (!valid_lane_id(lane_id)) return std::unexpected(std::string("Invalid transport lane ID"));
  const auto lock_failed = [] { return std::unexpected(std::string("Could not lock the transport lane cache")); };
  try {
    const std::lock_guard guard(session_cipher.lane_cache_lock_);
    if (const auto it = session_cipher.lane_cache_.find(lane_id); it != session_cipher.lane_cache_.end()) {
      return it->second;
    }
  } catch (const std::system_error&) {
    return lock_failed();
  }

  // Derived outside the lock: HKDF is slow next to a map look-up, and other
  // lanes must not wait for it.
  ossl::Secret<32> sending;
  ossl::Secret<32> receiving;
  const auto salt = ossl::bytes_of(kTransportLaneLabel);
  const auto info = ossl::bytes_of(lane_id);
  if (!ossl::hkdf_sha256(salt, session_cipher.sending_key_, info, sending.bytes) ||
      !ossl::hkdf_sha256(salt, session_cipher.receiving_key_, info, receiving.bytes)) {
    return std::unexpected(std::string("Could not derive the transport lane key"));
  }
  auto fresh = std::make_shared<RelayCipher>(sending.span(), receiving.span());

  try {
    const std::lock_guard guard(session_cipher.lane_cache_lock_);
    // A racing caller may have inserted this lane meanwhile; the first one wins.
    return session_cipher.lane_cache_.try_emplace(std::string(lane_id), std::move(fresh)).first->second;
  } catch (const std::system_error&) {
    return lock_failed();
  }
}

}  // namespace kavlud::core
