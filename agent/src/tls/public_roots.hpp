#pragma once
// The root certificates embedded at build time (generated public_roots.cpp).
// Private to kavlud_tls; everything else goes through trust.hpp.

#include <span>
#include <string_view>

namespace kavlud::tls::detail {

// One PEM text per certificate of the bundle the build was made from.
[[nodiscard]] std::span<const std::string_view> public_root_pems();

}  // namespace kavlud::tls::detail
