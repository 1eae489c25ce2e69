#pragma once
// dispatch_command: the program's one invoke handler. It finds the command by
// its exact name, decodes its arguments by the command table and runs its
// body — sync bodies at once on the GTK thread, async bodies as a task on the
// runtime (argument errors then also arrive from the task) — and answers
// through the call's responder. Every command of the table has a body; one
// without (a table entry added before its body) answers an error that names
// the missing body, and so do bodies whose services a process lacks.

#include "app/command_args.hpp"
#include "app/command_context.hpp"
#include "shell/shell.hpp"

#include <functional>
#include <string_view>

namespace kavlud::app {

// Whether the dispatcher holds a body for `command`.
[[nodiscard]] bool has_command_body(std::string_view command);

// True when `call.name` is a registered command (it is then answered, now or
// later); false leaves the call untouched. GTK thread.
bool dispatch_command(const DispatchContext& context, shell::CommandCall& call);

// The same for callers without a shell (tests): `respond` gets the result,
// on the GTK thread for sync bodies or on the runtime for async ones.
bool dispatch_command(const DispatchContext& context, std::string_view name, const json::Value& args,
                      bool bytes_payload, std::function<void(CommandResult)> respond);

}  // namespace kavlud::app
