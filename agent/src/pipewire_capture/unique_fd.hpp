#pragma once
// The portal hands the PipeWire remote and the EIS socket over as owned
// descriptors: the agent's one owned-descriptor type.

#include "common/unique_fd.hpp"

namespace kavlud::pipewire_capture {

using UniqueFd = kavlud::UniqueFd;

}  // namespace kavlud::pipewire_capture
