#pragma once
// Completing a session record's signaling and relay endpoints with the
// profile's defaults, before the session code uses them.

#include "platform/platform_profile.hpp"
#include "records/records.hpp"

namespace kavlud::platform {

// The session with its signaling URL trimmed (the profile's when blank) and,
// unless either relay names an own relay ("own:" node id), both relay records
// set to the primary relay's host and port (the profile's when missing) and
// to TLS when either record asks for it. Never fails.
[[nodiscard]] records::RemoteSession apply_relay_defaults(const PlatformProfile& profile,
                                                          records::RemoteSession session);
// With the process's profile; stops the process when none is stored yet.
[[nodiscard]] records::RemoteSession apply_relay_defaults(records::RemoteSession session);

}  // namespace kavlud::platform
