#include "update/download.hpp"

#include "common/tests/temp_dir.hpp"
#include "update/linux_installer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace kavlud::update {
namespace {

using kavlud::testing::read_file;
using kavlud::testing::TempDir;
using kavlud::testing::write_file;
namespace fs = std::filesystem;

std::string sha_of_text(const std::string& text) {
  TempDir dir;
  write_file(dir.path() / "f", text);
  return *sha256_file_hex(dir.path() / "f");
}

class PackageReceiverTest : public ::testing::Test {
 protected:
  PackageReceiverTest() : fd_(::open((dir_.path() / "artifact").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)) {}
  ~PackageReceiverTest() override { ::close(fd_); }

  PackageReceiver receiver(std::uint64_t size, std::string sha) {
    return PackageReceiver(fd_, size, std::move(sha), "https://host/p", [this](std::uint64_t got, std::uint64_t total) {
      events_.emplace_back(got, total);
    });
  }
  // Feeds `body` in pieces of `piece` bytes; the first failure, if any.
  static std::expected<void, std::string> feed(PackageReceiver& r, const std::string& body, std::size_t piece) {
    for (std::size_t at = 0; at < body.size(); at += piece) {
      const std::size_t n = std::min(piece, body.size() - at);
      if (auto ok = r.on_chunk(std::span<const char>(body.data() + at, n)); !ok) return ok;
    }
    return r.finish();
  }

  TempDir dir_;
  int fd_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> events_;
};

TEST_F(PackageReceiverTest, ReportsEachWholePercentageOnce) {
  const std::string body(1000, 'p');
  auto r = receiver(1000, sha_of_text(body));
  ASSERT_TRUE(r.on_head({200, std::nullopt}));
  ASSERT_TRUE(feed(r, body, 1));
  ASSERT_EQ(events_.size(), 101u);
  EXPECT_EQ(events_.front(), (std::pair<std::uint64_t, std::uint64_t>(1, 1000)));
  EXPECT_EQ(events_[1].first, 10u);
  EXPECT_EQ(events_.back(), (std::pair<std::uint64_t, std::uint64_t>(1000, 1000)));
  EXPECT_EQ(read_file(dir_.path() / "artifact"), body);
}

TEST_F(PackageReceiverTest, OneChunkIsOneEvent) {
  const std::string body(1000, 'p');
  std::string upper = sha_of_text(body);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = receiver(1000, upper);
  ASSERT_TRUE(r.on_head({200, 1000}));
  ASSERT_TRUE(feed(r, body, body.size()));
  EXPECT_EQ(events_, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1000, 1000}}));
}

TEST_F(PackageReceiverTest, RefusesWrongSizesAndDigests) {
  const std::string body(100, 'p');
  EXPECT_EQ(receiver(100, sha_of_text(body)).on_head({200, 99}).error(), kUpdateSizeMismatch);
  EXPECT_EQ(receiver(100, sha_of_text(body)).on_head({503, std::nullopt}).error(),
            "The requested URL returned error: 503 (https://host/p)");
  {
    auto r = receiver(100, sha_of_text(body));
    EXPECT_EQ(feed(r, body + "x", 7).error(), kUpdateSizeExceeded);
    EXPECT_EQ(r.received(), 98u);
  }
  {
    auto r = receiver(101, sha_of_text(body));
    EXPECT_EQ(feed(r, body, 10).error(), kUpdateFileDamaged);
  }
  {
    auto r = receiver(100, std::string(64, '0'));
    EXPECT_EQ(feed(r, body, 10).error(), kUpdateFileDamaged);
  }
  {
    auto r = receiver(100, sha_of_text(body));
    EXPECT_EQ(r.finish().error(), kUpdateFileDamaged);
  }
  EXPECT_TRUE(receiver(100, sha_of_text(body)).on_head({200, 100}));
}

TEST(DownloadedUpdate, OwnsAPrivateFolderAndRemovesIt) {
  TempDir temp;
  fs::path dir;
  {
    auto download = DownloadedUpdate::create_in(temp.path());
    ASSERT_TRUE(download);
    dir = download->dir();
    EXPECT_TRUE(dir.filename().string().starts_with("kavlud-update-"));
    EXPECT_EQ(dir.filename().string().size(), 14u + 36u);
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    write_file(download->artifact_path(), "x");
    fs::create_directory(dir / "sub");
    DownloadedUpdate moved = std::move(*download);
    EXPECT_TRUE(fs::exists(moved.artifact_path()));
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(DownloadedUpdate::create_in(temp.path() / "missing").error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kavlud::update
