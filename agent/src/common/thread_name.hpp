#pragma once
// Names of the threads the agent starts, as tools like top and gdb show them.

#include <string>
#include <string_view>

namespace kavlud {

// The name a thread gets for `name`: prefixed with "kavlud-" unless it already
// starts with it, and cut to the 15 bytes the kernel keeps.
[[nodiscard]] std::string thread_name_for(std::string_view name);

// Names the calling thread thread_name_for(name). Failure is ignored: a
// thread without a name still works.
void name_this_thread(std::string_view name);

}  // namespace kavlud
