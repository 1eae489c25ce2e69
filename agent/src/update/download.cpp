#include "update/download.hpp"

#include "common/unique_fd.hpp"
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace kavlud::update {


std::expected<DownloadedUpdate, std::string> DownloadedUpdate::create_in(const std::filesystem::path& temp_dir) {
  auto dir = temp_dir / ("kavlud-update-" + platform::random_uuid_v4());
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(platform::os_error_text(errno));
  return DownloadedUpdate(std::move(dir));
}

DownloadedUpdate::DownloadedUpdate(DownloadedUpdate&& other) noexcept : dir_(std::move(other.dir_)) {
  other.dir_.clear();
}

DownloadedUpdate& DownloadedUpdate::operator=(DownloadedUpdate&& other) noexcept {
  if (this != &other) {
    remove();
    dir_ = std::move(other.dir_);
    other.dir_.clear();
  }
  return *this;
}

DownloadedUpdate::~DownloadedUpdate() { remove(); }

void DownloadedUpdate::remove() noexcept {
  if (dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  dir_.clear();
}

PackageReceiver::PackageReceiver(int fd, std::uint64_t expected_size, std::string expected_sha256, std::string url,
                                 ProgressFn progress)
    : fd_(fd),
      size_(expected_size),
      sha256_(std::move(expected_sha256)),
      url_(std::move(url)),
      progress_(std::move(progress)),
      digest_(std::make_unique<Sha256>()) {
  for (char& c : sha256_) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

PackageReceiver::~PackageReceiver() = default;

std::expected<HttpBodySink::Next, std::string> PackageReceiver::on_head(const HttpHead& head) {
  if (head.status >= 400 && head.status <= 599) return std::unexpected(UpdateHttpClient::status_error(head.status, url_));
  if (head.content_length && *head.content_length != size_) return std::unexpected(std::string(kUpdateSizeMismatch));
  return Next::read_body;
}

std::expected<void, std::string> PackageReceiver::on_chunk(std::span<const char> chunk) {
  if (chunk.size() > size_ - received_) return std::unexpected(std::string(kUpdateSizeExceeded));
  received_ += chunk.size();
  std::size_t done = 0;
  while (done < chunk.size()) {
    const ssize_t n = ::write(fd_, chunk.data() + done, chunk.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(platform::os_error_text(errno));
    done += static_cast<std::size_t>(n);
  }
  if (!digest_->ok()) return std::unexpected("SHA-256 is not available");
  digest_->update(chunk);
  // received <= size <= 2^31, so the product fits 64 bits.
  const std::uint64_t percent = received_ * 100 / size_;
  if (percent != last_percent_) {
    last_percent_ = percent;
    if (progress_) progress_(received_, size_);
  }
  return {};
}

std::expected<void, std::string> PackageReceiver::finish() {
  if (received_ != size_) return std::unexpected(std::string(kUpdateFileDamaged));
  if (!digest_->ok()) return std::unexpected("SHA-256 is not available");
  const std::string text = digest_->hex_digest();
  if (text != sha256_) return std::unexpected(std::string(kUpdateFileDamaged));
  return {};
}

std::expected<DownloadedUpdate, std::string> download_update_package(const Release& release,
                                                                     const std::filesystem::path& temp_dir,
                                                                     std::chrono::milliseconds whole_request,
                                                                     const UpdateHttpLimits& limits,
                                                                     const ProgressFn& progress) {
  auto download = DownloadedUpdate::create_in(temp_dir);
  if (!download) return std::unexpected(download.error());
  const auto artifact = download->artifact_path();
  const UniqueFd file(::open(artifact.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (file.get() < 0) return std::unexpected(platform::os_error_text(errno));
  const int fd = file.get();
  auto client = UpdateHttpClient::build(whole_request, limits);
  if (!client) return std::unexpected(client.error());
  PackageReceiver receiver(fd, release.size, release.sha256, release.url, progress);
  if (auto got = client->get(release.url, receiver); !got) return std::unexpected(got.error());
  if (auto checked = receiver.finish(); !checked) return std::unexpected(checked.error());
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(platform::os_error_text(errno));
  }
  return std::move(*download);
}

}  // namespace kavlud::update
