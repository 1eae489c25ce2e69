// The update check against the local test service as the update host, over
// HTTPS with the test authority: what it asks, and every answer it gives.

#include "update/tests/update_fixture.hpp"

#include "update/update_check.hpp"

#include <gtest/gtest.h>

namespace kavlud::update {
namespace {

using test_service::Answer;
using test_service::Fault;
using testing::UpdateLoopbackTest;
using namespace std::chrono_literals;

class UpdateCheckLoopback : public UpdateLoopbackTest {
 protected:
  std::expected<nlohmann::ordered_json, std::string> check() {
    UpdateContext ctx = context();
    return run(check_app_update(ctx));
  }
  std::expected<std::optional<Release>, std::string> fetch(std::string running = "0.1.0") {
    return fetch_update_release(settings, "linux-x86_64-deb", running);
  }
};

TEST_F(UpdateCheckLoopback, NoManifestPublishedIsNoUpdate) {
  auto reply = check();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"updateAvailable":false,"currentVersion":"0.1.0","latestVersion":null,"notes":""})");
  const auto requests = service->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/download/version.json");
  ASSERT_NE(requests[0].header("cache-control"), nullptr);
  EXPECT_EQ(*requests[0].header("cache-control"), "no-cache");
  EXPECT_EQ(requests[0].header("user-agent"), nullptr);
  EXPECT_EQ(requests[0].header("authorization"), nullptr);
}

TEST_F(UpdateCheckLoopback, ANewerSignedReleaseIsOffered) {
  auto release = release_of("package");
  publish(manifest_for(release));
  auto reply = check();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"updateAvailable":true,"currentVersion":"0.1.0","latestVersion":"1.2.3","notes":""})");
  EXPECT_EQ(installer.detections.load(), 1);

  release.notes = "Faster.";
  service->clear_scripts();
  publish(manifest_for(release));
  auto noted = check();
  ASSERT_TRUE(noted);
  EXPECT_EQ((*noted)["notes"].get<std::string>(), "Faster.");
}

TEST_F(UpdateCheckLoopback, AReleaseThatIsNotNewerIsNoUpdate) {
  publish(manifest_for(release_of("package", "0.1.0")));
  auto reply = check();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["updateAvailable"], false);
  EXPECT_TRUE((*reply)["latestVersion"].is_null());
}

TEST_F(UpdateCheckLoopback, ASignatureOfAnotherKeyIsRefused) {
  auto other = *update_signer::generate_key_pair();
  publish(update_signer::add_release(nlohmann::ordered_json::object(), other.private_pem, release_of("package"),
                                     kUpdateSignatureLabel)
              ->dump());
  EXPECT_EQ(check().error(), "Update signature verification failed");
}

TEST_F(UpdateCheckLoopback, TheManifestIsBoundedByWhatArrives) {
  const std::string manifest = manifest_for(release_of("package"));
  std::string exact = manifest + std::string(131'072 - manifest.size(), ' ');
  publish(exact, 1);
  auto accepted = fetch();
  ASSERT_TRUE(accepted && *accepted) << (accepted ? "no update" : accepted.error());

  publish(exact + " ", 1);
  EXPECT_EQ(fetch().error(), kManifestTooLarge);
  // Without any announced length, too.
  service->script("GET", "/download/version.json", Answer{200, {}, exact + " ", {}, Fault::close_delimited});
  EXPECT_EQ(fetch().error(), kManifestTooLarge);
}

TEST_F(UpdateCheckLoopback, ServerFailuresAreErrorsButNotFoundIsNot) {
  service->script("GET", "/download/version.json", Answer{500, {}, "{}", {}, {}});
  auto failed = fetch();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The requested URL returned error: 500 (" + settings.manifest_url + ")");
  service->script("GET", "/download/version.json", Answer{404, {}, "{}", {}, {}});
  auto missing = fetch();
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(UpdateCheckLoopback, RedirectsStayOnHttpsAndAreLimited) {
  const std::string manifest = manifest_for(release_of("package"));
  // Five redirects are followed.
  for (int i = 0; i < 5; ++i) {
    const std::string from = i == 0 ? "/download/version.json" : "/r/" + std::to_string(i);
    service->script("GET", from, Answer{302, {{"location", service->base_url() + "/r/" + std::to_string(i + 1)}}, "", {}, {}});
  }
  service->script("GET", "/r/5", Answer{200, {}, manifest, {}, {}});
  auto five = fetch();
  ASSERT_TRUE(five && *five) << (five ? "no update" : five.error());

  service->clear_scripts();
  for (int i = 0; i < 6; ++i) {
    const std::string from = i == 0 ? "/download/version.json" : "/r/" + std::to_string(i);
    service->script("GET", from, Answer{302, {{"location", service->base_url() + "/r/" + std::to_string(i + 1)}}, "", {}, {}});
  }
  service->script("GET", "/r/6", Answer{200, {}, manifest, {}, {}});
  auto six = fetch();
  ASSERT_FALSE(six);
  EXPECT_NE(six.error().find("Maximum (5) redirects followed"), std::string::npos) << six.error();
  EXPECT_EQ(requests_to("/r/6"), 0u);

  service->clear_scripts();
  const std::string plain = "http://127.0.0.1:" + std::to_string(service->port()) + "/download/plain.json";
  service->script("GET", "/download/version.json", Answer{302, {{"location", plain}}, "", {}, {}});
  auto downgraded = fetch();
  ASSERT_FALSE(downgraded);
  EXPECT_NE(downgraded.error().find("http"), std::string::npos) << downgraded.error();
  EXPECT_EQ(requests_to("/download/plain.json"), 0u);
}

TEST_F(UpdateCheckLoopback, APlainHttpManifestUrlIsRefused) {
  settings.manifest_url = "http://127.0.0.1:" + std::to_string(service->port()) + "/download/version.json";
  EXPECT_FALSE(fetch());
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(UpdateCheckLoopback, ASlowAnswerRunsIntoTheTimeLimit) {
  settings.manifest_timeout = 300ms;
  service->script("GET", "/download/version.json", Answer{200, {}, "{}", 2000ms, {}});
  const auto start = std::chrono::steady_clock::now();
  auto slow = fetch();
  ASSERT_FALSE(slow);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();
}

TEST_F(UpdateCheckLoopback, ABlankKeySwitchesUpdatesOffWithoutTraffic) {
  publish(manifest_for(release_of("package")));
  settings.public_key = " \n\t";
  auto reply = check();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["updateAvailable"], false);
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(UpdateCheckLoopback, ADetectionFailureSendsNoRequest) {
  installer.detected = std::unexpected("Automatic updates require an installed DEB/RPM or a running AppImage.");
  EXPECT_EQ(check().error(), "Automatic updates require an installed DEB/RPM or a running AppImage.");
  EXPECT_TRUE(service->requests().empty());
}

}  // namespace
}  // namespace kavlud::update
