#pragma once
// Our EI client: a sender context named "kavlud" on the socket that the
// portal's ConnectToEIS hands over. It binds every seat, keeps a table of
// the devices EIS announces (capabilities, regions, keymap and keyboard
// state, resumed and emulating), starts emulating on each resumed device,
// and sends absolute motion, buttons, discrete scroll, keys and typed
// characters, each group of requests closed by a frame. The wire format is
// ei_wire.hpp's alone.
//
// Used by the portal thread alone; every operation first handles the events
// that are waiting, without blocking.

#include "eis/ei_wire.hpp"
#include "eis/key_plan.hpp"
#include "pipewire_capture/portal_session.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kavlud::eis {

// Capability bits of a device.
inline constexpr std::uint32_t kCapPointer = 1;
inline constexpr std::uint32_t kCapPointerAbsolute = 2;
inline constexpr std::uint32_t kCapKeyboard = 4;
inline constexpr std::uint32_t kCapTouch = 8;
inline constexpr std::uint32_t kCapScroll = 16;
inline constexpr std::uint32_t kCapButton = 32;
inline constexpr std::uint32_t kCapText = 64;

// The index of the active keyboard layout as the desktop reports it (KDE's
// keyboard layouts service), or nothing.
using LayoutQuery = std::function<std::optional<std::uint32_t>()>;

struct EisLimits {
  std::chrono::milliseconds sync{1000};  // for the keyboard state before typing
};

struct EisOptions {
  // Empty: the KDE query when the desktop is KDE, else none. Tests set this;
  // the program leaves the default.
  LayoutQuery layout;
  EisLimits limits;
};

inline constexpr std::size_t kMaxHeldTextKeys = 256;

class EisSession final : public pipewire_capture::EisInput {
 public:
  using Delivery = std::expected<pipewire_capture::EisDelivery, std::string>;

  // Sets the session up and returns once usable devices offer keys or text,
  // absolute pointing and buttons; waits at most `limit` for them (then the
  // error is timed out).
  [[nodiscard]] static std::expected<std::unique_ptr<EisSession>, pipewire_capture::EisStartError> start(
      UniqueFd socket, std::chrono::milliseconds limit, EisOptions options = {});

  EisSession(const EisSession&) = delete;
  EisSession& operator=(const EisSession&) = delete;
  ~EisSession() override;

  Delivery pointer_absolute(double x, double y, const std::optional<std::string>& mapping_id) override;
  Delivery button(std::uint32_t code, bool pressed) override;
  Delivery scroll(std::int32_t steps_x, std::int32_t steps_y) override;
  Delivery key(std::uint32_t code, bool pressed) override;
  Delivery type_text(std::uint32_t keysym, bool pressed) override;
  Delivery release_buttons() override;
  [[nodiscard]] bool has_absolute_pointer() const override;
  [[nodiscard]] bool has_text() const override;

  [[nodiscard]] bool disconnected() const { return disconnected_; }

  struct Region {
    std::optional<std::string> mapping_id;
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
  };
  struct Device {
    std::uint64_t id = 0;
    std::uint32_t caps = 0;
    bool resumed = false;
    bool emulating = false;
    std::vector<Region> regions;
    std::optional<std::string> next_mapping_id;  // for the region that follows
    std::map<std::uint32_t, std::uint64_t> interfaces;  // capability bit -> object id
    std::shared_ptr<EisKeymap> keymap;
    KeyboardState keyboard;
  };

 private:
  EisSession(EiSocket socket, EisOptions options) : socket_(std::move(socket)), options_(std::move(options)) {}

  std::expected<void, std::string> handshake(std::chrono::steady_clock::time_point deadline);
  std::expected<void, std::string> handle(EiMessage& message);
  std::expected<void, std::string> handle_device(Device& device, EiMessage& message);
  std::expected<void, std::string> send(std::uint64_t object, std::uint32_t opcode, const EiArgs& args);
  // Handles what is waiting (or arrives within `wait`).
  std::expected<void, std::string> drain(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  std::expected<void, std::string> sync();
  std::expected<void, std::string> frame(const Device& device);
  std::expected<void, std::string> keyboard_key(const Device& device, std::uint32_t code, bool pressed);
  Delivery tap_plan(const Device& device, const KeyPlan& plan);
  [[nodiscard]] Device* usable(std::uint32_t cap);
  [[nodiscard]] bool setup_complete();
  [[nodiscard]] std::uint64_t new_id() { return next_id_++; }

  EiSocket socket_;
  EisOptions options_;
  std::uint64_t next_id_ = 1;
  std::uint64_t connection_ = 0;  // 0 until the handshake is done
  std::uint32_t last_serial_ = 0;
  std::uint32_t sequence_ = 1;
  bool disconnected_ = false;
  std::map<std::uint64_t, std::map<std::string, std::uint64_t>> seats_;  // seat -> interface -> mask
  std::vector<Device> devices_;
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint32_t>> objects_;  // interface object -> device, cap
  std::set<std::uint64_t> callbacks_done_;
  std::set<std::uint32_t> held_side_buttons_;
  std::set<std::uint32_t> held_keys_;
  std::vector<std::uint32_t> held_text_keys_;
};

// The portal's connector: starts an EisSession on the socket it gets.
[[nodiscard]] std::shared_ptr<pipewire_capture::EisConnector> make_eis_connector(EisOptions options = {});

}  // namespace kavlud::eis
