#include "transport/frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kavlud::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(RelayFrame, EncodesTypeBigEndianLengthAndPayload) {
  const std::string abc = "abc";
  EXPECT_EQ(encode_relay_frame(FRAME_FILE_CHUNK, std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), 3)),
            bytes({0x09, 0, 0, 0, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(encode_relay_frame(FRAME_KEEPALIVE, {}), bytes({0x0E, 0, 0, 0, 0}));
  EXPECT_EQ(encode_relay_frame(FRAME_KEYFRAME_REQUEST, {}), bytes({0x04, 0, 0, 0, 0}));
  // The length is big-endian across all four bytes.
  const Bytes payload(0x010203, 0xAB);
  const Bytes frame = encode_relay_frame(FRAME_VIDEO, payload);
  ASSERT_EQ(frame.size(), 5u + 0x010203u);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 5), bytes({0x01, 0x00, 0x01, 0x02, 0x03}));
}

TEST(RelayFrame, EveryTypeByteRoundTrips) {
  // Unknown types (0, 16..255) are carried like the known ones; the receiver
  // decides to ignore them.
  const Bytes payload = bytes({1, 2, 3, 4});
  for (int type = 0; type <= 255; ++type) {
    const Bytes frame = encode_relay_frame(static_cast<std::uint8_t>(type), payload);
    const auto parsed = parse_relay_frame(frame);
    ASSERT_TRUE(parsed) << type;
    EXPECT_EQ(parsed->type, type);
    EXPECT_EQ(Bytes(parsed->payload.begin(), parsed->payload.end()), payload);
  }
}

TEST(RelayFrame, PayloadLimitIsFourMebibytes) {
  EXPECT_EQ(kMaxRelayFrameSize, 4'194'309u);
  const Bytes largest = encode_relay_frame(FRAME_VIDEO, Bytes(kMaxRelayPayload, 7));
  ASSERT_EQ(largest.size(), 4'194'309u);
  const auto parsed = parse_relay_frame(largest);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->payload.size(), kMaxRelayPayload);

  // One byte more is refused by the length field alone, whatever follows.
  const Bytes too_large = encode_relay_frame(FRAME_VIDEO, Bytes(kMaxRelayPayload + 1, 7));
  EXPECT_FALSE(parse_relay_frame(too_large));
}

TEST(RelayFrame, RefusesPlaintextsThatAreNotExactlyOneFrame) {
  struct Case {
    const char* name;
    Bytes plaintext;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one byte", bytes({0x0E})},
      {"four bytes", bytes({0x0E, 0, 0, 0})},
      {"length 10, 12 payload bytes",
       [] {
         Bytes b = bytes({0x03, 0, 0, 0, 10});
         b.resize(5 + 12, 'x');
         return b;
       }()},
      {"length 3, 2 payload bytes", bytes({0x09, 0, 0, 0, 3, 'a', 'b'})},
      {"length 0, 1 trailing byte", bytes({0x0E, 0, 0, 0, 0, 0})},
      {"length FFFFFFFF", bytes({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2})},
      {"length over 4 MiB, short", bytes({0x01, 0x00, 0x40, 0x00, 0x01})},
  };
  for (const Case& c : cases) EXPECT_FALSE(parse_relay_frame(c.plaintext)) << c.name;

  // Every truncation of a valid frame is refused.
  const Bytes frame = encode_relay_frame(FRAME_CURSOR, bytes({'{', '}', ' ', ' '}));
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    EXPECT_FALSE(parse_relay_frame(std::span(frame).first(cut))) << cut;
  }
  EXPECT_TRUE(parse_relay_frame(frame));
}

TEST(RelayFrame, SealedLengthBounds) {
  EXPECT_FALSE(sealed_frame_length_in_bounds(0));
  EXPECT_FALSE(sealed_frame_length_in_bounds(27));
  EXPECT_TRUE(sealed_frame_length_in_bounds(28));
  EXPECT_TRUE(sealed_frame_length_in_bounds(4'194'337));
  EXPECT_FALSE(sealed_frame_length_in_bounds(4'194'338));
  EXPECT_FALSE(sealed_frame_length_in_bounds(0xFFFFFFFFu));
}

TEST(RelayFrame, BackgroundThumbnailCheck) {
  auto jpeg = [](std::size_t size, std::uint8_t second) {
    Bytes b(size, 0);
    if (size > 0) b[0] = 0xFF;
    if (size > 1) b[1] = second;
    return b;
  };
  EXPECT_FALSE(is_valid_background_thumbnail({}));
  EXPECT_FALSE(is_valid_background_thumbnail(jpeg(3, 0xD8)));
  EXPECT_TRUE(is_valid_background_thumbnail(jpeg(4, 0xD8)));
  EXPECT_TRUE(is_valid_background_thumbnail(jpeg(262'144, 0xD8)));
  EXPECT_FALSE(is_valid_background_thumbnail(jpeg(262'145, 0xD8)));
  EXPECT_FALSE(is_valid_background_thumbnail(jpeg(100, 0xD9)));
  EXPECT_FALSE(is_valid_background_thumbnail(bytes({0xD8, 0xFF, 0, 0})));
}

}  // namespace
}  // namespace kavlud::transport
