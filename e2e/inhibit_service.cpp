// kavlud-e2e-inhibit-service: the desktop's inhibitor services in the
// whole-program tests, for the agent whose session and system buses are
// named by DBUS_SESSION_BUS_ADDRESS and DBUS_SYSTEM_BUS_ADDRESS: the screen
// saver on the first, login1 on the second (the area's own test stand-ins).
// It prints "ready" once both names are owned, then keeps <state file> at
// what they hold:
//   {"screen_saver_inhibits":n,"screen_saver_uninhibits":n,"login1_inhibits":n,"login1_locks_held":n}
//
//   kavlud-e2e-inhibit-service <state file>

#include "power/tests/fake_inhibit_services.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

using kavlud::power::testing::FakeInhibitService;

namespace {

int count_of(FakeInhibitService& service, const std::string& method) {
  int count = 0;
  for (const auto& call : service.calls())
    if (call.method == method) ++count;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const char* session_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* system_bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (argc != 2 || session_bus == nullptr || system_bus == nullptr) {
    std::cerr << "usage: DBUS_SESSION_BUS_ADDRESS=... DBUS_SYSTEM_BUS_ADDRESS=... kavlud-e2e-inhibit-service <state file>\n";
    return 2;
  }
  const std::string state = argv[1];
  FakeInhibitService screen_saver(FakeInhibitService::Kind::screen_saver, session_bus);
  FakeInhibitService login1(FakeInhibitService::Kind::login1, system_bus);
  std::cout << "ready" << std::endl;
  for (;;) {
    const nlohmann::json now = {{"screen_saver_inhibits", count_of(screen_saver, "Inhibit")},
                                {"screen_saver_uninhibits", count_of(screen_saver, "UnInhibit")},
                                {"login1_inhibits", count_of(login1, "Inhibit")},
                                {"login1_locks_held", login1.locks_held()}};
    {
      std::ofstream out(state + ".new", std::ios::trunc);
      out << now.dump() << '\n';
    }
    std::rename((state + ".new").c_str(), state.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
