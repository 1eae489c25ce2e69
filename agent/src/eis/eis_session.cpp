#include "eis/eis_session.hpp"

#include "eis/kde_layout.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <utility>

namespace kavlud::eis {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace pw = pipewire_capture;

// Requests and events by their position in each interface.
namespace op {
// ei_handshake requests
constexpr std::uint32_t handshake_version = 0, finish = 1, context_type = 2, name = 3, interface_version = 4;
// ei_handshake events
constexpr std::uint32_t ev_handshake_version = 0, ev_connection = 2;
// ei_connection
constexpr std::uint32_t sync = 0;
constexpr std::uint32_t ev_disconnected = 0, ev_seat = 1, ev_ping = 3;
// ei_callback and ei_pingpong
constexpr std::uint32_t ev_callback_done = 0, pingpong_done = 0;
// ei_seat
constexpr std::uint32_t seat_bind = 1;
constexpr std::uint32_t ev_seat_destroyed = 0, ev_seat_capability = 2, ev_seat_done = 3, ev_seat_device = 4;
// ei_device
constexpr std::uint32_t start_emulating = 1, frame = 3;
constexpr std::uint32_t ev_device_destroyed = 0, ev_region = 4, ev_interface = 5, ev_resumed = 7, ev_paused = 8,
                        ev_region_mapping_id = 12;
// ei_pointer_absolute, ei_button, ei_keyboard, ei_text: request 1; ei_scroll: 2 is discrete
constexpr std::uint32_t motion_absolute = 1, button = 1, scroll_discrete = 2, key = 1, keysym = 1;
// events of every interface object
constexpr std::uint32_t ev_object_destroyed = 0, ev_keymap = 1, ev_modifiers = 3;
}  // namespace op

constexpr std::uint32_t kContextSender = 2;
constexpr std::uint32_t kKeymapXkb = 1;

struct InterfaceInfo {
  const char* name;
  std::uint32_t version;
  std::uint32_t cap;  // 0: no device capability
};

// The interfaces this client speaks, with the highest version it knows.
constexpr InterfaceInfo kInterfaces[] = {
    {"ei_connection", 1, 0},  {"ei_callback", 1, 0},         {"ei_pingpong", 1, 0},
    {"ei_seat", 1, 0},        {"ei_device", 2, 0},           {"ei_pointer", 1, kCapPointer},
    {"ei_pointer_absolute", 1, kCapPointerAbsolute},         {"ei_scroll", 1, kCapScroll},
    {"ei_button", 1, kCapButton},                            {"ei_keyboard", 1, kCapKeyboard},
    {"ei_touchscreen", 1, kCapTouch},                        {"ei_text", 1, kCapText},
};

std::uint32_t cap_of(std::string_view interface) {
  for (const InterfaceInfo& info : kInterfaces) {
    if (interface == info.name) return info.cap;
  }
  return 0;
}

std::uint64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

std::string reason_name(std::uint32_t reason) {
  switch (reason) {
    case 0: return "disconnected";
    case 1: return "error";
    case 2: return "mode";
    case 3: return "protocol";
    case 4: return "value";
    case 5: return "transport";
    default: return std::to_string(reason);
  }
}

#define EIS_READ(var, expr)                                   \
  auto var##_read = (expr);                                   \
  if (!var##_read) return std::unexpected(var##_read.error()); \
  auto var = *var##_read

constexpr pw::EisDelivery kDelivered = pw::EisDelivery::delivered;
constexpr pw::EisDelivery kNoDevice = pw::EisDelivery::no_device;

}  // namespace

EisSession::~EisSession() = default;

std::expected<std::unique_ptr<EisSession>, pw::EisStartError> EisSession::start(UniqueFd socket, milliseconds limit,
                                                                                 EisOptions options) {
  auto adopted = EiSocket::adopt(std::move(socket));
  if (!adopted) return std::unexpected(pw::EisStartError{"Could not configure the EIS socket: " + adopted.error()});
  if (!options.layout) options.layout = make_desktop_layout_query();
  std::unique_ptr<EisSession> session(new EisSession(std::move(*adopted), std::move(options)));
  const Clock::time_point deadline = Clock::now() + limit;
  if (auto shaken = session->handshake(deadline); !shaken) {
    return std::unexpected(pw::EisStartError{"EIS handshake failed: " + shaken.error()});
  }
  while (!session->setup_complete()) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return std::unexpected(pw::EisStartError{"EIS did not provide input devices in time", true});
    }
    auto drained = session->drain(std::min(left, milliseconds(100)));
    if (!drained) {
      if (session->disconnected_ && drained.error() == "EIS connection closed") {
        return std::unexpected(pw::EisStartError{"EIS connection closed during setup"});
      }
      return std::unexpected(pw::EisStartError{drained.error()});
    }
  }
  return session;
}

std::expected<void, std::string> EisSession::send(std::uint64_t object, std::uint32_t opcode, const EiArgs& args) {
  const std::vector<std::uint8_t> message = encode_ei_message(object, opcode, args);
  auto sent = socket_.send(message);
  if (!sent) disconnected_ = true;  // a peer that stopped reading is gone for good
  return sent;
}

std::expected<void, std::string> EisSession::handshake(Clock::time_point deadline) {
  bool greeted = false;
  while (connection_ == 0) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("no answer from EIS"));
    auto messages = socket_.receive(std::min(left, milliseconds(100)));
    if (!messages) return std::unexpected(messages.error());
    for (EiMessage& message : *messages) {
      if (message.object != 0) {
        if (connection_ != 0) {
          if (auto handled = handle(message); !handled) return handled;
        }
        continue;
      }
      EiArgReader args(message.args);
      if (message.opcode == op::ev_handshake_version && !greeted) {
        greeted = true;
        if (auto s = send(0, op::handshake_version, EiArgs().u32(1)); !s) return s;
        if (auto s = send(0, op::name, EiArgs().str("kavlud")); !s) return s;
        if (auto s = send(0, op::context_type, EiArgs().u32(kContextSender)); !s) return s;
        for (const InterfaceInfo& info : kInterfaces) {
          if (auto s = send(0, op::interface_version, EiArgs().str(info.name).u32(info.version)); !s) return s;
        }
        if (auto s = send(0, op::finish, EiArgs()); !s) return s;
      } else if (message.opcode == op::ev_connection) {
        EIS_READ(serial, args.u32());
        EIS_READ(id, args.u64());
        last_serial_ = serial;
        connection_ = id;
      }
    }
  }
  return {};
}

std::expected<void, std::string> EisSession::drain(milliseconds wait) {
  if (disconnected_) return std::unexpected(std::string("EIS connection closed"));
  auto messages = socket_.receive(wait);
  if (!messages) {
    if (messages.error() == kEiClosed) {
      disconnected_ = true;
      return std::unexpected(std::string("EIS connection closed"));
    }
    return std::unexpected("EIS event failed: " + messages.error());
  }
  for (EiMessage& message : *messages) {
    if (auto handled = handle(message); !handled) return handled;
  }
  return {};
}

std::expected<void, std::string> EisSession::handle(EiMessage& message) {
  EiArgReader args(message.args);
  if (message.object == connection_) {
    if (message.opcode == op::ev_disconnected) {
      disconnected_ = true;
      EIS_READ(serial, args.u32());
      EIS_READ(reason, args.u32());
      EIS_READ(explanation, args.str());
      last_serial_ = serial;
      return std::unexpected("EIS disconnected (" + reason_name(reason) + "): " + explanation.value_or("no details"));
    }
    if (message.opcode == op::ev_seat) {
      EIS_READ(id, args.u64());
      seats_[id];
    } else if (message.opcode == op::ev_ping) {
      EIS_READ(id, args.u64());
      return send(id, op::pingpong_done, EiArgs().u64(0));
    }
    return {};
  }
  if (auto seat = seats_.find(message.object); seat != seats_.end()) {
    switch (message.opcode) {
      case op::ev_seat_destroyed:
        seats_.erase(seat);
        break;
      case op::ev_seat_capability: {
        EIS_READ(mask, args.u64());
        EIS_READ(interface, args.str());
        if (interface) seat->second[*interface] = mask;
        break;
      }
      case op::ev_seat_done: {
        // Everything but touch.
        std::uint64_t wanted = 0;
        for (const auto& [interface, mask] : seat->second) {
          if (interface != "ei_touchscreen") wanted |= mask;
        }
        return send(seat->first, op::seat_bind, EiArgs().u64(wanted));
      }
      case op::ev_seat_device: {
        EIS_READ(id, args.u64());
        Device device;
        device.id = id;
        devices_.push_back(std::move(device));
        break;
      }
      default:
        break;
    }
    return {};
  }
  for (Device& device : devices_) {
    if (device.id == message.object) return handle_device(device, message);
  }
  if (auto object = objects_.find(message.object); object != objects_.end()) {
    const auto [device_id, cap] = object->second;
    const auto device = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == device_id; });
    if (message.opcode == op::ev_object_destroyed) {
      if (device != devices_.end()) {
        device->interfaces.erase(cap);
        device->caps &= ~cap;
      }
      objects_.erase(object);
      return {};
    }
    if (device == devices_.end() || cap != kCapKeyboard) return {};
    if (message.opcode == op::ev_keymap) {
      EIS_READ(type, args.u32());
      EIS_READ(size, args.u32());
      device->keymap.reset();
      if (type == kKeymapXkb && !message.fds.empty()) device->keymap = EisKeymap::from_fd(message.fds.front().get(), size);
    } else if (message.opcode == op::ev_modifiers) {
      EIS_READ(serial, args.u32());
      EIS_READ(depressed, args.u32());
      EIS_READ(locked, args.u32());
      EIS_READ(latched, args.u32());
      EIS_READ(group, args.u32());
      last_serial_ = serial;
      device->keyboard = KeyboardState{depressed, latched, locked, group};
    }
    return {};
  }
  if (message.opcode == op::ev_callback_done) callbacks_done_.insert(message.object);
  return {};
}

std::expected<void, std::string> EisSession::handle_device(Device& device, EiMessage& message) {
  EiArgReader args(message.args);
  switch (message.opcode) {
    case op::ev_device_destroyed: {
      for (auto it = objects_.begin(); it != objects_.end();) {
        it = it->second.first == device.id ? objects_.erase(it) : std::next(it);
      }
      const std::uint64_t id = device.id;
      std::erase_if(devices_, [id](const Device& d) { return d.id == id; });
      return {};
    }
    case op::ev_region_mapping_id: {
      EIS_READ(mapping, args.str());
      device.next_mapping_id = std::move(mapping);
      return {};
    }
    case op::ev_region: {
      EIS_READ(x, args.u32());
      EIS_READ(y, args.u32());
      EIS_READ(width, args.u32());
      EIS_READ(height, args.u32());
      device.regions.push_back(Region{std::exchange(device.next_mapping_id, std::nullopt), x, y, width, height});
      return {};
    }
    case op::ev_interface: {
      EIS_READ(id, args.u64());
      EIS_READ(name, args.str());
      const std::uint32_t cap = name ? cap_of(*name) : 0;
      if (cap != 0) {
        device.interfaces[cap] = id;
        device.caps |= cap;
        objects_[id] = {device.id, cap};
      }
      return {};
    }
    case op::ev_resumed: {
      EIS_READ(serial, args.u32());
      last_serial_ = serial;
      device.resumed = true;
      auto started = send(device.id, op::start_emulating, EiArgs().u32(serial).u32(sequence_));
      if (++sequence_ == 0) sequence_ = 1;
      if (!started) return std::unexpected("EIS flush failed: " + started.error());
      device.emulating = true;
      return {};
    }
    case op::ev_paused: {
      EIS_READ(serial, args.u32());
      last_serial_ = serial;
      device.resumed = false;
      device.emulating = false;
      return {};
    }
    default:
      return {};
  }
}

EisSession::Device* EisSession::usable(std::uint32_t cap) {
  for (Device& device : devices_) {
    if (device.resumed && device.emulating && (device.caps & cap) != 0 && device.interfaces.contains(cap)) {
      return &device;
    }
  }
  return nullptr;
}

bool EisSession::setup_complete() {
  return (usable(kCapKeyboard) != nullptr || usable(kCapText) != nullptr) && usable(kCapPointerAbsolute) != nullptr &&
         usable(kCapButton) != nullptr;
}

bool EisSession::has_absolute_pointer() const {
  return std::any_of(devices_.begin(), devices_.end(), [](const Device& d) {
    return d.resumed && d.emulating && d.interfaces.contains(kCapPointerAbsolute);
  });
}

bool EisSession::has_text() const {
  return std::any_of(devices_.begin(), devices_.end(),
                     [](const Device& d) { return d.resumed && d.emulating && d.interfaces.contains(kCapText); });
}

std::expected<void, std::string> EisSession::frame(const Device& device) {
  auto sent = send(device.id, op::frame, EiArgs().u32(last_serial_).u64(now_us()));
  if (!sent) return std::unexpected("EIS input flush failed: " + sent.error());
  return {};
}

#define EIS_SEND(expr)                                                        \
  do {                                                                        \
    if (auto sent_ = (expr); !sent_)                                          \
      return std::unexpected("EIS input flush failed: " + sent_.error());    \
  } while (false)

#define EIS_DRAIN()                                                           \
  do {                                                                        \
    if (disconnected_) return kNoDevice;                                      \
    if (auto drained_ = drain(); !drained_) return std::unexpected(drained_.error()); \
  } while (false)

EisSession::Delivery EisSession::pointer_absolute(double x, double y, const std::optional<std::string>& mapping_id) {
  EIS_DRAIN();
  const Region* chosen = nullptr;
  const Device* on = nullptr;
  for (const Device& device : devices_) {
    if (!device.resumed || !device.emulating || !device.interfaces.contains(kCapPointerAbsolute)) continue;
    for (const Region& region : device.regions) {
      if (chosen == nullptr) {
        chosen = &region;
        on = &device;
      }
      if (mapping_id && region.mapping_id == mapping_id) {
        chosen = &region;
        on = &device;
        goto found;
      }
    }
  }
found:
  if (chosen == nullptr) return kNoDevice;
  const auto span = [](std::uint32_t size) { return size == 0 ? 0.0 : static_cast<double>(size) - 1.0; };
  const auto px = static_cast<float>(static_cast<double>(chosen->x) + span(chosen->width) * std::clamp(x, 0.0, 1.0));
  const auto py = static_cast<float>(static_cast<double>(chosen->y) + span(chosen->height) * std::clamp(y, 0.0, 1.0));
  EIS_SEND(send(on->interfaces.at(kCapPointerAbsolute), op::motion_absolute, EiArgs().f32(px).f32(py)));
  if (auto framed = frame(*on); !framed) return std::unexpected(framed.error());
  return kDelivered;
}

EisSession::Delivery EisSession::button(std::uint32_t code, bool pressed) {
  if (static_cast<std::int32_t>(code) < 0) return kNoDevice;
  EIS_DRAIN();
  Device* device = usable(kCapButton);
  if (device == nullptr) return kNoDevice;
  EIS_SEND(send(device->interfaces.at(kCapButton), op::button, EiArgs().u32(code).u32(pressed ? 1 : 0)));
  if (code == 275 || code == 276) {
    if (pressed) {
      held_side_buttons_.insert(code);
    } else {
      held_side_buttons_.erase(code);
    }
  }
  if (auto framed = frame(*device); !framed) return std::unexpected(framed.error());
  return kDelivered;
}

EisSession::Delivery EisSession::scroll(std::int32_t steps_x, std::int32_t steps_y) {
  if (steps_x == 0 && steps_y == 0) return kDelivered;
  EIS_DRAIN();
  Device* device = usable(kCapScroll);
  if (device == nullptr) return kNoDevice;
  EIS_SEND(send(device->interfaces.at(kCapScroll), op::scroll_discrete,
                EiArgs().i32(saturate(std::int64_t{steps_x} * 120)).i32(saturate(std::int64_t{steps_y} * 120))));
  if (auto framed = frame(*device); !framed) return std::unexpected(framed.error());
  return kDelivered;
}

std::expected<void, std::string> EisSession::keyboard_key(const Device& device, std::uint32_t code, bool pressed) {
  auto sent = send(device.interfaces.at(kCapKeyboard), op::key, EiArgs().u32(code).u32(pressed ? 1 : 0));
  if (!sent) return std::unexpected("EIS input flush failed: " + sent.error());
  return frame(device);
}

EisSession::Delivery EisSession::key(std::uint32_t code, bool pressed) {
  if (static_cast<std::int32_t>(code) < 0) return kNoDevice;
  EIS_DRAIN();
  Device* device = usable(kCapKeyboard);
  if (device == nullptr) return kNoDevice;
  if (auto sent = keyboard_key(*device, code, pressed); !sent) return std::unexpected(sent.error());
  if (pressed) {
    held_keys_.insert(code);
  } else {
    held_keys_.erase(code);
  }
  return kDelivered;
}

std::expected<void, std::string> EisSession::sync() {
  const std::uint64_t callback = new_id();
  if (auto sent = send(connection_, op::sync, EiArgs().u64(callback).u32(1)); !sent) {
    return std::unexpected("EIS sync failed: " + sent.error());
  }
  const Clock::time_point deadline = Clock::now() + options_.limits.sync;
  while (!callbacks_done_.contains(callback)) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("EIS did not confirm keyboard state within 1s"));
    if (auto drained = drain(std::min(left, milliseconds(50))); !drained) {
      return std::unexpected("EIS sync failed: " + drained.error());
    }
  }
  callbacks_done_.erase(callback);
  return {};
}

EisSession::Delivery EisSession::tap_plan(const Device& device, const KeyPlan& plan) {
  std::optional<std::string> error;
  const auto tap = [&](std::uint32_t code) {
    if (error) return;
    if (auto down = keyboard_key(device, code, true); !down) error = down.error();
    if (auto up = keyboard_key(device, code, false); !up && !error) error = up.error();
  };
  if (plan.group_key) {
    for (std::uint32_t i = 0; i < plan.group_taps; ++i) tap(*plan.group_key);
  }
  std::vector<std::uint32_t> pressed;
  if (!error) {
    std::vector<std::uint32_t> sequence = plan.modifiers;
    sequence.push_back(plan.key);
    for (const std::uint32_t code : sequence) {
      if (auto down = keyboard_key(device, code, true); !down) {
        error = down.error();
        break;
      }
      pressed.push_back(code);
    }
  }
  // Whatever went down comes up, also after a failed press.
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
    if (auto up = keyboard_key(device, *it, false); !up && !error) error = up.error();
  }
  if (plan.group_key) {
    std::optional<std::string> before = std::exchange(error, std::nullopt);
    for (std::uint32_t i = 0; i < plan.return_taps; ++i) tap(*plan.group_key);
    if (before) error = std::move(before);
  }
  if (error) return std::unexpected(std::move(*error));
  return kDelivered;
}

EisSession::Delivery EisSession::type_text(std::uint32_t keysym, bool pressed) {
  if (disconnected_ || (keysym & 0x80000000u) != 0) return kNoDevice;
  EIS_DRAIN();
  if (!pressed) {
    if (auto held = std::find(held_text_keys_.begin(), held_text_keys_.end(), keysym); held != held_text_keys_.end()) {
      held_text_keys_.erase(held);
      return kDelivered;  // it was tapped whole: nothing is down
    }
  }
  if (Device* text = usable(kCapText)) {
    EIS_SEND(send(text->interfaces.at(kCapText), op::keysym, EiArgs().u32(keysym).u32(pressed ? 1 : 0)));
    if (auto framed = frame(*text); !framed) return std::unexpected(framed.error());
    return kDelivered;
  }
  if (!pressed) return kDelivered;
  if (auto synced = sync(); !synced) return std::unexpected(synced.error());
  if (options_.layout) {
    if (const std::optional<std::uint32_t> layout = options_.layout()) {
      for (Device& device : devices_) {
        if (device.keymap) device.keyboard.group = *layout;
      }
    }
  }
  for (Device& device : devices_) {
    if (!device.resumed || !device.emulating || !device.keymap) continue;
    std::optional<KeyPlan> plan = find_key_plan(*device.keymap, device.keyboard, keysym);
    if (!plan) continue;
    const bool held = std::find(held_text_keys_.begin(), held_text_keys_.end(), keysym) != held_text_keys_.end();
    if (held_text_keys_.size() >= kMaxHeldTextKeys && !held) {
      return std::unexpected(std::string("Too many unreleased text keys."));
    }
    if (!device.interfaces.contains(kCapKeyboard)) return std::unexpected(std::string("EIS keyboard disappeared"));
    Delivery tapped = tap_plan(device, *plan);
    if (!tapped) return tapped;
    if (!held) held_text_keys_.push_back(keysym);
    return kDelivered;
  }
  return std::unexpected(
      std::string("Wayland did not provide an input method or keyboard layout for this character."));
}

EisSession::Delivery EisSession::release_buttons() {
  held_text_keys_.clear();
  if (disconnected_) return kNoDevice;
  (void)drain();
  if (disconnected_) return kNoDevice;
  bool sent_any = false;
  std::optional<std::string> error;
  const auto note = [&](std::expected<void, std::string> sent) {
    if (!sent && !error) error = "EIS input flush failed: " + sent.error();
  };
  if (Device* device = usable(kCapButton)) {
    std::vector<std::uint32_t> buttons{272, 274, 273};
    buttons.insert(buttons.end(), held_side_buttons_.begin(), held_side_buttons_.end());
    held_side_buttons_.clear();
    for (const std::uint32_t code : buttons) {
      note(send(device->interfaces.at(kCapButton), op::button, EiArgs().u32(code).u32(0)));
    }
    note(frame(*device));
    sent_any = true;
  }
  if (Device* device = usable(kCapKeyboard)) {
    std::vector<std::uint32_t> keys{42, 54, 29, 97, 56, 100, 125, 126};
    // Every other key pressed through this session comes up too.
    for (const std::uint32_t code : held_keys_) {
      if (std::find(keys.begin(), keys.end(), code) == keys.end()) keys.push_back(code);
    }
    held_keys_.clear();
    for (const std::uint32_t code : keys) {
      note(send(device->interfaces.at(kCapKeyboard), op::key, EiArgs().u32(code).u32(0)));
    }
    note(frame(*device));
    sent_any = true;
  }
  if (error) return std::unexpected(std::move(*error));
  return sent_any ? kDelivered : kNoDevice;
}

namespace {

class SessionConnector final : public pw::EisConnector {
 public:
  explicit SessionConnector(EisOptions options) : options_(std::move(options)) {}
  std::expected<std::unique_ptr<pw::EisInput>, pw::EisStartError> start(UniqueFd socket,
                                                                        milliseconds limit) override {
    auto session = EisSession::start(std::move(socket), limit, options_);
    if (!session) return std::unexpected(std::move(session.error()));
    return std::unique_ptr<pw::EisInput>(std::move(*session));
  }

 private:
  EisOptions options_;
};

}  // namespace

std::shared_ptr<pw::EisConnector> make_eis_connector(EisOptions options) {
  return std::make_shared<SessionConnector>(std::move(options));
}

}  // namespace kavlud::eis
