#include "wake_on_lan/wake_on_lan.hpp"

#include "common/log.hpp"
#include "common/user_files.hpp"
#include "kavlud/core/text/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace kavlud::wake_on_lan {
namespace {

namespace asio = boost::asio;

// sysfs attributes are a page at most.
constexpr std::size_t kMaxAttributeBytes = 64 * 1024;

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> list_mac_addresses(const std::filesystem::path& net_root) {
  std::vector<std::string> macs;
  std::error_code error;
  std::filesystem::directory_iterator it(net_root, error);
  if (error) return macs;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::filesystem::path& entry = it->path();
    if (entry.filename() == "lo") continue;
    auto type = read_file_bounded(entry / "type", kMaxAttributeBytes);
    if (!type || core::trim_ascii_white_space(*type) != "1") continue;
    auto address = read_file_bounded(entry / "address", kMaxAttributeBytes);
    if (!address) continue;
    std::optional<std::string> mac = normalize_mac(*address);
    if (!mac || std::find(macs.begin(), macs.end(), *mac) != macs.end()) continue;
    macs.push_back(std::move(*mac));
    if (macs.size() == kMaxReportedMacs) break;
  }
  return macs;
}

std::vector<std::string> cached_mac_addresses() {
  static const std::vector<std::string> cached = list_mac_addresses();
  return cached;
}

std::optional<std::string> normalize_mac(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (!hex_value(c)) continue;
    if (digits.size() == 12) return std::nullopt;  // 13 digits or more
    digits.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (digits.size() != 12) return std::nullopt;
  if (digits == std::string(12, '0') || digits == std::string(12, 'f')) return std::nullopt;
  std::optional<std::array<std::uint8_t, 6>> bytes = parse_mac(digits);
  if (!bytes || ((*bytes)[0] & 1) != 0) return std::nullopt;
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", (*bytes)[0], (*bytes)[1], (*bytes)[2], (*bytes)[3],
                     (*bytes)[4], (*bytes)[5]);
}

std::optional<std::array<std::uint8_t, 6>> parse_mac(std::string_view text) {
  if (text.size() != 12) return std::nullopt;
  std::array<std::uint8_t, 6> bytes{};
  for (std::size_t i = 0; i < 6; ++i) {
    const std::optional<int> high = hex_value(text[2 * i]);
    const std::optional<int> low = hex_value(text[2 * i + 1]);
    if (!high || !low) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(*high * 16 + *low);
  }
  return bytes;
}

std::string strip_mac_colons(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ':') out.push_back(c);
  }
  return out;
}

std::optional<MagicPacket> build_magic_packets(std::string_view address) {
  const std::optional<std::string> mac = normalize_mac(address);
  if (!mac) return std::nullopt;
  const std::optional<std::array<std::uint8_t, 6>> bytes = parse_mac(strip_mac_colons(*mac));
  if (!bytes) return std::nullopt;
  MagicPacket packet;
  std::fill_n(packet.begin(), 6, std::uint8_t{0xFF});
  for (std::size_t copy = 0; copy < 16; ++copy) std::copy(bytes->begin(), bytes->end(), packet.begin() + 6 + 6 * copy);
  return packet;
}

bool RecentWakeRequests::admit(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  std::erase_if(served_, [&](const auto& entry) {
    const auto age = std::max(std::chrono::duration_cast<std::chrono::seconds>(now - entry.second),
                              std::chrono::seconds(0));
    return age >= kWindow;
  });
  return served_.emplace(id, now).second;
}

RecentWakeRequests& recent_wake_requests() {
  static RecentWakeRequests recent;
  return recent;
}

bool dedupe_wake_request(const std::string& id) { return recent_wake_requests().admit(id); }

asio::awaitable<std::expected<void, std::string>> send_wake_request(records::WakeRequest request,
                                                                    WakeSendOptions options) {
  std::vector<MagicPacket> packets;
  for (const std::string& address : request.mac_addresses) {
    if (auto packet = build_magic_packets(address)) packets.push_back(*packet);
  }
  if (packets.empty()) co_return std::unexpected(std::string("wake request contains no valid MAC addresses"));

  const auto executor = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return std::unexpected("could not bind UDP socket: " + ec.message());
  socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) co_return std::unexpected("could not enable UDP broadcast: " + ec.message());

  std::size_t sent = 0;
  std::optional<std::string> last_error;
  for (int pass = 0; pass < kWakePasses; ++pass) {
    for (const MagicPacket& packet : packets) {
      for (std::uint16_t port : options.ports) {
        auto [send_error, bytes] = co_await socket.async_send_to(
            asio::buffer(packet), asio::ip::udp::endpoint(options.destination, port),
            asio::as_tuple(asio::use_awaitable));
        if (send_error) {
          last_error = send_error.message();
        } else if (bytes == packet.size()) {
          ++sent;
        }
      }
    }
    if (pass + 1 < kWakePasses) {
      asio::steady_timer pause(executor, options.pass_pause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  socket.close(ec);
  if (sent == 0) co_return std::unexpected("could not send UDP broadcast: " + last_error.value_or("unknown error"));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> serve_wake_requests(std::vector<records::WakeRequest> requests, RecentWakeRequests& recent,
                                          WakeSendOptions options) {
  for (records::WakeRequest& request : requests) {
    if (!recent.admit(request.id)) continue;
    const std::string id = request.id;
    const std::string target = request.target_kavlud_id;
    auto sent = co_await send_wake_request(std::move(request), options);
    if (!sent) log_line("agent", fmt::format("Wake-on-LAN request {} for {} failed: {}", id, target, sent.error()));
  }
}

asio::awaitable<void> serve_wake_requests(std::vector<records::WakeRequest> requests) {
  co_await serve_wake_requests(std::move(requests), recent_wake_requests(), WakeSendOptions{});
}

}  // namespace kavlud::wake_on_lan
