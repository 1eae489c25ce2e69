#pragma once
// What a running agent holds, to tell what an ended session left behind:
// the names of its threads and what each of its descriptors is open on,
// read from /proc. Comparing two of them names the left-overs, where counts
// alone only say that there are some.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace kavlud::e2e {

struct Footprint {
  std::multiset<std::string> threads;      // /proc/<pid>/task/*/comm
  std::multiset<std::string> descriptors;  // see descriptor_kind
  [[nodiscard]] bool valid() const { return !threads.empty(); }
};

namespace footprint_detail {

inline std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    ::closedir(d);
  }
  return names;
}

// The socket inodes of `pid`'s network namespace, by table: the inode is
// column `column` (from 0) of each line after the heading.
inline void read_socket_table(const std::string& file, std::size_t column, const std::string& kind,
                              std::map<std::string, std::string>& out) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string field;
    for (std::size_t i = 0; i <= column && fields >> field; ++i) {
      if (i == column) out.emplace(field, kind);
    }
  }
}

// The program at the other end of each local socket, by the socket's
// inode, as `ss` tells it (empty where ss is missing).
inline std::map<std::string, std::string> unix_socket_peers() {
  std::map<std::string, std::string> peer_inode, owner;
  if (FILE* pipe = ::popen("ss -xpn 2>/dev/null", "r")) {
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
      // Netid State Recv-Q Send-Q Local Inode Peer Inode users:(("name",...
      std::istringstream fields(buffer);
      std::string netid, state, recv, send, local, inode, peer, other, users;
      if (!(fields >> netid >> state >> recv >> send >> local >> inode >> peer >> other)) continue;
      peer_inode[inode] = other;
      fields >> users;
      const auto open = users.find("((\"");
      if (open != std::string::npos) {
        const auto close = users.find('"', open + 3);
        owner[inode] = users.substr(open + 3, close - open - 3);
      }
    }
    ::pclose(pipe);
  }
  std::map<std::string, std::string> peers;
  for (const auto& [inode, other] : peer_inode)
    if (const auto found = owner.find(other); found != owner.end()) peers[inode] = found->second;
  return peers;
}

}  // namespace footprint_detail

// The process in process group `group` whose program file is named
// `program` (the agent, not its start script or its bus daemon); -1 when
// none is.
inline pid_t process_in_group(pid_t group, const std::filesystem::path& program) {
  for (const std::string& name : footprint_detail::entries("/proc")) {
    const pid_t pid = std::atoi(name.c_str());
    if (pid <= 0 || ::getpgid(pid) != group) continue;
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/" + name + "/exe", error);
    if (!error && exe.filename() == program.filename()) return pid;
  }
  return -1;
}

// The threads and descriptors of `pid` (empty when it is gone). Descriptors
// read as what they are open on: "socket:tcp", "socket:unix to Xvfb" (the
// program at the other end, where ss tells it) and the like, "pipe",
// "anon_inode:[eventfd]", "/memfd:<name> (deleted)", a path.
inline Footprint footprint_of(pid_t pid) {
  Footprint found;
  if (pid <= 0) return found;
  const std::string base = "/proc/" + std::to_string(pid);
  std::map<std::string, std::string> sockets;
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"})
    footprint_detail::read_socket_table(base + "/net/" + table, 9, std::string("socket:") + table, sockets);
  footprint_detail::read_socket_table(base + "/net/unix", 6, "socket:unix", sockets);
  footprint_detail::read_socket_table(base + "/net/netlink", 9, "socket:netlink", sockets);
  for (const std::string& task : footprint_detail::entries(base + "/task")) {
    std::ifstream comm(base + "/task/" + task + "/comm");
    std::string name;
    if (std::getline(comm, name)) found.threads.insert(name);
  }
  const auto peers = footprint_detail::unix_socket_peers();
  for (const std::string& fd : footprint_detail::entries(base + "/fd")) {
    std::error_code error;
    std::string target = std::filesystem::read_symlink(base + "/fd/" + fd, error).string();
    if (error) continue;
    if (target.starts_with("socket:[")) {
      const std::string inode = target.substr(8, target.size() - 9);
      const auto known = sockets.find(inode);
      target = known != sockets.end() ? known->second : "socket:other";
      if (const auto peer = peers.find(inode); peer != peers.end()) target += " to " + peer->second;
    } else if (target.starts_with("pipe:[")) {
      target = "pipe";
    }
    found.descriptors.insert(target);
  }
  return found;
}

// What `after` holds beyond `before`: one kind a line with how many more,
// empty when nothing. What `after` holds fewer of (a pool that shrank since)
// is no left-over and is not listed.
inline std::string footprint_left_over(const Footprint& before, const Footprint& after) {
  std::ostringstream out;
  const auto compare = [&out](const char* what, const std::multiset<std::string>& was,
                              const std::multiset<std::string>& is) {
    for (auto kind = is.begin(); kind != is.end(); kind = is.upper_bound(*kind)) {
      const auto more = static_cast<long>(is.count(*kind)) - static_cast<long>(was.count(*kind));
      if (more > 0) out << "  " << what << " +" << more << ' ' << *kind << '\n';
    }
  };
  compare("thread", before.threads, after.threads);
  compare("descriptor", before.descriptors, after.descriptors);
  return out.str();
}

// `f` without any thread or descriptor of the kinds in `kinds`; a kind
// ending in '*' stands for every kind that starts with what precedes it.
inline Footprint footprint_without(Footprint f, const std::set<std::string>& kinds) {
  const auto listed = [&kinds](const std::string& kind) {
    for (const std::string& k : kinds) {
      if (k == kind || (k.ends_with('*') && kind.starts_with(std::string_view(k).substr(0, k.size() - 1))))
        return true;
    }
    return false;
  };
  std::erase_if(f.threads, listed);
  std::erase_if(f.descriptors, listed);
  return f;
}

// Writes what `pid` holds, in full, to `file`: its descriptors, its
// threads and its local sockets with the programs at their other ends.
inline void save_footprint_details(pid_t pid, const std::filesystem::path& file) {
  const std::string p = std::to_string(pid);
  const std::string command = "{ ls -l /proc/" + p + "/fd; cat /proc/" + p + "/task/*/comm; ss -xpn; } > '" +
                              file.string() + "' 2>&1";
  (void)std::system(command.c_str());
}

}  // namespace kavlud::e2e
