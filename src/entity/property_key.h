// Property keys: a dotted path ("material.colour") folded into one u32, segment by segment, from each segment's
// IdString32, so a key can be built from texts or from ids computed earlier. The key of "name" is 0x31545B46; the
// empty path (and key 0 with nothing appended) is 0. Pure functions without allocation: any thread.
#pragma once

#include "foundation/types.h"

namespace ironfern {

// Segments are the texts between dots; a null path is the empty path.
u32 property_key_from_path(const char *path);
u32 property_key_append(u32 key, const char *segment);
u32 property_key_append_id(u32 key, u32 segment_id);

} // namespace ironfern
