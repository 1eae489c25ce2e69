// A build with KAVLUD_TEST_TRUST trusts the PEM file that
// KAVLUD_TEST_TRUST_ANCHORS names, read once at first use.

#include "tls/trust.hpp"

#include "test_ca.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

TEST(EnvironmentTrustAnchor, AddedOnceAtFirstUse) {
  auto certs = kavlud::test_service::make_test_certificates();
  ASSERT_TRUE(certs);
  const auto dir = std::filesystem::temp_directory_path() / ("kavlud-env-trust-" + std::to_string(::getpid()));
  ASSERT_TRUE(kavlud::test_service::write_test_certificates(*certs, dir));
  ::setenv("KAVLUD_TEST_TRUST_ANCHORS", (dir / "ca.pem").c_str(), 1);
  const auto roots = kavlud::tls::trusted_roots_pem();
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(roots->starts_with(kavlud::tls::builtin_roots_pem()));
  EXPECT_NE(roots->find(certs->ca_pem), std::string::npos);
  EXPECT_TRUE(kavlud::tls::make_trust_store());
}

}  // namespace
