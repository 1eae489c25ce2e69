#pragma once
// Completing a session record's signaling and relay endpoints with the
// profile's defaults, before the session code uses them.

#include "api/records.hpp"
#include "platform/platform_profile.hpp"

namespace kavlud {

// The session with its signaling URL trimmed (the profile's when blank) and,
// unless either relay names an own relay ("own:" node id), both relay records
// set to the primary relay's host and port (the profile's when missing) and
// to TLS when either record asks for it. Never fails.
[[nodiscard]] api::RemoteSession apply_relay_defaults(const PlatformProfile& profile, api::RemoteSession session);
// With the process's profile; stops the process when none is stored yet.
[[nodiscard]] api::RemoteSession apply_relay_defaults(api::RemoteSession session);

}  // namespace kavlud
