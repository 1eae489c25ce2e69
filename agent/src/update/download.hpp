#pragma once
// The package download of the update installation: streamed into a private
// temporary folder, checked against the signed size and SHA-256 as it
// arrives, with "app-update-progress" events once per whole percentage.

#include "update/manifest.hpp"
#include "update/sha256.hpp"
#include "update/update_http.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavlud::update {

inline constexpr std::string_view kUpdateSizeMismatch = "Update size does not match the signed manifest";
inline constexpr std::string_view kUpdateSizeExceeded = "Update size exceeds the expected size";
inline constexpr std::string_view kUpdateFileDamaged = "The update file is damaged. Download it again.";

// The downloaded package in its own folder ("kavlud-update-<uuid>", 0700).
// Destroying it removes the folder with everything in it (a link in its
// place is removed, not followed). Movable, not copyable.
class DownloadedUpdate {
 public:
  // Makes the folder in `temp_dir` (which must exist); the OS error text when
  // it cannot.
  [[nodiscard]] static std::expected<DownloadedUpdate, std::string> create_in(const std::filesystem::path& temp_dir);
  DownloadedUpdate(DownloadedUpdate&& other) noexcept;
  DownloadedUpdate& operator=(DownloadedUpdate&& other) noexcept;
  DownloadedUpdate(const DownloadedUpdate&) = delete;
  DownloadedUpdate& operator=(const DownloadedUpdate&) = delete;
  ~DownloadedUpdate();

  [[nodiscard]] const std::filesystem::path& dir() const noexcept { return dir_; }
  [[nodiscard]] std::filesystem::path artifact_path() const { return dir_ / "artifact"; }

 private:
  explicit DownloadedUpdate(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void remove() noexcept;
  std::filesystem::path dir_;
};

// Called with the bytes received so far and the signed size whenever the
// whole percentage changes.
using ProgressFn = std::function<void(std::uint64_t received, std::uint64_t total)>;

// The body's checks, apart from HTTP so that any split into chunks can be
// tested: written to `fd`, counted, hashed, progress reported.
class PackageReceiver final : public HttpBodySink {
 public:
  // `fd` stays the caller's.
  PackageReceiver(int fd, std::uint64_t expected_size, std::string expected_sha256, std::string url,
                  ProgressFn progress);
  ~PackageReceiver() override;
  PackageReceiver(const PackageReceiver&) = delete;
  PackageReceiver& operator=(const PackageReceiver&) = delete;

  std::expected<Next, std::string> on_head(const HttpHead& head) override;
  std::expected<void, std::string> on_chunk(std::span<const char> chunk) override;
  // After the body: the length and the digest must match.
  [[nodiscard]] std::expected<void, std::string> finish();

  [[nodiscard]] std::uint64_t received() const noexcept { return received_; }

 private:
  int fd_;
  std::uint64_t size_;
  std::string sha256_;
  std::string url_;
  ProgressFn progress_;
  std::uint64_t received_ = 0;
  std::uint64_t last_percent_ = 101;
  std::unique_ptr<Sha256> digest_;
};

// Downloads the release's package into a new DownloadedUpdate in
// `temp_dir`; any failure removes the folder again.
[[nodiscard]] std::expected<DownloadedUpdate, std::string> download_update_package(
    const Release& release, const std::filesystem::path& temp_dir, std::chrono::milliseconds whole_request,
    const UpdateHttpLimits& limits, const ProgressFn& progress);

}  // namespace kavlud::update
