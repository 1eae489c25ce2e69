#include "tls/test_trust.hpp"
#include "tls/trust.hpp"

#include "test_ca.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

using kavlud::test_service::make_test_certificates;
using kavlud::test_service::TestCertificates;

class TrustAnchors : public ::testing::Test {
 protected:
  void SetUp() override { kavlud::tls::clear_test_trust_anchors(); }
  void TearDown() override { kavlud::tls::clear_test_trust_anchors(); }

  static const TestCertificates& certs() {
    static const TestCertificates c = *make_test_certificates();
    return c;
  }
};

TEST_F(TrustAnchors, EmbedsEveryCertificateOfTheBuildBundle) {
  std::ifstream in(KAVLUD_ROOT_BUNDLE_FOR_TESTS);
  std::stringstream text;
  text << in.rdbuf();
  const std::string bundle = text.str();
  std::string expected;
  std::size_t count = 0;
  const std::regex block("-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----");
  for (std::sregex_iterator it(bundle.begin(), bundle.end(), block), end; it != end; ++it, ++count)
    expected += it->str() + "\n";
  EXPECT_GT(count, 100u);
  EXPECT_EQ(kavlud::tls::builtin_root_count(), count);
  EXPECT_EQ(kavlud::tls::builtin_roots_pem(), expected);
  EXPECT_EQ(*kavlud::tls::trusted_roots_pem(), expected);
}

bool store_verifies(const std::string& leaf_pem) {
  auto store = kavlud::tls::make_trust_store();
  if (!store) return false;
  BIO* bio = BIO_new_mem_buf(leaf_pem.data(), static_cast<int>(leaf_pem.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store->get(), leaf, nullptr);
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_free(leaf);
  return ok;
}

TEST_F(TrustAnchors, TestAnchorIsTrustedOnlyWhileAdded) {
  EXPECT_FALSE(store_verifies(certs().server_cert_pem));
  ASSERT_TRUE(kavlud::tls::add_test_trust_anchor(certs().ca_pem));
  EXPECT_TRUE(store_verifies(certs().server_cert_pem));
  EXPECT_NE(kavlud::tls::trusted_roots_pem()->find(certs().ca_pem), std::string::npos);
  kavlud::tls::clear_test_trust_anchors();
  EXPECT_FALSE(store_verifies(certs().server_cert_pem));
  EXPECT_EQ(*kavlud::tls::trusted_roots_pem(), kavlud::tls::builtin_roots_pem());
}

TEST_F(TrustAnchors, EnvironmentIsIgnoredWithoutTheTestBuildSwitch) {
  // This library is built without KAVLUD_TEST_TRUST, as the product is.
  const auto dir = std::filesystem::temp_directory_path() / ("kavlud-no-env-trust-" + std::to_string(::getpid()));
  ASSERT_TRUE(kavlud::test_service::write_test_certificates(certs(), dir));
  ::setenv("KAVLUD_TEST_TRUST_ANCHORS", (dir / "ca.pem").c_str(), 1);
  EXPECT_EQ(*kavlud::tls::trusted_roots_pem(), kavlud::tls::builtin_roots_pem());
  ::unsetenv("KAVLUD_TEST_TRUST_ANCHORS");
  std::filesystem::remove_all(dir);
}

TEST_F(TrustAnchors, RefusesTextWithoutAValidCertificate) {
  std::string broken = certs().ca_pem;
  broken[broken.size() / 2] = '*';
  for (const std::string& pem : {std::string(), std::string("not a certificate"), broken}) {
    EXPECT_FALSE(kavlud::tls::add_test_trust_anchor(pem)) << pem;
  }
  EXPECT_EQ(*kavlud::tls::trusted_roots_pem(), kavlud::tls::builtin_roots_pem());
}

// Runs a TLS handshake between two in-memory endpoints; true when it succeeds.
bool handshake(const TestCertificates& server, const std::string& expected_name) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(server.server_cert_pem.data(), -1);
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO* kb = BIO_new_mem_buf(server.server_key_pem.data(), -1);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(sctx, cert);
  SSL_CTX_use_PrivateKey(sctx, key);
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  EXPECT_TRUE(kavlud::tls::use_trusted_roots(cctx));
  SSL* s = SSL_new(sctx);
  SSL* c = SSL_new(cctx);
  EXPECT_TRUE(kavlud::tls::expect_server_name(c, expected_name));
  BIO* cbio = nullptr;
  BIO* sbio = nullptr;
  BIO_new_bio_pair(&cbio, 0, &sbio, 0);
  SSL_set_bio(c, cbio, cbio);
  SSL_set_bio(s, sbio, sbio);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  bool client_done = false;
  bool failed = false;
  for (int i = 0; i < 50 && !client_done && !failed; ++i) {
    const int rc = SSL_do_handshake(c);
    if (rc == 1) {
      client_done = true;
    } else if (SSL_get_error(c, rc) != SSL_ERROR_WANT_READ) {
      failed = true;
    }
    SSL_do_handshake(s);
  }
  SSL_free(c);
  SSL_free(s);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  return client_done && !failed;
}

TEST_F(TrustAnchors, ClientHandshakeChecksAnchorAndServerName) {
  EXPECT_FALSE(handshake(certs(), "127.0.0.1")) << "an unknown authority must not be trusted";
  ASSERT_TRUE(kavlud::tls::add_test_trust_anchor(certs().ca_pem));
  EXPECT_TRUE(handshake(certs(), "127.0.0.1"));
  EXPECT_TRUE(handshake(certs(), "localhost"));
  EXPECT_TRUE(handshake(certs(), "[127.0.0.1]"));
  EXPECT_FALSE(handshake(certs(), "127.0.0.2"));
  EXPECT_FALSE(handshake(certs(), "other.localhost"));
}

TEST_F(TrustAnchors, ExpiredCertificateIsRefused) {
  kavlud::test_service::TestCertificateOptions options;
  options.not_before = std::chrono::seconds(-7200);
  options.not_after = std::chrono::seconds(-3600);
  auto expired = make_test_certificates(options);
  ASSERT_TRUE(expired);
  ASSERT_TRUE(kavlud::tls::add_test_trust_anchor(expired->ca_pem));
  EXPECT_FALSE(handshake(*expired, "127.0.0.1"));
}

}  // namespace
