// The bone data a skinned mesh needs: one offset (inverse bind) matrix and one scene-graph node per bone, and the
// bone sets that geometry batches name. Owned by its unit (or scene) resource, arrays on the owner's allocator;
// filled on the loader thread, then read-only from any thread. read_skin refuses a record whose counts pass the
// data, whose node and offset counts differ or whose bone sets name a bone that is not there.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"
#include "resource/stream_reader.h"

namespace ironfern {

class SkinData {
public:
    explicit SkinData(Allocator &allocator) : offsets(allocator), nodes(allocator), bone_sets(allocator) {}
    SkinData(const SkinData &) = delete;
    SkinData &operator=(const SkinData &) = delete;

    Array<Matrix4x4> offsets;
    Array<u32> nodes;
    Array<Array<u32>> bone_sets;
};

// False with out_error for a record that cannot be believed (see above).
bool read_skin(StreamReader &reader, SkinData &skin, const char *&out_error);

} // namespace ironfern
