#include "eis/ei_wire.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace kavlud::eis {
namespace {

// Two ends of one local stream, as the compositor's socket and ours.
std::pair<std::expected<EiSocket, std::string>, std::expected<EiSocket, std::string>> connected_sockets() {
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    return {std::unexpected(std::string("socketpair failed")), std::unexpected(std::string("socketpair failed"))};
  }
  return {EiSocket::adopt(UniqueFd(pair[0])), EiSocket::adopt(UniqueFd(pair[1]))};
}

TEST(EiWire, EncodesHeaderAndArgumentsAndReadsThemBack) {
  const std::vector<std::uint8_t> message =
      encode_ei_message(0xff00000000000001ull, 4, EiArgs().u32(7).str("abc").str(std::nullopt).i32(-2).f32(0.5f).u64(9));
  // 16 header + 4 + (4 + 4) + 4 + 4 + 4 + 8
  ASSERT_EQ(message.size(), 48u);
  EiDecoder decoder;
  decoder.feed(std::span(message).first(20), {});
  auto none = decoder.next();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // incomplete
  decoder.feed(std::span(message).subspan(20), {});
  auto decoded = decoder.next();
  ASSERT_TRUE(decoded && *decoded);
  EXPECT_EQ((*decoded)->object, 0xff00000000000001ull);
  EXPECT_EQ((*decoded)->opcode, 4u);
  EiArgReader args((*decoded)->args);
  EXPECT_EQ(*args.u32(), 7u);
  EXPECT_EQ(*args.str(), std::optional<std::string>("abc"));
  EXPECT_EQ(*args.str(), std::optional<std::string>());
  EXPECT_EQ(*args.i32(), -2);
  EXPECT_EQ(*args.f32(), 0.5f);
  EXPECT_EQ(*args.u64(), 9u);
  EXPECT_FALSE(args.u32());  // nothing left
}

TEST(EiWire, RefusesBadLengthsAndStrings) {
  for (const std::uint32_t length : {0u, 12u, 18u, 70000u}) {
    std::vector<std::uint8_t> message = encode_ei_message(1, 0, EiArgs());
    std::memcpy(message.data() + 8, &length, 4);
    EiDecoder decoder;
    decoder.feed(message, {});
    EXPECT_FALSE(decoder.next()) << length;
  }
  // A string whose length runs past the message, and one without its NUL.
  const std::vector<std::uint8_t> long_string = EiArgs().u32(40).u32(0).bytes();
  EXPECT_FALSE(EiArgReader(long_string).str());
  std::vector<std::uint8_t> no_nul = EiArgs().str("abc").bytes();
  no_nul[7] = 'd';
  EXPECT_FALSE(EiArgReader(no_nul).str());
}

TEST(EiWire, CarriesDescriptorsWithTheMessageAndReportsTheEnd) {
  auto [a, b] = connected_sockets();
  ASSERT_TRUE(a && b);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_TRUE(a->send(encode_ei_message(5, 1, EiArgs().u32(1).u32(3)), pipe_fds[0]));
  ::close(pipe_fds[0]);
  auto got = b->receive(std::chrono::milliseconds(500));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  ASSERT_EQ((*got)[0].fds.size(), 1u);
  ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read((*got)[0].fds[0].get(), &c, 1), 1);
  ::close(pipe_fds[1]);
  std::optional<EiSocket> gone = std::move(*a);
  gone.reset();
  auto end = b->receive(std::chrono::milliseconds(500));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), kEiClosed);
}

// A peer that closes with our requests still unread resets the stream; what
// it wrote before that (its goodbye) must still be read, and the reset then
// reads as the end.
TEST(EiWire, APeerClosingOverUnreadRequestsStillDeliversItsLastMessages) {
  auto [a, b] = connected_sockets();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->send(encode_ei_message(9, 2, EiArgs().u32(7))));  // never read by `a`
  ASSERT_TRUE(a->send(encode_ei_message(1, 0, EiArgs().u32(4).u32(1).str("bye"))));
  std::optional<EiSocket> gone = std::move(*a);
  gone.reset();
  auto got = b->receive(std::chrono::milliseconds(500));
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].object, 1u);
  auto end = b->receive(std::chrono::milliseconds(500));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), kEiClosed);
}

}  // namespace
}  // namespace kavlud::eis
