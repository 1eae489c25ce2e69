// Writes the seed corpus of kavlud_fuzz_lane_stream: lane byte streams of
// relay frames sealed with the target's keys (byte 0 chooses the read size),
// near-valid streams, and hello lines.
//
//   kavlud_fuzz_lane_stream_seeds fuzz/corpus/kavlud_fuzz_lane_stream

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kavlud/core/crypto/relay_cipher.hpp"
#include "transport/frame.hpp"
#include "relay_frame_fuzz_keys.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void write(const std::string& dir, const char* name, const Bytes& bytes) {
  const std::string path = dir + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

Bytes seal(kavlud::core::RelayCipher& cipher, const Bytes& plaintext) {
  const auto frame = kavlud::core::encrypt_relay_frame(cipher, plaintext);
  return {frame.begin(), frame.end()};
}

Bytes frame(std::uint8_t type, std::string_view payload) {
  return kavlud::transport::encode_relay_frame(type, Bytes(payload.begin(), payload.end()));
}

Bytes stream(std::uint8_t cut, std::initializer_list<Bytes> parts) {
  Bytes out{cut};
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view line) { return Bytes(line.begin(), line.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  kavlud::core::RelayCipher sender(kavlud::fuzz::kSeedSenderSendKey, kavlud::fuzz::kSeedSenderReceiveKey);
  const Bytes keepalive = seal(sender, frame(kavlud::transport::FRAME_KEEPALIVE, ""));
  const Bytes cursor =
      seal(sender, frame(kavlud::transport::FRAME_CURSOR, R"({"x":0.5,"y":0.25,"kind":"default","visible":true})"));
  const Bytes video = seal(sender, frame(kavlud::transport::FRAME_VIDEO, std::string(2000, 'v')));
  const Bytes floor = seal(sender, frame(kavlud::transport::FRAME_SEQUENCE_FLOOR, std::string("\0\0\0\x07", 4)));
  write(dir, "frames_whole", stream(255, {keepalive, cursor, video, floor}));
  write(dir, "frames_bytewise", stream(0, {keepalive, cursor, floor}));
  write(dir, "frames_uneven", stream(3, {video, keepalive}));
  write(dir, "replayed", stream(1, {cursor, cursor, keepalive}));
  Bytes forged = cursor;
  forged.back() ^= 0x01;
  const Bytes after_forged = seal(sender, frame(kavlud::transport::FRAME_INPUT, R"({"type":"move"})"));
  write(dir, "forged_then_valid", stream(2, {forged, after_forged}));
  write(dir, "empty_plaintext", stream(0, {seal(sender, {})}));
  Bytes bad_relay = frame(kavlud::transport::FRAME_CLIPBOARD, "twelve bytes");
  bad_relay[4] = 10;  // length 10, 12 payload bytes
  write(dir, "relay_length_mismatch", stream(0, {seal(sender, bad_relay)}));
  write(dir, "length_27", stream(0, {Bytes{0, 0, 0, 27}, Bytes(27, 0)}));
  write(dir, "length_max_plus_one", stream(0, {Bytes{0x00, 0x40, 0x00, 0x22}, Bytes(64, 0)}));
  write(dir, "truncated", stream(5, {Bytes(video.begin(), video.begin() + 900)}));
  write(dir, "plain_relay_frame", frame(kavlud::transport::FRAME_FILE_CHUNK, "abc"));
  write(dir, "hello", text("KAVLUD/2 session=S1 device=D1 role=initiator lane=video-2\r"));
  write(dir, "hello_repeated_keys", text("KAVLUD/2 session=S2 session=S1 device=D1 role=initiator bare lane=file-7 token=a=b"));
  write(dir, "hello_unicode_space", text("KAVLUD/2\xC2\xA0session=S1\xE3\x80\x80" "device=D1 role=initiator lane=control"));
  write(dir, "hello_refused", text("KAVLUD/2 session=S1 device= role=target lane=video-01"));
  return 0;
}
