// The source form of an "animation" clip, config text compiled into the engine's clip layout by the animation
// writer: the unit whose bones it moves, its length in seconds, per bone (by name) keys of position, rotation (a
// quaternion x, y, z, w) and scale, each key a time and a value, and events by name.
//   unit = "units/crate"
//   length = 2
//   bones = [
//       { name = "lid", position = [{ time = 1, value = [0, 0.75, 0] }, { time = 2, value = [0, 0.5, 0] }] }
//   ]
//   events = [{ time = 1, name = "lid_up" }]
// A channel's keys ascend in time within [0, length]; a key at time 0 is where the channel starts, otherwise it
// starts at the pose of the bone's node in the unit, as does every channel the clip keys not. The clip samples
// between keys smoothly and passes through each. A refused source names the file, the line and the key on stderr
// and answers false. Plain function, one thread.
#pragma once

#include "unit_source.h"

#include <functional>
#include <string>
#include <vector>

namespace ironfern::data_tool {

// The bones of the unit of that name, or null when the tree has no such unit or it has no bones.
using FindBones = std::function<const std::vector<UnitBone> *(const std::string &unit)>;

// The text of a ".animation" source -> the "animation" resource's bytes, in place.
bool compile_animation_source(const std::string &relative, const FindBones &find_bones, std::vector<u8> &in_out_bytes);

} // namespace ironfern::data_tool
