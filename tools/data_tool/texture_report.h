// The data tool's look into a built "texture" resource: reads its DDS file with the engine's reader and prints one
// line with its format, size and mips and, when it streams, how many mips stream and whether its stream data holds
// them; or why the engine would refuse it. Plain function, one thread; the bytes are the caller's.
#pragma once

#include "foundation/types.h"

#include <vector>

namespace ironfern {

// stream_size: the bytes of stream data the resource has. True when the engine would load it, and stream it when
// its header asks.
bool inspect_texture_resource(const std::vector<u8> &bytes, u64 stream_size);

} // namespace ironfern
