#pragma once
// The agent's trust anchors for TLS: the public web roots embedded at build
// time. The operating system's certificate store is never consulted.

#include <openssl/types.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kavlud::tls {

// The embedded roots as one PEM text, without any test anchor. Never empty.
[[nodiscard]] std::string_view builtin_roots_pem();

// How many certificates the embedded set holds.
[[nodiscard]] std::size_t builtin_root_count();

// Every trust anchor as one PEM text: the embedded roots followed by the test
// anchors (test_trust.hpp), if any. This is what libcurl is given as
// CURLOPT_CAINFO_BLOB. The text is shared and never changes once returned.
// Thread-safe.
[[nodiscard]] std::shared_ptr<const std::string> trusted_roots_pem();

struct X509StoreFree {
  void operator()(X509_STORE* store) const noexcept;
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// A store holding every trust anchor, for OpenSSL-based clients (Asio). The
// caller owns the returned reference; the store behind it is shared and must
// not be changed. Fails only when OpenSSL cannot allocate or parse. Thread-safe.
[[nodiscard]] std::expected<X509StorePtr, std::string> make_trust_store();

// Makes a client context trust exactly the anchors above and verify the peer.
[[nodiscard]] std::expected<void, std::string> use_trusted_roots(SSL_CTX* ctx);

// Prepares one client connection to `host`: sends it as the server name
// (SNI) when it is a DNS name, and makes the handshake fail unless the
// server's certificate names that host (or that IP address for a literal).
[[nodiscard]] std::expected<void, std::string> expect_server_name(SSL* ssl, std::string_view host);

}  // namespace kavlud::tls
