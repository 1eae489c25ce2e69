// Runs with a random source that always fails (OpenSSL's TEST-RAND with no
// entropy given), installed before anything draws from it. Key creation must
// then fail outright: a zero or stale secret would be predictable.
// This is its own test program because the choice is process-wide.

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include "kavlud/core/crypto/identity.hpp"
#include "kavlud/core/crypto/relay_key_session.hpp"

namespace kavlud::core {
namespace {

const bool kFailingRandom = RAND_set_DRBG_type(nullptr, "TEST-RAND", nullptr, nullptr, nullptr) == 1;

TEST(FailingRandomSource, RefusesToCreateKeys) {
  ASSERT_TRUE(kFailingRandom);
  unsigned char probe[32];
  if (RAND_bytes(probe, sizeof probe) == 1) GTEST_SKIP() << "the test random source did not fail here";

  EXPECT_EQ(generate_device_identity().error(), "Could not create the device identity key");
  std::optional<std::string> stored;
  EXPECT_EQ(ensure_device_identity(stored).error(), "Could not create the device identity key");
  EXPECT_FALSE(stored.has_value());

  RelayKeySession session("sess", false);
  EXPECT_EQ(session.ensure_local_ephemeral().error(), "Could not create the ephemeral X25519 key");
  EXPECT_EQ(session.local_ephemeral_public().error(), "Could not create the ephemeral X25519 key");
  EXPECT_FALSE(session.local_ephemeral_secret.has_value());
  EXPECT_FALSE(session.local_ephemeral_public_key.has_value());
  EXPECT_FALSE(session.cipher);
}

}  // namespace
}  // namespace kavlud::core
