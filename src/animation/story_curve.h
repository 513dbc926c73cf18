// The keyed curves of level stories: linear scalars, quaternions and Hermite scalars, with five rules for times
// outside the keys. A curve is evaluated into a cursor the caller keeps between evaluations: its cached segment
// makes playback at steadily advancing times cost a step or two of search. The story curve block is the level's
// (checked with it: keys inside, the components each mode reads); nothing here fails or
// allocates beyond scratch. Any thread, one cursor per thread at a time.
#pragma once

#include "foundation/types.h"

namespace ironfern {

enum StoryCurveInterpolation : u32 {
    STORY_CURVE_LINEAR = 0,     // 1 component: value
    STORY_CURVE_QUATERNION = 1, // 4 components: x, y, z, w
    STORY_CURVE_HERMITE = 2,    // 3 components: value, in slope, out slope
};

enum StoryCurveOutsideRule : u32 {
    STORY_CURVE_CONSTANT = 0,
    STORY_CURVE_EXTEND = 1,
    STORY_CURVE_CYCLE = 2,
    STORY_CURVE_CYCLE_WITH_OFFSET = 3,
    STORY_CURVE_OSCILLATE = 4,
};

// One per curve, kept by the caller: the output is one float (modes 0 and 2) or four (mode 1).
struct StoryCurveCursor {
    f32 last_time;
    u32 segment;
    f32 output[4];
};
static_assert(sizeof(StoryCurveCursor) == 24, "a story's sample slots are cursors");

struct StoryCurve {
    // Layout of the story curve block: the curve count, the 72-byte records (the curve's description in their
    // last 24 bytes), then the key area of f32 values.
    static constexpr u32 BLOCK_COUNT_OFFSET = 4;
    static constexpr u32 BLOCK_HEADER_SIZE = 24;
    static constexpr u32 RECORD_SIZE = 72;
    static constexpr u32 RECORD_CURVE_OFFSET = 48;
    // Within a record, the description's words: interpolation, key count, components, before rule, after rule and
    // the first key's index in the key area.
    static constexpr u32 RECORD_INTERPOLATION_OFFSET = RECORD_CURVE_OFFSET;
    static constexpr u32 RECORD_KEY_COUNT_OFFSET = RECORD_CURVE_OFFSET + 4;
    static constexpr u32 RECORD_COMPONENTS_OFFSET = RECORD_CURVE_OFFSET + 8;
    static constexpr u32 RECORD_FIRST_KEY_OFFSET = RECORD_CURVE_OFFSET + 20;
    // An in slope of this value on the later key makes a Hermite segment a step.
    static constexpr f32 STEP_SLOPE = 3.4028235e38f;

    u32 interpolation;
    u32 key_count;
    u32 components;
    u32 before_rule;
    u32 after_rule;
    const f32 *keys; // key_count keys of 1 + components floats: time, then the components

    const f32 *key(u32 i) const { return keys + u64(i) * (1 + components); }
    // Where record i of a block starts, from the block's start.
    static constexpr u64 record_offset(u32 i) { return BLOCK_HEADER_SIZE + u64(i) * RECORD_SIZE; }

    // A curve without keys leaves the cursor as it is.
    static void evaluate(f32 t, const StoryCurve &curve, StoryCurveCursor &cursor);
    // The rules for a time outside [first key, last key], or any time of a single-key curve.
    static void evaluate_outside(f32 t, const StoryCurve &curve, StoryCurveCursor &cursor, const f32 *first_key,
                                 const f32 *last_key);
    static void evaluate_all(f32 t, u32 count, const StoryCurve *curves, StoryCurveCursor *cursors);
    // Cursor i receives record i of the block.
    static void evaluate_story(f32 t, const u8 *block, StoryCurveCursor *cursors);
};

} // namespace ironfern
