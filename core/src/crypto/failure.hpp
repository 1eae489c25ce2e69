#pragma once
// The error the crypto sources pass up in a std::expected. Private to the
// core library.

#include <expected>
#include <string>
#include <string_view>

namespace kavlud::core::detail {

inline std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace kavlud::core::detail
