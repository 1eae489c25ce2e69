#include "tls/trust.hpp"

#include "tls/public_roots.hpp"
#include "tls/test_trust.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <vector>

namespace kavlud::tls {
namespace {

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string openssl_error(std::string_view what) {
  std::string text(what);
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// Every certificate of a PEM text; fails on the first block that does not
// parse, and when there is none at all.
std::expected<std::vector<X509Ptr>, std::string> parse_pem_certificates(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected("certificate text is too large");
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(openssl_error("BIO_new_mem_buf"));
  std::vector<X509Ptr> certs;
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      const unsigned long code = ERR_peek_last_error();
      // Running out of input after at least one certificate is the normal end.
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE &&
          !certs.empty()) {
        ERR_clear_error();
        break;
      }
      return std::unexpected(openssl_error("PEM_read_bio_X509"));
    }
    certs.push_back(std::move(cert));
  }
  return certs;
}

struct Anchors {
  std::mutex mutex;
  std::string extra_pem;  // test anchors, already checked to parse
  bool environment_read = false;
  std::shared_ptr<const std::string> combined;
  std::shared_ptr<X509_STORE> store;
};

Anchors& anchors() {
  static Anchors a;
  return a;
}

// Called with the lock held.
void read_environment_anchor(Anchors& a) {
  if (a.environment_read) return;
  a.environment_read = true;
#ifdef KAVLUD_TEST_TRUST
  const char* path = std::getenv("KAVLUD_TEST_TRUST_ANCHORS");
  if (path == nullptr || *path == '\0') return;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (in && parse_pem_certificates(text.str())) {
    a.extra_pem += text.str();
    a.extra_pem += '\n';
  }
#endif
}

std::shared_ptr<const std::string> combined_locked(Anchors& a) {
  read_environment_anchor(a);
  if (!a.combined) {
    std::string all(builtin_roots_pem());
    all += a.extra_pem;
    a.combined = std::make_shared<const std::string>(std::move(all));
  }
  return a.combined;
}

}  // namespace

std::string_view builtin_roots_pem() {
  static const std::string joined = [] {
    std::string s;
    for (std::string_view pem : detail::public_root_pems()) s.append(pem);
    return s;
  }();
  return joined;
}

std::size_t builtin_root_count() { return detail::public_root_pems().size(); }

std::shared_ptr<const std::string> trusted_roots_pem() {
  Anchors& a = anchors();
  std::lock_guard lock(a.mutex);
  return combined_locked(a);
}

void X509StoreFree::operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }

std::expected<X509StorePtr, std::string> make_trust_store() {
  Anchors& a = anchors();
  std::lock_guard lock(a.mutex);
  if (!a.store) {
    const auto pem = combined_locked(a);
    auto certs = parse_pem_certificates(*pem);
    if (!certs) return std::unexpected(certs.error());
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509StoreFree{});
    if (!store) return std::unexpected(openssl_error("X509_STORE_new"));
    for (auto& cert : *certs) {
      // OpenSSL fills a certificate's extension cache (key identifiers,
      // flags) the first time a verification looks at it. These anchors are
      // shared by every connection, so left for later that first fill would
      // run inside concurrent handshakes on several threads, racing with the
      // readers of the cache. Filled here, before the store is shared, the
      // handshakes only read it.
      (void)X509_check_purpose(cert.get(), -1, 0);
      if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
        const unsigned long code = ERR_peek_last_error();
        // The same root listed twice is harmless.
        if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE)
          return std::unexpected(openssl_error("X509_STORE_add_cert"));
        ERR_clear_error();
      }
    }
    a.store = std::move(store);
  }
  if (X509_STORE_up_ref(a.store.get()) != 1) return std::unexpected(openssl_error("X509_STORE_up_ref"));
  return X509StorePtr(a.store.get());
}

std::expected<void, std::string> use_trusted_roots(SSL_CTX* ctx) {
  auto store = make_trust_store();
  if (!store) return std::unexpected(store.error());
  // The context takes over our reference.
  SSL_CTX_set_cert_store(ctx, store->release());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

std::expected<void, std::string> expect_server_name(SSL* ssl, std::string_view host_view) {
  std::string host(host_view);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::unexpected("the server name is empty");
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An IP literal is checked against the certificate's IP addresses and is
  // never sent as SNI, which carries DNS names only.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1) {
    ERR_clear_error();
    return {};
  }
  ERR_clear_error();
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
    return std::unexpected(openssl_error("X509_VERIFY_PARAM_set1_host"));
  // SSL_set_tlsext_host_name, spelled out: the macro casts in the C way.
  if (SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str())) != 1)
    return std::unexpected(openssl_error("SSL_set_tlsext_host_name"));
  return {};
}

std::expected<void, std::string> add_test_trust_anchor(std::string_view pem) {
  auto certs = parse_pem_certificates(pem);
  if (!certs) return std::unexpected(certs.error());
  Anchors& a = anchors();
  std::lock_guard lock(a.mutex);
  a.extra_pem.append(pem);
  a.extra_pem += '\n';
  a.combined.reset();
  a.store.reset();
  return {};
}

void clear_test_trust_anchors() {
  Anchors& a = anchors();
  std::lock_guard lock(a.mutex);
  a.extra_pem.clear();
  a.combined.reset();
  a.store.reset();
}

}  // namespace kavlud::tls
