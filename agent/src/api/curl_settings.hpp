#pragma once
// The libcurl settings every HTTPS request of the agent shares, whichever
// client makes it: IPv4 from any local address, no signals, and trust in the
// built-in roots (and test anchors) alone, with the peer's certificate and
// name checked.

#include <curl/curl.h>

namespace kavlud::api {

// Applies those settings to `curl`; the roots are copied into the handle.
void apply_trusted_transfer_settings(CURL* curl);

}  // namespace kavlud::api
