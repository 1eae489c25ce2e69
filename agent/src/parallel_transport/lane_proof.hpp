#pragma once
// The lane proof lives with the lanes; the parallel transport's candidates
// use it under their own names.

#include "transport/lane_proof.hpp"

namespace kavlud::parallel_transport {

using transport::kMaxProofFrameBytes;
using transport::prove_lane;

}  // namespace kavlud::parallel_transport
