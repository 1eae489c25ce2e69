// Identity key rotation and token recovery against the local test service,
// which accepts them only with valid Ed25519 proofs.
#include "registration_fixture.hpp"

#include "common/tests/test_time.hpp"

#include "account/identity_rotation.hpp"
#include "api/endpoints.hpp"
#include "kavlud/core/crypto/identity.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <thread>

namespace kavlud::account {
namespace {

using test_service::Answer;
using testing::RegistrationLoopback;

class RotationLoopback : public RegistrationLoopback {
 protected:
  // Registers the device and prepares a pending key, as the shell's
  // rotation command does; returns the pending key.
  std::string register_with_pending_key() {
    EXPECT_TRUE(refresh());
    std::string next = core::generate_device_identity().value();
    change_config([next](config::AppConfig& c) { c.pending_identity_private_key = next; });
    service->clear_requests();
    return next;
  }
  std::expected<bool, std::string> rotate() { return run(rotate_identity_key(*state)); }
};

TEST_F(RotationLoopback, RotatesWithBothKeysThenHeartbeatsWithTheNewToken) {
  const std::string next = register_with_pending_key();
  const config::AppConfig before = config();
  change_config([](config::AppConfig& c) { c.pairing_code = "keep-me"; });
  auto rotated = rotate();
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_TRUE(*rotated);
  EXPECT_EQ(request_lines(), std::vector<std::string>{"POST /api/devices/identity/rotate"});
  const auto rotation = nlohmann::json::parse(service->requests().front().body);
  EXPECT_EQ(rotation["current_key_version"], 1);
  EXPECT_EQ(rotation["new_public_key"], core::identity_public_key(next).value());

  const config::AppConfig after = config();
  EXPECT_EQ(after.identity_private_key, next);
  EXPECT_FALSE(after.pending_identity_private_key);
  EXPECT_NE(after.token, before.token);
  EXPECT_EQ(after.device->identity_key_version, 2u);
  EXPECT_FALSE(after.device->pairing_code);
  EXPECT_EQ(after.pairing_code, "keep-me");
  EXPECT_EQ(service_entry().public_key, core::identity_public_key(next).value());
  EXPECT_EQ(store().load("en").value(), after);

  // The new token carries the heartbeat.
  service->clear_requests();
  ASSERT_TRUE(refresh());
  EXPECT_EQ(request_lines(), std::vector<std::string>{"POST /api/devices/heartbeat"});

  // A pending key makes the refresh rotate first.
  const std::string third = core::generate_device_identity().value();
  change_config([third](config::AppConfig& c) { c.pending_identity_private_key = third; });
  service->clear_requests();
  ASSERT_TRUE(refresh());
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{"POST /api/devices/identity/rotate", "POST /api/devices/heartbeat"}));
  EXPECT_EQ(config().device->identity_key_version, 3u);
  EXPECT_EQ(config().identity_private_key, third);

  // Nothing pending any more: no request, nothing written.
  std::filesystem::remove(dir / "config.json");
  service->clear_requests();
  auto again = rotate();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_TRUE(service->requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
}

TEST_F(RotationLoopback, RecoversTheTokenWhenTheRotationAnswerWasLost) {
  const std::string next = register_with_pending_key();
  const config::AppConfig before = config();
  // The service completes the rotation but its answer never arrives.
  const auto signatures =
      core::sign_identity_rotation(*before.identity_private_key, next, before.device->id, 1).value();
  auto lost = run(api::rotate_identity_key_at_service(
      client(before.token),
      {1, signatures.new_public_key, signatures.old_key_signature, signatures.new_key_signature}));
  ASSERT_TRUE(lost) << lost.error().text();
  service->clear_requests();

  // Sent again with the old token it is refused; the new key recovers.
  auto rotated = rotate();
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_TRUE(*rotated);
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"POST /api/devices/identity/rotate",
                                                       "POST /api/devices/identity/recovery-challenge",
                                                       "POST /api/devices/identity/recover-token"}));
  const config::AppConfig after = config();
  EXPECT_EQ(after.identity_private_key, next);
  EXPECT_EQ(after.device->identity_key_version, 2u);
  EXPECT_EQ(after.token, service_entry().token);
  service->clear_requests();
  ASSERT_TRUE(refresh());
  EXPECT_EQ(request_lines(), std::vector<std::string>{"POST /api/devices/heartbeat"});
}

TEST_F(RotationLoopback, ProofsByOtherKeysAreRefused) {
  register_with_pending_key();
  // The service holds a key this device does not have.
  const std::string other = core::identity_public_key(core::generate_device_identity().value()).value();
  const std::string id = config().device->id;
  service->with_state([&](test_service::ServiceState& s) { s.devices.at(id).public_key = other; });
  const config::AppConfig before = config();
  auto rotated = rotate();
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error(),
            "Could not continue rotation (The key signatures are not valid.); recovery also failed: The signature "
            "is not valid.");
  EXPECT_EQ(config(), before);
  EXPECT_EQ(service_entry().record["identity_key_version"], 1);
}

TEST_F(RotationLoopback, RefusalsAndOddAnswers) {
  // Unused bits set: the strict decoder refuses it before any signing.
  const std::string not_canonical = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=";
  const struct {
    std::string name;
    std::vector<std::pair<std::string, test_service::Answer>> scripts;
    std::string error;
    std::vector<std::string> lines;
  } cases[] = {
      {"conflict",
       {{"/api/devices/identity/rotate", test_service::Answer{409, {}, R"({"message":"Version conflict."})", {}, {}}}},
       "Version conflict.",
       {"POST /api/devices/identity/rotate"}},
      {"recovery refused too",
       {{"/api/devices/identity/rotate", test_service::Answer{422, {}, "", {}, {}}},
        {"/api/devices/identity/recovery-challenge", test_service::Answer{404, {}, "", {}, {}}}},
       "Could not continue rotation (Check the information you entered.); recovery also failed: Resource not found.",
       {"POST /api/devices/identity/rotate", "POST /api/devices/identity/recovery-challenge"}},
      {"non-canonical challenge",
       {{"/api/devices/identity/rotate", test_service::Answer{401, {}, "", {}, {}}},
        {"/api/devices/identity/recovery-challenge",
         test_service::Answer{200, {}, R"({"challenge":")" + not_canonical + R"(","expires_at":"x"})", {}, {}}}},
       "Could not continue rotation (Access denied.); recovery also failed: Invalid recovery challenge",
       {"POST /api/devices/identity/rotate", "POST /api/devices/identity/recovery-challenge"}},
      {"same version back",
       {{"/api/devices/identity/rotate", test_service::Answer{200, {}, "", {}, {}}}},
       "Server returned unexpected data after key rotation",
       {"POST /api/devices/identity/rotate"}},
  };
  const std::string next = register_with_pending_key();
  const config::AppConfig before = config();
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    service->clear_requests();
    service->clear_scripts();
    for (auto& [path, answer] : c.scripts) {
      if (c.name == "same version back") {
        // The device record as the service holds it, version unchanged.
        auto entry = service_entry();
        nlohmann::ordered_json body{{"token", "fresh"}};
        for (const auto& [k, v] : entry.record.items()) body[k] = v;
        answer.body = body.dump();
      }
      service->script("POST", path, answer);
    }
    auto rotated = rotate();
    ASSERT_FALSE(rotated);
    EXPECT_EQ(rotated.error(), c.error);
    EXPECT_EQ(request_lines(), c.lines);
    EXPECT_EQ(config(), before);  // the pending key stays for the next refresh
  }

  // A failed rotation ends the refresh before any heartbeat.
  service->clear_requests();
  service->script("POST", "/api/devices/identity/rotate", test_service::Answer{409, {}, "", {}, {}});
  auto refreshed = refresh();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(request_lines(), std::vector<std::string>{"POST /api/devices/identity/rotate"});
}

TEST_F(RotationLoopback, ChecksBeforeAnyRequest) {
  register_with_pending_key();
  change_config(
      [](config::AppConfig& c) { c.device->identity_key_version = std::numeric_limits<std::uint32_t>::max(); });
  auto exhausted = rotate();
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), "Key version exhausted");
  change_config([](config::AppConfig& c) { c.device.reset(); });
  auto missing = rotate();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Device data for key rotation is missing");
  EXPECT_TRUE(service->requests().empty());
  EXPECT_TRUE(config().pending_identity_private_key);

  EXPECT_EQ(next_identity_key_version(7).value(), 8u);
  EXPECT_EQ(require_rotation_device(std::nullopt).error(), "Device data for key rotation is missing");
}

// Once the service has accepted the new key, the device must keep it: the
// answer is stored with the key that was sent, and the other writer's pending
// key stays for a later rotation.
TEST_F(RotationLoopback, PendingKeyReplacedDuringTheRequestStillStoresTheAcceptedKey) {
  register_with_pending_key();
  // The service's answer is held back a moment while another writer
  // replaces the pending key.
  auto entry = service_entry();
  nlohmann::ordered_json body{{"token", "fresh"}};
  for (const auto& [k, v] : entry.record.items()) body[k] = v;
  body["identity_key_version"] = 2;
  service->script("POST", "/api/devices/identity/rotate",
                  test_service::Answer{200, {}, body.dump(), std::chrono::milliseconds(1500), {}});
  const std::string sent_key = config().pending_identity_private_key.value();
  std::expected<bool, std::string> rotated = false;
  std::thread rotation([&] { rotated = rotate(); });
  // The change below lands while the service holds the request.
  const bool arrived = kavlud::testing::eventually_within([&] { return !service->requests().empty(); });
  const std::string replacement = core::generate_device_identity().value();
  change_config([replacement](config::AppConfig& c) { c.pending_identity_private_key = replacement; });
  rotation.join();
  ASSERT_TRUE(arrived);
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_EQ(config().identity_private_key, sent_key);
  EXPECT_EQ(config().pending_identity_private_key, replacement);
  EXPECT_EQ(config().token, "fresh");
  EXPECT_EQ(config().device->identity_key_version, 2u);
}

}  // namespace
}  // namespace kavlud::account
