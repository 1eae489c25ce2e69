#pragma once
// Percent-encoding of a value for a page address's query: the one encoder
// the pages' addresses are built with.

#include <string>
#include <string_view>

namespace kavlud {

// Every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%XX" (upper-case
// hex digits), so text is encoded as its UTF-8 bytes.
[[nodiscard]] std::string percent_encode_query_value(std::string_view text);

}  // namespace kavlud
