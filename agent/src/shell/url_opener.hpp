#pragma once
// Opening a web address with the desktop's default handler, for the
// open_external_url command. Only http and https addresses are opened; the
// address goes to the opener program as one argument, never through a shell.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::shell {

// Fails with "Only http and https addresses can be opened." unless `url` is an
// absolute http or https URL with a host and no white space or control
// characters.
[[nodiscard]] std::expected<void, std::string> check_external_url(std::string_view url);

// Starts `program` with `args` (program name not included) without a shell,
// searching PATH; fails with a text when it cannot be started. The child is
// reaped in the background.
using ProgramStarter = std::function<std::expected<void, std::string>(const std::string& program,
                                                                      const std::vector<std::string>& args)>;
[[nodiscard]] ProgramStarter default_program_starter();

// The opener programs, tried in turn: xdg-open first.
[[nodiscard]] const std::vector<std::vector<std::string>>& url_opener_programs();

// check_external_url, then the first opener program that starts. Fails with
// "no launcher worked, at least one error" when none could be started.
[[nodiscard]] std::expected<void, std::string> open_external_url(std::string_view url,
                                                                 const ProgramStarter& start = default_program_starter());

}  // namespace kavlud::shell
