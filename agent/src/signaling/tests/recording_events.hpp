#pragma once
// The signaling tests' event sink: the shared recording sink.

#include "common/tests/recording_events.hpp"

namespace kavlud::signaling::testing {

using RecordingEvents = ::kavlud::testing::RecordingEvents;

}  // namespace kavlud::signaling::testing
