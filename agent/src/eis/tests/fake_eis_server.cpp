#include "eis/tests/fake_eis_server.hpp"

#include "common/tests/test_time.hpp"

#include <fmt/format.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace kavlud::eis::testing {

namespace {

std::uint64_t mask_of(const std::string& interface) {
  // Any stable bit per interface will do; the client must use these.
  static const std::vector<std::string> order{"ei_pointer", "ei_pointer_absolute", "ei_keyboard", "ei_touchscreen",
                                              "ei_scroll",  "ei_button",           "ei_text"};
  const auto it = std::find(order.begin(), order.end(), interface);
  return std::uint64_t{1} << (8 + (it - order.begin()));
}

}  // namespace

FakeEisServer::FakeEisServer(std::vector<FakeDevice> devices) : devices_(std::move(devices)) {
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  client_ = UniqueFd(pair[0]);
  socket_.emplace(*EiSocket::adopt(UniqueFd(pair[1])));
  thread_ = std::thread([this] { run(); });
}

FakeEisServer::~FakeEisServer() {
  stop_ = true;
  thread_.join();
}

void FakeEisServer::note(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> FakeEisServer::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

void FakeEisServer::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

bool FakeEisServer::wait_for(const std::string& line, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + kavlud::testing::scaled(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (std::find(lines_.begin(), lines_.end(), line) != lines_.end()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

void FakeEisServer::post(std::function<void()> command) {
  std::lock_guard lock(mutex_);
  commands_.push_back(std::move(command));
}

void FakeEisServer::disconnect(std::uint32_t reason, std::optional<std::string> explanation) {
  post([this, reason, explanation] {
    send(connection_, 0, EiArgs().u32(serial_).u32(reason).str(explanation));
    socket_.reset();
    closed_ = true;
    note("closed");
  });
}

void FakeEisServer::vanish() {
  post([this] {
    socket_.reset();
    closed_ = true;
    note("closed");
  });
}

void FakeEisServer::ping() {
  post([this] {
    const std::uint64_t id = next_id_++;
    objects_.emplace_back(id, "ei_pingpong");
    send(connection_, 3, EiArgs().u64(id).u32(1));
    note("ping sent");
  });
}

void FakeEisServer::modifiers(std::uint32_t depressed, std::uint32_t locked, std::uint32_t latched,
                              std::uint32_t group) {
  post([=, this] {
    send(first_keyboard_, 3, EiArgs().u32(++serial_).u32(depressed).u32(locked).u32(latched).u32(group));
    note("modifiers sent");
  });
}

void FakeEisServer::send(std::uint64_t object, std::uint32_t opcode, const EiArgs& args, int fd) {
  if (!socket_) return;
  (void)socket_->send(encode_ei_message(object, opcode, args), fd);
}

void FakeEisServer::run() {
  send(0, 0, EiArgs().u32(1));  // handshake_version
  while (!stop_) {
    std::deque<std::function<void()>> commands;
    {
      std::lock_guard lock(mutex_);
      commands.swap(commands_);
    }
    for (auto& command : commands) command();
    if (closed_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    auto messages = socket_->receive(std::chrono::milliseconds(5));
    if (!messages) {
      note("client gone");
      socket_.reset();
      closed_ = true;
      continue;
    }
    for (EiMessage& message : *messages) on_request(message);
  }
}

void FakeEisServer::on_request(EiMessage& message) {
  EiArgReader args(message.args);
  if (message.object == 0) {
    switch (message.opcode) {
      case 0: note(fmt::format("handshake_version {}", *args.u32())); break;
      case 2: note(fmt::format("context_type {}", *args.u32())); break;
      case 3: note(fmt::format("name {}", args.str()->value_or("<null>"))); break;
      case 4: {
        const auto name = args.str()->value_or("");
        note(fmt::format("interface_version {} {}", name, *args.u32()));
        break;
      }
      case 1: {
        note("finish");
        connection_ = next_id_++;
        send(0, 2, EiArgs().u32(serial_).u64(connection_).u32(1));
        seat_ = next_id_++;
        send(connection_, 1, EiArgs().u64(seat_).u32(1));
        send(seat_, 1, EiArgs().str("seat0"));
        std::vector<std::string> offered{"ei_touchscreen"};
        for (const FakeDevice& device : devices_) {
          for (const std::string& interface : device.interfaces) {
            if (std::find(offered.begin(), offered.end(), interface) == offered.end()) offered.push_back(interface);
          }
        }
        for (const std::string& interface : offered) send(seat_, 2, EiArgs().u64(mask_of(interface)).str(interface));
        send(seat_, 3, EiArgs());
        break;
      }
      default: note(fmt::format("handshake request {}", message.opcode));
    }
    return;
  }
  if (message.object == connection_) {
    if (message.opcode == 0) {
      const std::uint64_t callback = *args.u64();
      note("sync");
      send(callback, 0, EiArgs().u64(0));
    } else {
      note(fmt::format("connection request {}", message.opcode));
    }
    return;
  }
  if (message.object == seat_) {
    if (message.opcode == 1) {
      const std::uint64_t mask = *args.u64();
      note(fmt::format("bind{}", mask & mask_of("ei_touchscreen") ? " with touch" : ""));
      announce_devices();
    }
    return;
  }
  const auto object = std::find_if(objects_.begin(), objects_.end(), [&](const auto& o) { return o.first == message.object; });
  const std::string kind = object == objects_.end() ? "unknown" : object->second;
  if (kind == "ei_device") {
    if (message.opcode == 1) {
      note("start_emulating");
    } else if (message.opcode == 3) {
      note("frame");
    } else {
      note(fmt::format("device request {}", message.opcode));
    }
  } else if (kind == "ei_pointer_absolute" && message.opcode == 1) {
    const float x = *args.f32();
    const float y = *args.f32();
    note(fmt::format("motion_absolute {} {}", x, y));
  } else if (kind == "ei_button" && message.opcode == 1) {
    const std::uint32_t code = *args.u32();
    note(fmt::format("button {} {}", code, *args.u32()));
  } else if (kind == "ei_scroll" && message.opcode == 2) {
    const std::int32_t x = *args.i32();
    note(fmt::format("scroll_discrete {} {}", x, *args.i32()));
  } else if (kind == "ei_keyboard" && message.opcode == 1) {
    const std::uint32_t code = *args.u32();
    note(fmt::format("key {} {}", code, *args.u32()));
  } else if (kind == "ei_text" && message.opcode == 1) {
    const std::uint32_t sym = *args.u32();
    note(fmt::format("keysym {:#x} {}", sym, *args.u32()));
  } else if (kind == "ei_pingpong") {
    note("pong");
  } else {
    note(fmt::format("{} request {}", kind, message.opcode));
  }
}

void FakeEisServer::announce_devices() {
  for (const FakeDevice& spec : devices_) {
    const std::uint64_t device = next_id_++;
    objects_.emplace_back(device, "ei_device");
    send(seat_, 4, EiArgs().u64(device).u32(2));
    send(device, 1, EiArgs().str("fake device"));
    send(device, 2, EiArgs().u32(1));
    for (const FakeRegion& region : spec.regions) {
      if (region.mapping_id) send(device, 12, EiArgs().str(*region.mapping_id));
      send(device, 4, EiArgs().u32(region.x).u32(region.y).u32(region.width).u32(region.height).f32(1.0f));
    }
    for (const std::string& interface : spec.interfaces) {
      const std::uint64_t id = next_id_++;
      objects_.emplace_back(id, interface);
      send(device, 5, EiArgs().u64(id).str(interface).u32(1));
      if (interface == "ei_keyboard") {
        if (first_keyboard_ == 0) first_keyboard_ = id;
        if (spec.keymap) {
          const int fd = ::memfd_create("fake-keymap", MFD_CLOEXEC);
          const std::string& text = *spec.keymap;
          (void)!::write(fd, text.c_str(), text.size() + 1);
          const auto size = spec.keymap_size.value_or(static_cast<std::uint32_t>(text.size() + 1));
          send(id, 1, EiArgs().u32(1).u32(size), fd);
          ::close(fd);
        }
        send(id, 3, EiArgs().u32(++serial_).u32(spec.depressed).u32(spec.locked).u32(spec.latched).u32(spec.group));
      }
    }
    send(device, 6, EiArgs());
    send(device, 7, EiArgs().u32(++serial_));
  }
}

}  // namespace kavlud::eis::testing
