#pragma once
// For the tests of the LAN listener, which binds every address: moves the
// calling thread (and the threads it starts from then on) into a network
// namespace of its own, where only the loopback interface exists, and brings
// that interface up. The test's sockets then reach no network but its own.

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavlud::lane_test {

// Empty on success, else why the namespace could not be had (no right to
// create one, say): the caller skips its test then.
inline std::string enter_own_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    const int first = errno;
    // Without the right in this user namespace: one of its own gives it,
    // which works only while the process has a single thread.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("no network namespace of its own: ") + std::strerror(first);
    }
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("no socket for the loopback interface: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    failure = std::string("cannot read the loopback interface: ") + std::strerror(errno);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0)
      failure = std::string("cannot bring the loopback interface up: ") + std::strerror(errno);
  }
  ::close(fd);
  return failure;
}

}  // namespace kavlud::lane_test

// Runs the rest of the test in a network namespace of its own, or skips it.
#define KAVLUD_IN_OWN_NETWORK()                                                  \
  do {                                                                           \
    const std::string kavlud_own_network = ::kavlud::lane_test::enter_own_network(); \
    if (!kavlud_own_network.empty()) GTEST_SKIP() << kavlud_own_network;         \
  } while (false)
