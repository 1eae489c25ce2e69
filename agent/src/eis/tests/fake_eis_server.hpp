#pragma once
// A fake EIS server on one end of a socketpair, built from the same wire
// facts as the client: it greets, takes the handshake, announces one seat
// with the capabilities of its devices, and on the seat's bind announces the
// devices (regions, keymap, modifiers) and resumes them. Every request the
// client sends after that is written down as one text line ("frame",
// "button 272 1", "motion_absolute 4479 719.5"). The test can make it ping,
// disconnect or vanish.

#include "eis/ei_wire.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavlud::eis::testing {

struct FakeRegion {
  std::optional<std::string> mapping_id;
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

struct FakeDevice {
  std::vector<std::string> interfaces;  // "ei_pointer_absolute", "ei_button", ...
  std::vector<FakeRegion> regions;
  std::optional<std::string> keymap;    // XKB text, sent with its NUL
  std::optional<std::uint32_t> keymap_size;  // overrides the size sent
  std::uint32_t depressed = 0, locked = 0, latched = 0, group = 0;
};

class FakeEisServer {
 public:
  // Starts serving; the client's end is `client_fd()`.
  explicit FakeEisServer(std::vector<FakeDevice> devices);
  ~FakeEisServer();
  FakeEisServer(const FakeEisServer&) = delete;
  FakeEisServer& operator=(const FakeEisServer&) = delete;

  [[nodiscard]] UniqueFd take_client_fd() { return std::move(client_); }

  // The lines recorded so far: the handshake's, then every request.
  [[nodiscard]] std::vector<std::string> lines();
  // Waits until a line equal to `line` is recorded.
  bool wait_for(const std::string& line, std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  // Forgets the lines recorded so far.
  void clear();

  // Sends ei_connection.disconnected and closes the socket; the line
  // "closed" is recorded once it is.
  void disconnect(std::uint32_t reason, std::optional<std::string> explanation);
  // Closes the socket without a word (then records "closed").
  void vanish();
  // Sends a ping.
  void ping();
  // Sends new keyboard modifiers for the first keyboard.
  void modifiers(std::uint32_t depressed, std::uint32_t locked, std::uint32_t latched, std::uint32_t group);

 private:
  void run();
  void on_request(EiMessage& message);
  void announce_devices();
  void send(std::uint64_t object, std::uint32_t opcode, const EiArgs& args, int fd = -1);
  void note(std::string line);
  void post(std::function<void()> command);

  std::vector<FakeDevice> devices_;
  UniqueFd client_;
  std::optional<EiSocket> socket_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_;              // guarded by mutex_
  std::deque<std::function<void()>> commands_;  // guarded by mutex_
  // The server's objects and what they are, for naming requests.
  std::uint64_t next_id_ = 0xff00000000000000ull;
  std::uint64_t connection_ = 0, seat_ = 0;
  std::vector<std::pair<std::uint64_t, std::string>> objects_;
  std::uint64_t first_keyboard_ = 0;
  std::uint32_t serial_ = 1;
  bool closed_ = false;
};

}  // namespace kavlud::eis::testing
