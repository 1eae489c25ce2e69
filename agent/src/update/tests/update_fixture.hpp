#pragma once
// What the update loopback tests share: the local test service as the
// update host (HTTPS with its test authority), a throw-away signing key, a
// manifest built and signed as the publisher's tool builds it, and an
// installer fake that records what it is asked to do.

#include "api/tests/loopback_fixture.hpp"
#include "common/tests/recording_events.hpp"
#include "common/tests/temp_dir.hpp"
#include "sign_release.hpp"
#include "update/installer.hpp"
#include "update/update_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kavlud::update::testing {

class FakeInstaller final : public PackageInstaller {
 public:
  std::expected<InstallTarget, std::string> detect_install_kind() override {
    ++detections;
    return detected;
  }
  std::expected<void, std::string> install_downloaded_package(const InstallTarget& target, const Release& release,
                                                              const std::filesystem::path& downloaded) override {
    std::lock_guard lock(mutex);
    installed_targets.push_back(target);
    installed_releases.push_back(release);
    installed_files.push_back(downloaded);
    seen_content = kavlud::testing::read_file(downloaded);
    if (during_install) during_install();
    return install_result;
  }
  std::expected<void, std::string> relaunch_after_update(const InstallTarget& target) override {
    std::lock_guard lock(mutex);
    relaunched.push_back(target);
    return relaunch_result;
  }

  std::expected<InstallTarget, std::string> detected =
      InstallTarget{"linux-x86_64-deb", "/usr/bin/kavlud-agent", "deb"};
  std::expected<void, std::string> install_result;
  std::expected<void, std::string> relaunch_result;
  std::function<void()> during_install;

  std::atomic<int> detections{0};
  std::mutex mutex;
  std::vector<InstallTarget> installed_targets;
  std::vector<Release> installed_releases;
  std::vector<std::filesystem::path> installed_files;
  std::string seen_content;
  std::vector<InstallTarget> relaunched;
};

class UpdateLoopbackTest : public api::testing::LoopbackTest {
 protected:
  void SetUp() override {
    LoopbackTest::SetUp();
    settings.manifest_url = service->base_url() + "/download/version.json";
    settings.public_key = key().public_base64 + "\n";
    settings.manifest_timeout = std::chrono::milliseconds(3000);
    settings.download_timeout = std::chrono::milliseconds(5000);
    settings.http.connect_timeout = std::chrono::milliseconds(1500);
  }

  static const update_signer::KeyPair& key() {
    static const update_signer::KeyPair pair = *update_signer::generate_key_pair();
    return pair;
  }

  // A manifest offering `release` for its target, signed with key().
  static std::string manifest_for(const update_signer::ReleaseFields& release) {
    return update_signer::add_release(nlohmann::ordered_json::object(), key().private_pem, release,
                                      kUpdateSignatureLabel)
        ->dump();
  }

  update_signer::ReleaseFields release_of(const std::string& package, std::string version = "1.2.3") const {
    update_signer::ReleaseFields r;
    r.target = "linux-x86_64-deb";
    r.version = std::move(version);
    r.url = service->base_url() + "/download/kavlud.deb";
    r.size = package.size();
    kavlud::testing::TempDir dir;
    kavlud::testing::write_file(dir.path() / "p", package);
    r.sha256 = update_signer::digest_file((dir.path() / "p").string())->sha256;
    return r;
  }

  void publish(const std::string& manifest, int times = -1) {
    service->script("GET", "/download/version.json", test_service::Answer{200, {}, manifest, {}, {}}, times);
  }
  void serve_package(const std::string& body, test_service::Fault fault = test_service::Fault::none) {
    service->script("GET", "/download/kavlud.deb",
                    test_service::Answer{200, {{"content-type", "application/octet-stream"}}, body, {}, fault}, -1);
  }

  // Requests that went to `path`.
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : service->requests()) n += r.path == path ? 1u : 0u;
    return n;
  }

  UpdateContext context() { return UpdateContext{*runtime, events, installer, settings}; }

  UpdateSettings settings;
  FakeInstaller installer;
  kavlud::testing::RecordingEvents events;
};

}  // namespace kavlud::update::testing
