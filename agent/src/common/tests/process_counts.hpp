#pragma once
// What this process holds, for tests that check a session left nothing
// running: its open sockets and its threads by name.

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace kavlud::testing {

// The inodes of this process's IPv4 TCP sockets whose local port is `port`.
inline std::set<unsigned long> tcp_socket_inodes_on_port(std::uint16_t port) {
  std::set<unsigned long> inodes;
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
  }
  return inodes;
}

// The inodes of this process's local (Unix domain) sockets.
inline std::set<unsigned long> local_socket_inodes() {
  std::set<unsigned long> inodes;
  std::ifstream table("/proc/self/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state;
    unsigned long inode = 0;
    if (fields >> slot >> references >> protocol >> flags >> type >> state >> inode) inodes.insert(inode);
  }
  return inodes;
}

// Descriptors of this process that are sockets and pass `counted(inode)`.
template <class Counted>
std::size_t count_open_sockets(Counted&& counted) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      struct stat info {};
      const std::string path = std::string("/proc/self/fd/") + entry->d_name;
      if (::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && counted(info.st_ino)) ++count;
    }
    ::closedir(dir);
  }
  return count;
}

// Sockets open in this process, leaving out the IPv4 TCP sockets on local
// port `except_port` (0: none left out), e.g. those an in-process test server
// still holds for peers that are gone.
inline std::size_t open_sockets(std::uint16_t except_port = 0) {
  const std::set<unsigned long> skipped =
      except_port != 0 ? tcp_socket_inodes_on_port(except_port) : std::set<unsigned long>{};
  return count_open_sockets([&](unsigned long inode) { return !skipped.contains(inode); });
}

// Local (Unix domain) sockets open in this process, such as the socket pairs
// libraries keep for their wake-ups.
inline std::size_t open_local_sockets() {
  const std::set<unsigned long> local = local_socket_inodes();
  return count_open_sockets([&](unsigned long inode) { return local.contains(inode); });
}

// Calls `visit(name)` for every thread of this process (names as the kernel
// keeps them: at most 15 characters, without the line end).
template <class Visit>
void for_each_thread_name(Visit&& visit) {
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::string name;
      if (FILE* comm = std::fopen((std::string("/proc/self/task/") + entry->d_name + "/comm").c_str(), "r")) {
        char buffer[32] = {};
        if (std::fgets(buffer, sizeof buffer, comm) != nullptr) name = buffer;
        std::fclose(comm);
      }
      if (!name.empty() && name.back() == '\n') name.pop_back();
      visit(name);
    }
    ::closedir(dir);
  }
}

// Threads of this process, leaving out those whose name starts with one of
// `pools` (pools that stay for the next jobs once started).
inline std::size_t threads_except(std::initializer_list<std::string_view> pools) {
  std::size_t count = 0;
  for_each_thread_name([&](const std::string& name) {
    for (std::string_view pool : pools) {
      if (name.starts_with(pool)) return;
    }
    ++count;
  });
  return count;
}

// Threads of this process whose name starts with `prefix`.
inline std::size_t threads_named(std::string_view prefix) {
  std::size_t count = 0;
  for_each_thread_name([&](const std::string& name) {
    if (name.starts_with(prefix)) ++count;
  });
  return count;
}

}  // namespace kavlud::testing
