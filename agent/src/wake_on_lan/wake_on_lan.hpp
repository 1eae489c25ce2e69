#pragma once
// Wake-on-LAN in both directions: the hardware addresses this machine
// reports with every heartbeat, and the magic packets it broadcasts on its
// network when the service asks it to wake another device.

#include "records/records.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::wake_on_lan {

inline constexpr std::size_t kMaxReportedMacs = 8;
inline constexpr std::size_t kMagicPacketSize = 102;
using MagicPacket = std::array<std::uint8_t, kMagicPacketSize>;

// The hardware addresses, as MAC texts, of the Ethernet-type interfaces
// (type 1, lo excepted) listed under `net_root`, in listing order, without
// repeats, at most eight. Unreadable entries are skipped; never fails.
[[nodiscard]] std::vector<std::string> list_mac_addresses(const std::filesystem::path& net_root = "/sys/class/net");

// list_mac_addresses() computed once per process, on first use (concurrent
// first callers wait for the one scan); a copy each call.
[[nodiscard]] std::vector<std::string> cached_mac_addresses();

// "00:1a:2b:3c:4d:5e" for an address in any common notation (only its hex
// digits count); nothing unless there are exactly 12 digits, or for the
// all-zero, all-ones and group (multicast) addresses.
[[nodiscard]] std::optional<std::string> normalize_mac(std::string_view text);

// The six bytes of exactly 12 hex digits; nothing otherwise.
[[nodiscard]] std::optional<std::array<std::uint8_t, 6>> parse_mac(std::string_view text);

// `text` without any ":".
[[nodiscard]] std::string strip_mac_colons(std::string_view text);

// Six 0xFF bytes, then the address 16 times; nothing for an invalid address.
[[nodiscard]] std::optional<MagicPacket> build_magic_packets(std::string_view address);

// The ids of wake requests served lately, so the same request is served at
// most once within the window however often the service repeats it.
class RecentWakeRequests {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kWindow{300};

  explicit RecentWakeRequests(Clock now = &std::chrono::steady_clock::now) : now_(std::move(now)) {}

  // True when `id` is to be served now (and remembers it before anything is
  // sent); false when it was served less than kWindow ago. Thread-safe.
  [[nodiscard]] bool admit(const std::string& id);

 private:
  Clock now_;
  std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> served_;  // guarded by mutex_
};

// The process's list of served requests.
RecentWakeRequests& recent_wake_requests();
// recent_wake_requests().admit(id).
[[nodiscard]] bool dedupe_wake_request(const std::string& id);

// Where packets go and how the passes are spaced. The defaults are the
// product's: the limited broadcast address, ports 9 then 7, 120 ms apart.
struct WakeSendOptions {
  boost::asio::ip::address_v4 destination = boost::asio::ip::address_v4::broadcast();
  std::array<std::uint16_t, 2> ports{9, 7};
  std::chrono::milliseconds pass_pause{120};
};

inline constexpr int kWakePasses = 3;

// Sends every valid address's packet to each port, in three passes, from a
// socket of its own. Succeeds when at least one datagram was sent.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> send_wake_request(records::WakeRequest request,
                                                                                         WakeSendOptions options = {});

// Serves the requests one after another, skipping those served lately; a
// failure is one line on standard error and never stops the rest.
[[nodiscard]] boost::asio::awaitable<void> serve_wake_requests(std::vector<records::WakeRequest> requests,
                                                               RecentWakeRequests& recent,
                                                               WakeSendOptions options = {});
// On the process's list with the product's options.
[[nodiscard]] boost::asio::awaitable<void> serve_wake_requests(std::vector<records::WakeRequest> requests);

}  // namespace kavlud::wake_on_lan
