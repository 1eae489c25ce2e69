#include "device_events/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstdint>

namespace kavlud::device_events {

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool alnum = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9');
    if (alnum || byte == '*' || byte == '-' || byte == '.' || byte == '_') {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::optional<std::string> device_events_url(const Credentials& credentials) {
  auto parsed = boost::urls::parse_uri(credentials.url);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  // Scheme and host are case-insensitive; percent-encoding is made canonical.
  url.normalize();
  const std::string scheme(url.scheme());
  if (scheme != "ws" && scheme != "wss") return std::nullopt;
  if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
  if (!url.encoded_user().empty() || !url.encoded_password().empty()) return std::nullopt;
  // An empty user information ("wss://@host") names no one: drop it, as the
  // usual URL rules do.
  url.remove_userinfo();
  // A port beyond 16 bits is no port at all.
  if (url.has_port() && !url.port().empty()) {
    std::uint32_t value = 0;
    for (const char c : url.port()) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
  }
  // The scheme's default port is not written.
  if (url.has_port() && (url.port().empty() || (scheme == "ws" && url.port_number() == 80) ||
                         (scheme == "wss" && url.port_number() == 443)))
    url.remove_port();
  // An empty path is "/" for these schemes.
  if (url.encoded_path().empty()) (void)url.set_path_absolute(true);
  url.set_encoded_query("device_id=" + form_encode(credentials.device_id));
  return std::string(url.buffer());
}

}  // namespace kavlud::device_events
