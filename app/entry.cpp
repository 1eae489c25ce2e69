#include "app/entry.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <unistd.h>

#include "app/context.hpp"
#include "app/embedded_assets.hpp"
#include "app/images.hpp"
#include "app/platform_hooks.hpp"
#include "app/run_agent.hpp"
#include "common/log.hpp"

namespace kavlud::app {
namespace {

// One whole line in one write.
void write_line(int fd, const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

struct ContextSlot {
  std::optional<GeneratedContext> context;
  bool failed = false;
};

void* build_context_thread(void* data) {
  auto* slot = static_cast<ContextSlot*>(data);
  try {
    slot->context = build_generated_context(embedded_assets());
  } catch (...) {
    slot->failed = true;
  }
  return nullptr;
}

}  // namespace

void set_web_view_rendering_default(Environment& env) {
  if (env.get("WEBKIT_DISABLE_DMABUF_RENDERER") || env.get("WEBKIT_DMABUF_RENDERER_FORCE_SHM")) return;
  env.set("WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1");
}

int app_run(const std::vector<std::string>& args) {
  ContextSlot slot;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, build_context_thread, &slot);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    log_line("agent", std::string("unable to create thread with 8MiB stack: ") + std::strerror(started));
    std::_Exit(101);
  }
  pthread_setname_np(thread, "kavlud-gen-ctx");
  pthread_join(thread, nullptr);
  if (slot.failed || !slot.context) {
    log_line("agent", "the generated start-up context failed during its creation");
    std::_Exit(101);
  }
  return run_agent(linux_platform_profile(&context_tray_image), std::move(*slot.context), args);
}

int process_main(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg != kMaintenanceOption) continue;
    auto result = platform_hooks().cleanup_old_linux_service();
    if (result) {
      write_line(STDOUT_FILENO, "kavlud-agent: obsolete Linux background service " + *result);
      return 0;
    }
    write_line(STDERR_FILENO, "kavlud-agent: Linux background service cleanup failed: " + result.error());
    return 1;
  }
  set_web_view_rendering_default(process_environment());
  return app_run(args);
}

}  // namespace kavlud::app
