// Writes "animation_curves" resources: the tag, the record count, the 48-byte records, then each record's keys
// (time, then its values' components) one after another. Plain functions, any thread.
//   write_animation_curves_resource({{"door", "angle", {0}, {{0, 0}, {1, 90}}}});
#pragma once

#include "foundation/types.h"

#include <string>
#include <vector>

namespace ironfern::test {

struct AnimationCurveSource {
    std::string object;
    std::string parameter;
    std::vector<i8> types;              // value type codes, at most four
    std::vector<std::vector<f32>> keys; // each: time, then the components of the values in order
    u32 padding = 0;                    // bytes left between keys (the stride is the key's size plus these)
};

std::vector<u8> write_animation_curves_resource(const std::vector<AnimationCurveSource> &records);

} // namespace ironfern::test
