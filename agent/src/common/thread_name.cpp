#include "common/thread_name.hpp"

#include <pthread.h>

namespace kavlud {

namespace {
constexpr std::string_view kPrefix = "kavlud-";
constexpr std::size_t kMaxThreadName = 15;  // the kernel's limit without the terminator
}  // namespace

std::string thread_name_for(std::string_view name) {
  std::string full;
  if (!name.starts_with(kPrefix)) full.append(kPrefix);
  full.append(name);
  if (full.size() > kMaxThreadName) full.resize(kMaxThreadName);
  return full;
}

void name_this_thread(std::string_view name) {
  const std::string full = thread_name_for(name);
  (void)pthread_setname_np(pthread_self(), full.c_str());
}

}  // namespace kavlud
