#include "test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>

namespace kavlud::test_service {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
  void operator()(X509* p) const noexcept { X509_free(p); }
  void operator()(BIO* p) const noexcept { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const noexcept { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const noexcept { BN_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

std::string failure(std::string_view what) {
  std::string text(what);
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool is_ip_literal(const std::string& name) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
  if (ip == nullptr) {
    ERR_clear_error();
    return false;
  }
  ASN1_OCTET_STRING_free(ip);
  return true;
}

std::expected<Ptr<X509>, std::string> make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                                                EVP_PKEY* issuer_key, const TestCertificateOptions& options,
                                                bool is_ca) {
  Ptr<X509> cert(X509_new());
  if (!cert) return std::unexpected(failure("X509_new"));
  X509_set_version(cert.get(), 2);
  Ptr<BIGNUM> serial(BN_new());
  if (!serial || BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr)
    return std::unexpected(failure("serial number"));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(options.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(options.not_after.count()));
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kavlud tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509_set_pubkey(cert.get(), key);
  bool ok = add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    std::string san;
    for (const auto& n : options.server_names) {
      if (!san.empty()) san += ',';
      san += (is_ip_literal(n) ? "IP:" : "DNS:") + n;
    }
    ok = ok && add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
         add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         (san.empty() || add_ext(cert.get(), signer, NID_subject_alt_name, san));
  }
  if (!ok) return std::unexpected(failure("certificate extensions"));
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return std::unexpected(failure("X509_sign"));
  return cert;
}

std::expected<std::string, std::string> cert_pem(X509* cert) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return std::unexpected(failure("PEM_write_bio_X509"));
  return bio_text(bio.get());
}

bool write_file(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out.good() && ::chmod(path.c_str(), mode) == 0;
}

}  // namespace

std::expected<TestCertificates, std::string> make_test_certificates(const TestCertificateOptions& options) {
  Ptr<EVP_PKEY> ca_key(EVP_EC_gen("P-256"));
  Ptr<EVP_PKEY> server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return std::unexpected(failure("EVP_EC_gen"));
  auto ca = make_cert(ca_key.get(), "Kavlud test authority", nullptr, ca_key.get(), options, true);
  if (!ca) return std::unexpected(ca.error());
  const std::string cn = options.server_names.empty() ? "server" : options.server_names.front();
  auto server = make_cert(server_key.get(), cn, ca->get(), ca_key.get(), options, false);
  if (!server) return std::unexpected(server.error());

  TestCertificates out;
  auto ca_text = cert_pem(ca->get());
  auto server_text = cert_pem(server->get());
  if (!ca_text) return std::unexpected(ca_text.error());
  if (!server_text) return std::unexpected(server_text.error());
  out.ca_pem = std::move(*ca_text);
  out.server_cert_pem = std::move(*server_text);
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::unexpected(failure("PEM_write_bio_PrivateKey"));
  out.server_key_pem = bio_text(bio.get());
  return out;
}

std::expected<void, std::string> write_test_certificates(const TestCertificates& certs,
                                                         const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  if (!write_file(dir / "ca.pem", certs.ca_pem, 0644) || !write_file(dir / "server.pem", certs.server_cert_pem, 0644) ||
      !write_file(dir / "server-key.pem", certs.server_key_pem, 0600))
    return std::unexpected("cannot write the test certificates into " + dir.string());
  return {};
}

}  // namespace kavlud::test_service
