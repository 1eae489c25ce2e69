#pragma once
// The one seam through which tests trust a certificate authority of their
// own (the local test service's). Production code never calls it.
//
// Whole-program tests use the build switch -DKAVLUD_TEST_TRUST=ON instead:
// only in such a build, the PEM file named by the environment variable
// KAVLUD_TEST_TRUST_ANCHORS is added once, the first time trust anchors are
// used. Without the switch the variable is ignored.

#include <expected>
#include <string>
#include <string_view>

namespace kavlud::tls {

// Adds every certificate in `pem` to the trust anchors that clients built
// afterwards use. Fails, adding nothing, when `pem` holds no certificate or
// one that does not parse. Thread-safe.
[[nodiscard]] std::expected<void, std::string> add_test_trust_anchor(std::string_view pem);

// Removes every anchor added by add_test_trust_anchor. Thread-safe.
void clear_test_trust_anchors();

}  // namespace kavlud::tls
