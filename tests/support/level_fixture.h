// A level description with every table filled, for tests, fuzz seeds and the data tool's tests: three units (the
// last a background unit; unit 0 with script data, an orientation override and overrides of every kind), a full
// level unit, two volume units, triggers, particle effects, two splines, three volumes (two named "zone"), object
// sets "A", "B" and "C", a two-item sound scape, a nested level, opaque navigation, scatter and entity data, two
// stories and material overrides. Plain values; any thread.
#pragma once

#include "writers/level_writer.h"

namespace ironfern::test {

// IdString32 of "A", "B", "C", "zone", "other", "intro", "outro", "path", "rail".
extern const u32 SET_A, SET_B, SET_C, VOLUME_ZONE, VOLUME_OTHER, STORY_INTRO, STORY_OUTRO, SPLINE_PATH, SPLINE_RAIL;

LevelDesc full_level();

} // namespace ironfern::test
