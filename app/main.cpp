// kavlud-agent: the desktop agent's one executable.

#include <csignal>
#include <string>
#include <vector>

#include "app/entry.hpp"

int main(int argc, char** argv) {
  // A write to a closed pipe or socket fails with an error its caller
  // handles, instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  return kavlud::app::process_main(args);
}
