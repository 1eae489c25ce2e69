// Writes the seed corpus of kavlud_fuzz_relay_frame: valid frames sealed
// with the target's keys, and near-valid ones (a flipped tag bit, a length
// field off by one, a non-zero nonce prefix, a frame cut short).
//
//   kavlud_fuzz_relay_frame_seeds fuzz/corpus/kavlud_fuzz_relay_frame

#include <cstdio>
#include <string>
#include <vector>

#include "kavlud/core/crypto/relay_cipher.hpp"
#include "relay_frame_fuzz_keys.hpp"

namespace {

void write(const std::string& dir, const char* name, const std::vector<std::uint8_t>& bytes) {
  const std::string path = dir + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

std::vector<std::uint8_t> seal(kavlud::core::RelayCipher& cipher, std::vector<std::uint8_t> plaintext) {
  const auto frame = kavlud::core::encrypt_relay_frame(cipher, plaintext);
  return {frame.begin(), frame.end()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  kavlud::core::RelayCipher sender(kavlud::fuzz::kSeedSenderSendKey, kavlud::fuzz::kSeedSenderReceiveKey);
  const auto empty = seal(sender, {});                                     // counter 0
  const auto small = seal(sender, {0x01, 'h', 'e', 'l', 'l', 'o'});        // counter 1
  const auto larger = seal(sender, std::vector<std::uint8_t>(300, 0x5a));  // counter 2
  write(dir, "valid_empty", empty);
  write(dir, "valid_small", small);
  write(dir, "valid_300", larger);

  auto flipped_tag = small;
  flipped_tag.back() ^= 0x80;
  write(dir, "flipped_tag", flipped_tag);
  auto length_plus_one = small;
  length_plus_one[3] = static_cast<std::uint8_t>(length_plus_one[3] + 1);
  write(dir, "length_plus_one", length_plus_one);
  auto prefix = small;
  prefix[5] = 1;
  write(dir, "nonzero_nonce_prefix", prefix);
  write(dir, "cut_to_31", std::vector<std::uint8_t>(empty.begin(), empty.begin() + 31));
  auto max_counter = empty;
  for (std::size_t i = 8; i < 16; ++i) max_counter[i] = 0xff;
  write(dir, "forged_max_counter", max_counter);
  return 0;
}
