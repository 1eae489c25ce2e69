#include "file_transfer/transfer_table.hpp"
#include "file_transfer/tests/temp_dir.hpp"

#include "kavlud/core/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <thread>

#include <sys/statvfs.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kavlud::file_transfer {
namespace {
using test::bytes;
using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

struct TableFixture : ::testing::Test {
  TempDir downloads;
  TempDir chosen;
  FileTransferTable table{UserFolders{[this] { return std::optional<std::string>(downloads.str()); },
                                      [] { return std::optional<std::string>(); }},
                          TransferTableLimits{.ack_interval = std::chrono::hours(1)}};

  PreparedTransfer receive(const std::string& id, const std::string& name, std::uint64_t size,
                           std::optional<std::string> dest = std::nullopt,
                           std::optional<std::string> relative = std::nullopt) {
    auto prepared = table.prepare_receive(id, name, size, dest, relative);
    EXPECT_TRUE(prepared) << prepared.error();
    return prepared.value_or(PreparedTransfer{});
  }
  std::expected<std::optional<ChunkProgress>, std::string> chunk(const std::string& id, std::uint64_t offset,
                                                                 std::size_t length, char fill = 'x') {
    std::vector<std::uint8_t> data(length, static_cast<std::uint8_t>(fill));
    return table.apply_relay_chunk(encode_chunk_payload(id, offset, data));
  }
};

TEST(SanitizeFileName, ReplacesUnsafeCharactersAndKeepsTheLastComponent) {
  const std::pair<std::string, std::string> cases[] = {
      {"a:b?.txt", "a_b_.txt"},  {"", "file"},           {".", "file"},
      {"..", "file"},            {"  report.pdf  ", "report.pdf"}, {"dir/sub/x.txt", "x.txt"},
      {"/etc/passwd", "passwd"}, {"dir/", "dir"},       {"a\\b|c*d\"e<f>g", "a_b_c_d_e_f_g"},
      {"tab\there", "tab_here"}, {"del\x7f", "del_"},   {"c1\xc2\x85x", "c1_x"},
      {"ünïcödé.txt", "ünïcödé.txt"}, {"../..", "file"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_file_name(in), out) << in;
}

TEST(ChunkPayload, MatchesTheWireExampleAndRefusesShortPayloads) {
  const std::vector<std::uint8_t> expected = {0x00, 0x03, 'a',  'b',  'c',  0x00, 0x00, 0x00,
                                              0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x02};
  const std::vector<std::uint8_t> data = {1, 2};
  EXPECT_EQ(encode_chunk_payload("abc", 65'536, data), expected);
  auto decoded = decode_chunk_payload(expected);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->id, "abc");
  EXPECT_EQ(decoded->offset, 65'536u);
  EXPECT_EQ(decoded->data.size(), 2u);
}

TEST_F(TableFixture, HostileChunkFramesAreRefusedWithTheirTexts) {
  receive("t", "a.bin", 100);
  const std::vector<std::uint8_t> too_long(kMaxChunkBytes + 1, 0);
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {{0x00}, "File chunk is too short"},
      {{0x00, 0x05, 't', 0, 0, 0, 0, 0, 0, 0}, "Invalid file chunk"},
      {{0x00, 0x01, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}, "Invalid transfer ID"},
      {encode_chunk_payload("t", 90, std::vector<std::uint8_t>(11, 0)), "Chunk exceeds the file size"},
      {encode_chunk_payload("t", UINT64_MAX, std::vector<std::uint8_t>(2, 0)), "Chunk exceeds the file size"},
      {encode_chunk_payload("t", 0, too_long), "File chunk is too large"},
  };
  for (const auto& [payload, text] : cases) {
    auto applied = table.apply_relay_chunk(payload);
    ASSERT_FALSE(applied) << text;
    EXPECT_EQ(applied.error(), text);
  }
  // Nothing was written; a chunk for an unknown transfer is not an error.
  auto ok = chunk("t", 0, 100);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->bytes_received, 100u);
  auto other = chunk("unknown", 0, 1);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_EQ(chunk("unknown", 0, kMaxChunkBytes + 1).error(), "File chunk is too large");
}

TEST_F(TableFixture, EarlyChunksAreHeldOnceAndWrittenWhenTheGapFills) {
  const PreparedTransfer p = receive("t", "big.bin", 4 * 65'536);
  auto early = chunk("t", 131'072, 65'536, 'c');
  ASSERT_TRUE(early && *early);
  EXPECT_FALSE((*early)->should_ack);
  EXPECT_EQ((*early)->bytes_received, 0u);  // the acknowledgement never counts held chunks
  ASSERT_TRUE(chunk("t", 65'536, 65'536, 'b'));
  ASSERT_TRUE(chunk("t", 65'536, 65'536, 'z'));  // a second copy: the first stays
  auto first = chunk("t", 0, 65'536, 'a');
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->bytes_received, 196'608u);
  auto repeat = chunk("t", 0, 10, 'q');
  ASSERT_TRUE(repeat && *repeat);
  EXPECT_TRUE((*repeat)->should_ack);
  auto last = chunk("t", 196'608, 65'536, 'd');
  ASSERT_TRUE(last && *last);
  EXPECT_TRUE((*last)->should_ack);  // the file is complete
  auto final_path = table.finish_receive("t");
  ASSERT_TRUE(final_path) << final_path.error();
  const std::string content = read_file(*final_path);
  ASSERT_EQ(content.size(), 4u * 65'536);
  EXPECT_EQ(content[0], 'a');
  EXPECT_EQ(content[65'536], 'b');
  EXPECT_EQ(content[131'072], 'c');
  EXPECT_EQ(content[196'608], 'd');
  EXPECT_FALSE(fs::exists(p.path + ".part"));
}

TEST_F(TableFixture, InOrderChunksAreAcknowledgedEveryMebibyte) {
  receive("t", "big.bin", 3 * 1'048'576);
  int acks = 0;
  for (std::uint64_t offset = 0; offset < 3 * 1'048'576; offset += 65'536) {
    auto applied = chunk("t", offset, 65'536);
    ASSERT_TRUE(applied && *applied);
    if ((*applied)->should_ack) {
      ++acks;
      EXPECT_EQ((*applied)->bytes_received % 1'048'576, 0u);
    }
  }
  EXPECT_EQ(acks, 3);
}

TEST_F(TableFixture, TheReorderBufferIsBoundedByCountAndBytes) {
  receive("t", "big.bin", 2000ull * 65'536);
  for (std::size_t n = 1; n <= kMaxHeldChunks; ++n) ASSERT_TRUE(chunk("t", n * 16, 16));
  auto over = chunk("t", (kMaxHeldChunks + 1) * 16, 16);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "File reorder buffer overflow");

  TempDir dir;
  FileTransferTable small{UserFolders{[&] { return std::optional<std::string>(dir.str()); }, {}},
                          TransferTableLimits{.max_held_bytes = 3 * 65'536}};
  ASSERT_TRUE(small.prepare_receive("a", "a", 100 * 65'536, std::nullopt, std::nullopt));
  ASSERT_TRUE(small.prepare_receive("b", "b", 100 * 65'536, std::nullopt, std::nullopt));
  const std::vector<std::uint8_t> data(65'536, 1);
  ASSERT_TRUE(small.apply_relay_chunk(encode_chunk_payload("a", 65'536, data)));
  ASSERT_TRUE(small.apply_relay_chunk(encode_chunk_payload("a", 2 * 65'536, data)));
  ASSERT_TRUE(small.apply_relay_chunk(encode_chunk_payload("b", 65'536, data)));
  EXPECT_FALSE(small.apply_relay_chunk(encode_chunk_payload("b", 2 * 65'536, data)));
  small.cancel("a");  // releases what "a" held
  EXPECT_TRUE(small.apply_relay_chunk(encode_chunk_payload("b", 2 * 65'536, data)));
}

TEST_F(TableFixture, FreeNamesCountFinalTemporaryAndPendingNames) {
  write_file(downloads / "a.txt", "1");
  write_file(downloads / "a (1).txt", "2");
  write_file(downloads / "notes", "3");
  write_file(downloads / ".bashrc", "4");
  write_file(downloads / "b.txt.part", "other reception");
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {{"a.txt", "a (2).txt"}, {"notes", "notes (1)"}, {".bashrc", ".bashrc (1)"},
                        {"b.txt", "b (1).txt"}, {"c.txt", "c.txt"},      {"c.txt", "c (1).txt"}};
  int n = 0;
  for (const Case& c : cases) {
    const PreparedTransfer p = receive("id-" + std::to_string(n++), c.name, 1);
    EXPECT_EQ(p.name, c.expected) << c.name;
    EXPECT_EQ(p.path, downloads / c.expected);
    EXPECT_TRUE(fs::exists(p.path + ".part"));
  }
  EXPECT_EQ(read_file(downloads / "b.txt.part"), "other reception");
}

TEST_F(TableFixture, RelativePathsStayBelowTheDestination) {
  const PreparedTransfer p = receive("t1", "ignored", 0, std::nullopt, "dir\\sub//x.txt");
  EXPECT_EQ(p.path, downloads / "dir/sub/x.txt");
  EXPECT_TRUE(fs::is_directory(downloads / "dir/sub"));
  EXPECT_EQ(receive("t2", "y.txt", 0, std::nullopt, "   ").path, downloads / "y.txt");
  const std::pair<std::string, std::string> refused[] = {
      {"dir/../x", "Relative path must not contain '..'."},
      {"..", "Relative path must not contain '..'."},
      {"/", "Empty relative path."},
      {"./.", "Empty relative path."},
  };
  for (const auto& [relative, text] : refused) {
    auto prepared = table.prepare_receive("r", "x", 0, std::nullopt, relative);
    ASSERT_FALSE(prepared) << relative;
    EXPECT_EQ(prepared.error(), text);
  }
  // An absolute relative path is trimmed of its leading slash: it stays inside.
  EXPECT_EQ(receive("t3", "z", 0, std::nullopt, "/etc/z").path, downloads / "etc/z");
}

TEST_F(TableFixture, ALinkPlantedInTheDestinationIsNotFollowed) {
  TempDir outside;
  fs::create_symlink(outside.path(), downloads.path() / "evil");
  auto prepared = table.prepare_receive("t", "x.txt", 1, std::nullopt, "evil/x.txt");
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // A link where the temporary file goes is not written through either.
  fs::create_symlink(outside / "target", downloads.path() / "y.txt.part");
  const PreparedTransfer p = receive("u", "y.txt", 1);
  EXPECT_EQ(p.name, "y (1).txt");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(TableFixture, APeerNamedDestinationIsHonouredOnlyWhenTheUserChoseIt) {
  EXPECT_EQ(receive("a", "f.txt", 0, chosen.str()).path, downloads / "f.txt");
  table.allow_destination(chosen.str());
  EXPECT_EQ(receive("b", "g.txt", 0, chosen.str()).path, chosen / "g.txt");
  auto relative = table.prepare_receive("c", "h", 0, std::string("tmp/x"), std::nullopt);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "Destination folder path must be absolute.");
  FileTransferTable nowhere{UserFolders{}, {}};
  auto none = nowhere.prepare_receive("d", "h", 0, std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Could not locate the Downloads folder.");
}

TEST_F(TableFixture, FinishNeverReplacesAFileAndDropsIncompleteOnes) {
  const PreparedTransfer p = receive("t", "a.txt", 3);
  ASSERT_TRUE(table.write_chunk("t", 0, core::base64_encode(bytes("abc"))));
  write_file(p.path, "arrived meanwhile");
  auto done = table.finish_receive("t");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, downloads / "a (1).txt");
  EXPECT_EQ(read_file(*done), "abc");
  EXPECT_EQ(read_file(p.path), "arrived meanwhile");

  const PreparedTransfer half = receive("h", "h.bin", 200);
  ASSERT_TRUE(table.write_chunk("h", 0, core::base64_encode(std::vector<std::uint8_t>(100, 7))));
  auto incomplete = table.finish_receive("h");
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error(), "File is incomplete: 100 of 200 bytes received.");
  EXPECT_FALSE(fs::exists(half.path + ".part"));
  EXPECT_FALSE(table.is_registered("h"));

  auto empty = receive("e", "empty", 0);
  auto finished = table.finish_receive("e");
  ASSERT_TRUE(finished);
  EXPECT_TRUE(fs::exists(*finished));
  EXPECT_EQ(fs::file_size(*finished), 0u);
  EXPECT_EQ(table.finish_receive("e").error(), "Transfer not found.");
}

// Runs `body` on a thread of its own where renameat2 refuses every flag with
// EINVAL, as on file systems that have no no-replace rename (NFS, eCryptfs,
// many FUSE ones). The filter ends with the thread. False when the kernel
// lets no filter be installed.
bool run_without_flagged_rename(const std::function<void()>& body) {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  bool installed = false;
  std::thread thread([&] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return;
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return;
    installed = true;
    body();
  });
  thread.join();
  return installed;
}

TEST_F(TableFixture, FinishWorksWhereTheFileSystemHasNoNoReplaceRename) {
  struct Case {
    std::string name;
    bool taken_meanwhile;
    std::string expected;
  };
  const Case cases[] = {{"free.txt", false, "free.txt"}, {"taken.txt", true, "taken (1).txt"}};
  for (const Case& c : cases) {
    const PreparedTransfer p = receive(c.name, c.name, 3);
    ASSERT_TRUE(table.write_chunk(c.name, 0, core::base64_encode(bytes("abc"))));
    if (c.taken_meanwhile) write_file(p.path, "arrived meanwhile");
    std::expected<std::string, std::string> done = std::unexpected(std::string("not run"));
    if (!run_without_flagged_rename([&] { done = table.finish_receive(c.name); })) {
      GTEST_SKIP() << "no seccomp filter can be installed here";
    }
    ASSERT_TRUE(done) << c.name << ": " << done.error();
    EXPECT_EQ(*done, downloads / c.expected);
    EXPECT_EQ(read_file(*done), "abc");
    EXPECT_FALSE(fs::exists(p.path + ".part"));
    if (c.taken_meanwhile) {
      EXPECT_EQ(read_file(p.path), "arrived meanwhile");
    }
  }
}

TEST_F(TableFixture, FrontEndWritesCheckOffsetDataAndSize) {
  receive("t", "w.bin", 4);
  const std::pair<std::pair<std::uint64_t, std::string>, std::string> cases[] = {
      {{1, core::base64_encode(bytes("a"))}, "Unexpected chunk offset: expected 0, received 1."},
      {{0, "not base64!"}, "Invalid chunk data (base64): "},
      {{0, core::base64_encode(bytes("abcde"))}, "Chunk exceeds the file size."},
  };
  for (const auto& [call, text] : cases) {
    auto written = table.write_chunk("t", call.first, call.second);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with(text)) << written.error();
  }
  auto written = table.write_chunk("t", 0, "  " + core::base64_encode(bytes("ab")) + "\n");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 2u);
  EXPECT_EQ(*table.write_chunk("t", 2, ""), 2u);
  EXPECT_EQ(table.write_chunk("none", 0, "").error(), "Transfer not found.");
}

TEST_F(TableFixture, SendingReadsChunksRewindsAndRefusesLinksAndShrinkingFiles) {
  TempDir dir;
  write_file(dir / "src.bin", std::string(70'000, 's'));
  auto prepared = table.prepare_send(dir / "src.bin", std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->id.size(), 36u);
  EXPECT_EQ(prepared->name, "src.bin");
  EXPECT_EQ(prepared->size, 70'000u);
  auto zero = table.read_chunk(prepared->id, 0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->data.empty());
  EXPECT_FALSE(zero->done);
  auto first = table.read_chunk(prepared->id, 1'000'000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data.size(), 65'536u);
  auto second = table.read_chunk(prepared->id, 1'000'000);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->offset, 65'536u);
  EXPECT_TRUE(second->done);
  ASSERT_TRUE(table.rewind(prepared->id, 69'990));
  EXPECT_EQ(table.read_chunk(prepared->id, 100)->data.size(), 10u);
  auto end = table.read_chunk(prepared->id, 100);
  EXPECT_TRUE(end->done && end->data.empty());
  EXPECT_EQ(table.write_chunk(prepared->id, 0, "").error(), "The transfer is not in receive mode.");
  EXPECT_EQ(table.prepare_send(dir / "src.bin", prepared->id).error(),
            "A transfer with this ID is already in progress.");

  // The file shrinks after it was prepared: the read fails instead of
  // answering empty chunks for ever.
  ASSERT_TRUE(table.rewind(prepared->id, 0));
  ASSERT_EQ(::truncate((dir / "src.bin").c_str(), 10), 0);
  ASSERT_TRUE(table.read_chunk(prepared->id, 65'536));
  auto shrunk = table.read_chunk(prepared->id, 65'536);
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error(), "The file changed while it was being sent.");

  fs::create_symlink(dir / "src.bin", dir.path() / "link");
  EXPECT_EQ(table.prepare_send(dir / "link", std::nullopt).error(), "Symbolic links are not supported.");
  EXPECT_EQ(table.prepare_send(dir.str(), std::nullopt).error(), "Only regular files can be sent.");
  EXPECT_TRUE(table.prepare_send(dir / "missing", std::nullopt).error().ends_with("(os error 2)"));
  EXPECT_EQ(table.read_chunk("missing", 1).error(), "Transfer not found.");

  write_file(dir / "empty", "");
  auto empty = table.prepare_send(dir / "empty", std::string("  keep  "));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id, "  keep  ");
  auto read = table.read_chunk("  keep  ", 65'536);
  EXPECT_TRUE(read->done && read->data.empty());
}

TEST_F(TableFixture, CancelDeletesTemporaryFilesAndDuplicateIdsAreRefused) {
  const PreparedTransfer p = receive("t", "c.bin", 10);
  EXPECT_EQ(table.prepare_receive("t", "d.bin", 1, std::nullopt, std::nullopt).error(),
            "A transfer with this ID is already in progress.");
  EXPECT_TRUE(fs::exists(p.path + ".part"));
  table.acks().record("t", 5);
  table.cancel("t");
  EXPECT_FALSE(fs::exists(p.path + ".part"));
  EXPECT_EQ(table.acks().get("t"), 0u);
  table.cancel("unknown");
  const PreparedTransfer q = receive("u", "e.bin", 10);
  table.cancel_all();
  EXPECT_FALSE(fs::exists(q.path + ".part"));
  EXPECT_TRUE(fs::is_empty(downloads.path()));
}

TEST(FileAckTable, KeepsTheHighestNonNegativeIntegerOffset) {
  FileAckTable acks;
  for (const char* text : {R"({"type":"file-ack","id":"t","offset":10})", R"({"id":"t","offset":5})",
                           R"({"id":"t","offset":20})", R"({"id":"t","offset":-1})", R"({"id":"t","offset":1.5})",
                           R"({"id":"t","offset":"30"})", R"({"id":7,"offset":40})", "not json",
                           R"({"id":"t","offset":50,"offset":60})"}) {
    acks.record(std::string_view(text));
  }
  EXPECT_EQ(acks.get("t"), 20u);
  EXPECT_EQ(acks.get("other"), 0u);
}

}  // namespace
}  // namespace kavlud::file_transfer

namespace kavlud::file_transfer {
namespace {

// A peer that announces more than the destination can hold (a sparse
// ".part" of any size used to be created at once) gets a refusal and leaves
// nothing behind; a size that fits is still received.
TEST_F(TableFixture, AnAnnouncedSizeBeyondTheFreeSpaceIsRefusedBeforeAnythingIsCreated) {
  struct statvfs space{};
  ASSERT_EQ(::statvfs(downloads.str().c_str(), &space), 0);
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
  const std::uint64_t sizes[] = {free_bytes + (std::uint64_t{1} << 30), std::uint64_t{1} << 40, UINT64_MAX};
  for (const std::uint64_t size : sizes) {
    if (size <= free_bytes) continue;
    auto refused = table.prepare_receive("big", "big.bin", size, std::nullopt, std::nullopt);
    ASSERT_FALSE(refused) << size;
    EXPECT_EQ(refused.error(), kNoFreeSpace);
    EXPECT_FALSE(table.is_registered("big"));
  }
  EXPECT_TRUE(fs::is_empty(downloads.path()));
  EXPECT_EQ(receive("small", "small.bin", 10).size, 10U);
}

}  // namespace
}  // namespace kavlud::file_transfer
