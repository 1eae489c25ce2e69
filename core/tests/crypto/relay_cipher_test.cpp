#include "kavlud/core/crypto/relay_cipher.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "crypto_test_support.hpp"

namespace kavlud::core {
namespace {

using testing::Bytes;
using testing::open;
using testing::seal;

constexpr std::array<std::uint8_t, 32> kKeyA = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::array<std::uint8_t, 32> kKeyB = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa,
                                                0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5,
                                                0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf};

struct CountingObserver : RelayCryptoObserver {
  std::atomic<int> replays{0};
  std::atomic<int> failures{0};
  void replay_rejected() override { ++replays; }
  void decrypt_failed() override { ++failures; }
};

// Two ends of one session: what one seals the other opens.
struct Peers {
  std::shared_ptr<RelayCipher> a = std::make_shared<RelayCipher>(kKeyA, kKeyB);
  std::shared_ptr<RelayCipher> b = std::make_shared<RelayCipher>(kKeyB, kKeyA);
};

std::uint64_t counter_of(const Bytes& frame) {
  std::uint64_t v = 0;
  for (std::size_t i = 8; i < 16; ++i) v = (v << 8) | frame[i];
  return v;
}

TEST(SealedFrame, LayoutMatchesChaCha20Poly1305WithCounterNonce) {
  Peers p;
  const Bytes plaintext = testing::bytes_of("hello, relay");
  const Bytes first = seal(*p.a, {});
  const Bytes second = seal(*p.a, plaintext);
  ASSERT_EQ(first.size(), 32U);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 16), testing::from_hex("0000001c000000000000000000000000"));
  ASSERT_EQ(second.size(), 32U + plaintext.size());
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 16), testing::from_hex("00000028000000000000000000000001"));
  const Bytes nonce(second.begin() + 4, second.begin() + 16);
  EXPECT_EQ(Bytes(second.begin() + 16, second.end()), testing::openssl_chacha_seal(kKeyA, nonce, plaintext));
  EXPECT_EQ(p.a->next_sending_counter(), 2U);

  EXPECT_EQ(p.b->highest_accepted_counter(), RelayCipher::kNoFrameAccepted);
  const auto opened_first = open(*p.b, first);
  ASSERT_TRUE(opened_first.has_value());
  EXPECT_TRUE(opened_first->empty());
  EXPECT_EQ(p.b->highest_accepted_counter(), 0U);
  EXPECT_EQ(open(*p.b, second).value(), plaintext);
}

TEST(SealedFrame, OpensOnThePeerOnly) {
  Peers p;
  CountingObserver observer;
  const Bytes frame = seal(*p.a, testing::bytes_of("x"));
  EXPECT_EQ(open(*p.a, frame, &observer).error(), FrameOpenError::AuthenticationFailed);
  EXPECT_EQ(observer.failures, 1);
  EXPECT_TRUE(open(*p.b, frame).has_value());
}

TEST(SealedFrame, ReplayRulesAreStrictOrdering) {
  Peers p;
  std::vector<Bytes> frames;
  for (int i = 0; i < 7; ++i) frames.push_back(seal(*p.a, Bytes(static_cast<std::size_t>(i), 0x5a)));
  CountingObserver observer;

  ASSERT_TRUE(open(*p.b, frames[0], &observer).has_value());
  EXPECT_EQ(open(*p.b, frames[0], &observer).error(), FrameOpenError::Replayed);
  EXPECT_EQ(observer.replays, 1);

  ASSERT_TRUE(open(*p.b, frames[5], &observer).has_value());
  EXPECT_EQ(open(*p.b, frames[3], &observer).error(), FrameOpenError::Replayed);  // never seen
  EXPECT_EQ(open(*p.b, frames[5], &observer).error(), FrameOpenError::Replayed);
  EXPECT_EQ(observer.replays, 3);
  EXPECT_EQ(p.b->highest_accepted_counter(), 5U);
  EXPECT_EQ(open(*p.b, frames[6], &observer).value(), Bytes(6, 0x5a));
  EXPECT_EQ(observer.failures, 0);
}

TEST(SealedFrame, MalformedFramesChangeNothingAndNotifyNobody) {
  Peers p;
  const Bytes good = seal(*p.a, Bytes(10, 1));
  Bytes too_long_field = good;
  too_long_field[3] += 1;
  Bytes too_short_field = good;
  too_short_field[3] -= 1;
  std::vector<std::pair<const char*, Bytes>> cases = {
      {"31 bytes", Bytes(good.begin(), good.begin() + 31)},
      {"empty", {}},
      {"length field one too large", too_long_field},
      {"length field one too small", too_short_field},
      {"two frames at once", [&] {
         Bytes two = good;
         testing::append(two, good);
         return two;
       }()},
  };
  for (std::size_t i = 4; i < 8; ++i) {
    Bytes b = good;
    b[i] = 1;
    cases.emplace_back("non-zero nonce prefix", b);
  }
  CountingObserver observer;
  for (const auto& [name, frame] : cases) {
    EXPECT_EQ(open(*p.b, frame, &observer).error(), FrameOpenError::Malformed) << name;
  }
  EXPECT_EQ(observer.replays + observer.failures, 0);
  EXPECT_EQ(p.b->highest_accepted_counter(), RelayCipher::kNoFrameAccepted);
  EXPECT_TRUE(open(*p.b, good).has_value());
}

TEST(SealedFrame, TamperingFailsAuthenticationAndLeavesTheCounter) {
  Peers p;
  const Bytes first = seal(*p.a, Bytes(40, 3));
  const Bytes second = seal(*p.a, Bytes(40, 4));
  const std::pair<const char*, std::size_t> positions[] = {
      {"counter byte", 8}, {"last counter byte", 15}, {"ciphertext", 20}, {"tag", first.size() - 1}};
  CountingObserver observer;
  for (const auto& [name, at] : positions) {
    Bytes b = first;
    b[at] ^= 0x01;
    EXPECT_EQ(open(*p.b, b, &observer).error(), FrameOpenError::AuthenticationFailed) << name;
  }
  // A frame forged with a huge counter must not push the receiver forward.
  Bytes forged = first;
  std::fill(forged.begin() + 8, forged.begin() + 16, 0xff);
  EXPECT_EQ(open(*p.b, forged, &observer).error(), FrameOpenError::AuthenticationFailed);
  EXPECT_EQ(observer.failures, 5);
  EXPECT_EQ(observer.replays, 0);
  EXPECT_EQ(p.b->highest_accepted_counter(), RelayCipher::kNoFrameAccepted);
  EXPECT_TRUE(open(*p.b, second).has_value());
}

TEST(SealedFrame, LargePlaintextRoundTrips) {
  Peers p;
  Bytes plaintext(4 * 1024 * 1024 + 3);
  for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(i * 31);
  const Bytes frame = seal(*p.a, plaintext);
  EXPECT_EQ(frame.size(), plaintext.size() + 32);
  EXPECT_EQ(open(*p.b, frame).value(), plaintext);
}

// A writer and a reader that keep one buffer each: larger, smaller and empty
// frames in turn must seal to the bytes of a fresh buffer and open to their
// plaintexts, whatever the buffer held before.
TEST(SealedFrame, ReusedBuffersSealAndOpenLikeFreshOnes) {
  Peers reused;
  Peers fresh;
  FrameBytes sealed;
  FrameBytes opened;
  for (const std::size_t size : {std::size_t{100'000}, std::size_t{17}, std::size_t{0}, std::size_t{65'536}}) {
    SCOPED_TRACE(size);
    Bytes plaintext(size);
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7 + size);
    encrypt_relay_frame(*reused.a, plaintext, sealed);
    const Bytes expected = seal(*fresh.a, plaintext);
    ASSERT_EQ(Bytes(sealed.begin(), sealed.end()), expected);
    ASSERT_TRUE(decrypt_relay_frame(*reused.b, std::span<const std::uint8_t>(sealed.data(), sealed.size()), opened)
                    .has_value());
    EXPECT_EQ(Bytes(opened.begin(), opened.end()), plaintext);
  }
  // A failure reports the same errors as the fresh-buffer form.
  CountingObserver observer;
  EXPECT_EQ(decrypt_relay_frame(*reused.b, std::span<const std::uint8_t>(sealed.data(), sealed.size()), opened,
                                &observer)
                .error(),
            FrameOpenError::Replayed);
  sealed[20] ^= 1;
  EXPECT_EQ(decrypt_relay_frame(*reused.b, std::span<const std::uint8_t>(sealed.data(), sealed.size()), opened,
                                &observer)
                .error(),
            FrameOpenError::AuthenticationFailed);
  EXPECT_EQ(observer.replays, 1);
  EXPECT_EQ(observer.failures, 1);
}

TEST(SealedFrame, ConcurrentSealsNeverShareACounter) {
  Peers p;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  std::vector<std::vector<Bytes>> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        sealed[static_cast<std::size_t>(t)].push_back(
            seal(*p.a, Bytes(static_cast<std::size_t>(i % 50), static_cast<std::uint8_t>(t))));
      }
    });
  }
  for (auto& t : threads) t.join();

  std::vector<Bytes> all;
  for (auto& v : sealed) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end(), [](const Bytes& x, const Bytes& y) { return counter_of(x) < counter_of(y); });
  ASSERT_EQ(all.size(), std::size_t{kThreads * kPerThread});
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(counter_of(all[i]), i);
    ASSERT_TRUE(open(*p.b, all[i]).has_value()) << i;
  }
}

TEST(SealedFrame, RacingOpensAcceptEachCounterOnceAndNeverLowerTheMark) {
  Peers p;
  constexpr int kFrames = 600;
  std::vector<Bytes> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(seal(*p.a, Bytes(16, 9)));

  constexpr int kThreads = 6;
  CountingObserver observer;
  std::vector<std::vector<std::uint64_t>> accepted(kThreads);
  std::vector<std::thread> threads;
  std::atomic<bool> lowered{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::uint64_t last_seen = 0;
      for (int i = 0; i < kFrames; ++i) {
        // Every thread opens every frame: each counter may be accepted once.
        const auto& frame = frames[static_cast<std::size_t>((i + t * 7) % kFrames)];
        if (open(*p.b, frame, &observer)) accepted[static_cast<std::size_t>(t)].push_back(counter_of(frame));
        const std::uint64_t mark = p.b->highest_accepted_counter();
        if (mark < last_seen) lowered = true;
        last_seen = mark;
      }
    });
  }
  for (auto& t : threads) t.join();

  std::set<std::uint64_t> unique;
  std::size_t total = 0;
  for (const auto& v : accepted) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    total += v.size();
    unique.insert(v.begin(), v.end());
  }
  EXPECT_EQ(unique.size(), total);
  EXPECT_GE(total, 1U);
  EXPECT_FALSE(lowered);
  EXPECT_EQ(static_cast<std::size_t>(observer.replays.load()) + total, std::size_t{kThreads * kFrames});
  EXPECT_EQ(observer.failures, 0);
  EXPECT_EQ(p.b->highest_accepted_counter(), std::uint64_t{kFrames - 1});
}

TEST(TransportLane, IdRules) {
  Peers p;
  const std::string valid[] = {"setup-lan-v1", "setup-relay-v1", "video-0", "file-3", std::string(32, 'a'),
                               "ABCxyz-09"};
  for (const auto& id : valid) EXPECT_TRUE(transport_lane_cipher(*p.a, id).has_value()) << id;
  const std::string invalid[] = {"", std::string(33, 'a'), "video_0", "video 0", "vid\xc3\xa9o", "a.b", "a/b",
                                 std::string("a\0b", 3)};
  for (const auto& id : invalid) {
    const auto lane = transport_lane_cipher(*p.a, id);
    ASSERT_FALSE(lane.has_value()) << id;
    EXPECT_EQ(lane.error(), "Invalid transport lane ID") << id;
  }
}

TEST(TransportLane, CachedPerLaneAndMatchingAcrossPeers) {
  Peers p;
  const auto lane_a = transport_lane_cipher(*p.a, "video-0").value();
  EXPECT_EQ(transport_lane_cipher(*p.a, "video-0").value(), lane_a);
  const auto lane_b = transport_lane_cipher(*p.b, "video-0").value();
  const auto other_lane_b = transport_lane_cipher(*p.b, "video-1").value();
  EXPECT_NE(other_lane_b, lane_b);

  const Bytes frame = seal(*lane_a, testing::bytes_of("tile"));
  EXPECT_EQ(counter_of(frame), 0U);  // lanes count on their own
  EXPECT_EQ(p.a->next_sending_counter(), 0U);
  EXPECT_EQ(open(*other_lane_b, frame).error(), FrameOpenError::AuthenticationFailed);
  EXPECT_EQ(open(*p.b, frame).error(), FrameOpenError::AuthenticationFailed);
  EXPECT_EQ(open(*lane_b, frame).value(), testing::bytes_of("tile"));
  EXPECT_TRUE(open(*lane_a, seal(*lane_b, {})).has_value());

  // The lane keys are HKDF-SHA256 of the session keys with the lane label as
  // salt and the lane ID as info.
  const auto salt = testing::bytes_of(kTransportLaneLabel);
  const auto info = testing::bytes_of("video-0");
  const Bytes send = testing::openssl_hkdf(salt, kKeyA, info, 32);
  const Bytes receive = testing::openssl_hkdf(salt, kKeyB, info, 32);
  RelayCipher expected(std::span<const std::uint8_t, 32>(send.data(), 32),
                       std::span<const std::uint8_t, 32>(receive.data(), 32));
  EXPECT_TRUE(open(expected, seal(*lane_b, testing::bytes_of("k"))).has_value());

  // A lane outlives the session cipher that made it.
  p.a.reset();
  EXPECT_TRUE(open(*lane_b, seal(*lane_a, {})).has_value());
}

TEST(TransportLane, RacingCallersGetTheSameCipher) {
  Peers p;
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<RelayCipher>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { got[static_cast<std::size_t>(t)] = transport_lane_cipher(*p.a, "setup-lan-v1").value(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
}

}  // namespace
}  // namespace kavlud::core
