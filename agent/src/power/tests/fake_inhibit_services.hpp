#pragma once
// Small fakes of org.freedesktop.ScreenSaver and org.freedesktop.login1 on
// private buses, recording every call. login1 hands out the write end of a pipe
// as its lock, so a test sees when the lock is given back.

#include "common/tests/dbus_daemon.hpp"

#include <gio/gio.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavlud::power::testing {

using PrivateBus = kavlud::testing::DBusDaemon;

struct BusCall {
  std::string method;
  std::vector<std::string> args;  // each argument printed by GVariant
};

// Owns `name` on the bus at `address` and answers the methods of the
// screen saver ("Inhibit", "UnInhibit") or of login1's manager ("Inhibit").
class FakeInhibitService {
 public:
  enum class Kind { screen_saver, login1 };
  FakeInhibitService(Kind kind, const std::string& address, bool refuse = false);
  FakeInhibitService(const FakeInhibitService&) = delete;
  FakeInhibitService& operator=(const FakeInhibitService&) = delete;
  ~FakeInhibitService();

  [[nodiscard]] std::vector<BusCall> calls();
  // For login1: how many handed-out locks are still held by the client.
  [[nodiscard]] int locks_held();

  // Called on the service's thread.
  void handle(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);

 private:
  void run();

  Kind kind_;
  std::string address_;
  bool refuse_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  bool ready_ = false;
  std::vector<BusCall> calls_;
  std::vector<int> lock_read_ends_;
  std::uint32_t next_cookie_ = 41;
};

}  // namespace kavlud::power::testing
