#pragma once
// The one TLS client configuration of every relay lane in the process.

#include <boost/asio/ssl/context.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kavlud::transport {

// Built on first use, once for the whole process, trusting only the
// program's built-in roots (plus anchors a test added before the first use)
// and carrying no client certificate. Every call returns the same context.
[[nodiscard]] std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> relay_tls_config();

// Whether `host` can name a TLS server: an IP literal or a DNS name
// (labels of letters, digits, "-" and "_", 1 to 63 bytes, 253 in all).
[[nodiscard]] bool is_valid_tls_server_name(std::string_view host) noexcept;

}  // namespace kavlud::transport
