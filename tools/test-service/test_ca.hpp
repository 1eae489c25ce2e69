#pragma once
// A throw-away certificate authority for tests: a self-signed CA and a
// server certificate signed by it, made with OpenSSL at test start.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kavlud::test_service {

struct TestCertificates {
  std::string ca_pem;           // the authority's certificate (the trust anchor)
  std::string server_cert_pem;  // the server's certificate
  std::string server_key_pem;   // the server's private key, PKCS#8 PEM
};

struct TestCertificateOptions {
  // Subject alternative names of the server certificate: IP literals become
  // IP entries, anything else DNS entries.
  std::vector<std::string> server_names{"127.0.0.1", "localhost"};
  // Validity from "now"; negative values make an already expired certificate.
  std::chrono::seconds not_before{-3600};
  std::chrono::seconds not_after{24 * 3600};
};

// A new CA with P-256 keys and a server certificate signed by it.
[[nodiscard]] std::expected<TestCertificates, std::string> make_test_certificates(
    const TestCertificateOptions& options = {});

// Writes "ca.pem", "server.pem" and "server-key.pem" into `dir`, which is
// created when missing; the key file is readable by its owner only.
[[nodiscard]] std::expected<void, std::string> write_test_certificates(const TestCertificates& certs,
                                                                       const std::filesystem::path& dir);

}  // namespace kavlud::test_service
