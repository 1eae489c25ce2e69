#pragma once
// What every command body is written against: the dispatch context the
// bodies reach besides their arguments, their result and the shapes of sync
// and async bodies, and the answers of a body that is not built. The command
// files include this rather than the dispatcher's header (dispatch.hpp).

#include "app/agent_hooks.hpp"
#include "app/command_args.hpp"
#include "common/app_events.hpp"
#include "shell/shell.hpp"
#include "shell/url_opener.hpp"
#include "shell/window_ops.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kavlud::app_state {
struct AppState;
}
namespace kavlud::sessions {
struct SessionEnvironment;
}
namespace kavlud::acceptance {
struct AcceptanceEnvironment;
}
namespace kavlud::supervision {
struct SupervisionEnvironment;
}
namespace kavlud::remote_view {
class ViewerPresentation;
}
namespace kavlud::input {
class InputInjector;
}
namespace kavlud::parallel_transport {
struct ParallelContext;
}

namespace kavlud::app {

struct PlatformServices;
struct RemoteViewParts;

using CommandResult = std::expected<nlohmann::json, std::string>;

struct DispatchContext;

// What command bodies reach besides their arguments. Copyable; the pointers
// outlive every task (the program keeps them until it ends).
struct DispatchContext {
  boost::asio::any_io_executor executor;  // the runtime's
  shell::WindowOps* windows = nullptr;    // GTK thread only
  AppEvents* events = nullptr;
  std::shared_ptr<app_state::AppState> state;
  std::shared_ptr<AgentHooks> agent = std::make_shared<AgentHooks>();
  // What the session commands reach; null where sessions are not set up.
  std::shared_ptr<sessions::SessionEnvironment> sessions;
  // What accepting and declining incoming sessions reach; null likewise.
  std::shared_ptr<acceptance::AcceptanceEnvironment> acceptance;
  // What ending sessions and reporting on them reach; null likewise.
  std::shared_ptr<supervision::SupervisionEnvironment> supervision;
  // The parallel transport of the sessions; null likewise.
  std::shared_ptr<const parallel_transport::ParallelContext> parallel;
  shell::ProgramStarter start_program = shell::default_program_starter();
  // The label of the window whose page made the call ("main", ...).
  std::string window;
  // The desktop services of platform_commands.hpp; null: those commands
  // answer as not built.
  PlatformServices* platform = nullptr;
  // The viewer's remote view (remote_view_wiring.hpp); null: its commands
  // answer as unavailable.
  std::shared_ptr<RemoteViewParts> remote_view;
  // ---- The in-session commands (viewer_commands.cpp) ----
  // The presentation that admits the viewer's input; null: the remote
  // view's, and without one no input is sent.
  std::shared_ptr<const remote_view::ViewerPresentation> viewer_presentation;
  // The host's injector for inject_input; null: the process-wide one.
  input::InputInjector* input_injector = nullptr;
};

// A command body: sync ones run on the GTK thread inside the dispatch, async
// ones as a task on the runtime.
using SyncBody = CommandResult (*)(const DispatchContext&, const DecodedArgs&);
using AsyncBody = boost::asio::awaitable<CommandResult> (*)(DispatchContext, DecodedArgs);
struct CommandBody {
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;
};

// The text of a command whose body is not built yet.
[[nodiscard]] std::string missing_body(std::string_view command);
// The answer of such a command: a process without the services the body
// needs (a test's dispatcher, say) answers as for a body that is not built.
[[nodiscard]] CommandResult unavailable(std::string_view command);
// JSON null for a body that is done without an answer, else its error.
[[nodiscard]] CommandResult null_or_error(const std::expected<void, std::string>& done);

}  // namespace kavlud::app
