#pragma once
// The desktop's open-file dialog for one file.

#include <optional>
#include <string>

namespace kavlud::shell {

// Shows a modal open-file dialog titled `title` and answers the chosen path,
// or none when the user cancelled. Main thread only; blocks it in a nested
// loop while the dialog is open.
[[nodiscard]] std::optional<std::string> choose_file_to_open(const std::string& title);

// The same from any other thread: posts the dialog to the main thread and
// waits for it. Never call it on the main thread.
[[nodiscard]] std::optional<std::string> choose_file_to_open_from_worker(const std::string& title);

}  // namespace kavlud::shell
