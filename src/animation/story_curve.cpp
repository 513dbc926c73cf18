/*
 * Turns a time into a curve's value in the caller's cursor. Between the first and last keys,
 * evaluate walks from the cursor's cached segment to the one holding the time and blends its two
 * keys. Elsewhere, or with a single key, evaluate_outside holds the edge key, runs on past it, or
 * folds the time back into the keys and calls evaluate again, with a depth count to bound the two.
 * For a story, curve descriptions are unpacked into scratch memory while the keys stay in the
 * block.
 */
#include "animation/story_curve.h"

#include "foundation/array.h"
#include "foundation/temp_allocator.h"

#include <cmath>
#include <cstring>

namespace ironfern {
namespace story_curve_detail {

// Repeating rules evaluate again at a time folded into the keyed span. Rounding, or keys whose times do not
// ascend, can fold to a time still outside; past this depth the edge key answers instead of folding for ever.
constexpr u32 FOLD_DEPTH_LIMIT = 4;

u32 output_width(const StoryCurve &curve)
{
    return curve.interpolation == STORY_CURVE_QUATERNION ? 4 : 1;
}

void copy_value(const StoryCurve &curve, const f32 *key, StoryCurveCursor &cursor)
{
    std::memcpy(cursor.output, key + 1, output_width(curve) * sizeof(f32));
}

void evaluate(f32 t, const StoryCurve &curve, StoryCurveCursor &cursor, u32 depth);

void evaluate_outside(f32 t, const StoryCurve &curve, StoryCurveCursor &cursor, const f32 *first, const f32 *last,
                      u32 depth)
{
    const bool before = first[0] >= t;
    const f32 *edge = before ? first : last;
    if (curve.key_count == 1 || depth >= FOLD_DEPTH_LIMIT) {
        copy_value(curve, edge, cursor);
        return;
    }
    const f32 span = last[0] - first[0];
    // Rounding down makes times before the keys fold forwards. With keys from 2 to 6, t = 15 gives
    // n = 3 and folds to 3, while t = 1 gives n = -1 and folds to 5. For a zero span n = 0 avoids
    // the division, and t stays as it is until the depth limit ends the folding.
    const f32 n = span == 0.0f ? 0.0f : std::floor((t - first[0]) / span);
    switch (before ? curve.before_rule : curve.after_rule) {
    case STORY_CURVE_CONSTANT: copy_value(curve, edge, cursor); break;
    case STORY_CURVE_EXTEND:
        if (curve.interpolation == STORY_CURVE_LINEAR) {
            // Edge (10, 4) with neighbour (8, 3) at t = 12 gives 4 + 2 / -2 * -1 = 5.
            const f32 *neighbour = before ? curve.key(1) : curve.key(curve.key_count - 2);
            cursor.output[0] = edge[1] + (t - edge[0]) / (neighbour[0] - edge[0]) * (neighbour[1] - edge[1]);
        } else if (curve.interpolation == STORY_CURVE_QUATERNION) {
            copy_value(curve, edge, cursor);
        } else if (curve.interpolation == STORY_CURVE_HERMITE) {
            const f32 slope = before ? edge[2] : edge[3];
            cursor.output[0] = edge[1] + slope * (t - edge[0]);
        }
        break;
    case STORY_CURVE_CYCLE: evaluate(t - n * span, curve, cursor, depth + 1); break;
    case STORY_CURVE_CYCLE_WITH_OFFSET:
        evaluate(t - n * span, curve, cursor, depth + 1);
        // Added after the inner call, which overwrites the output. Three spans of a curve rising
        // from 1 to 4 add 9.
        if (curve.interpolation != STORY_CURVE_QUATERNION)
            cursor.output[0] += n * (last[1] - first[1]);
        break;
    case STORY_CURVE_OSCILLATE: {
        const f32 folded = t - n * span;
        // Odd passes run backwards: with keys from 2 to 6, t = 7 gives n = 1 and folds to 3, which
        // mirrors to 5.
        if (std::fmod(n, 2.0f) == 0.0f)
            evaluate(folded, curve, cursor, depth + 1);
        else
            evaluate(first[0] + span - (folded - first[0]), curve, cursor, depth + 1);
        break;
    }
    default: break;
    }
}

void evaluate(f32 t, const StoryCurve &curve, StoryCurveCursor &cursor, u32 depth)
{
    if (curve.key_count == 0)
        return;
    const u32 last = curve.key_count - 1;
    const f32 *first_key = curve.key(0);
    const f32 *last_key = curve.key(last);
    if (t < first_key[0] || t > last_key[0] || last == 0) {
        evaluate_outside(t, curve, cursor, first_key, last_key, depth);
        return;
    }
    // The cursor is the caller's: a segment from another curve must not take the search past the keys.
    u32 i = cursor.segment < last ? cursor.segment : last - 1;
    // Stopping at last - 1 keeps key i + 1 inside the curve, since the blend below reads both.
    while (i < last - 1 && t > curve.key(i + 1)[0])
        ++i;
    while (i > 0 && t < curve.key(i)[0])
        --i;
    // Reached just for times inside the keys, so after a fold the cursor holds the folded time,
    // not the caller's.
    cursor.segment = i;
    cursor.last_time = t;
    const f32 *a = curve.key(i);
    const f32 *b = curve.key(i + 1);
    const f32 s = a[0] == b[0] ? 0.0f : (t - a[0]) / (b[0] - a[0]);
    switch (curve.interpolation) {
    case STORY_CURVE_LINEAR: cursor.output[0] = (1.0f - s) * a[1] + s * b[1]; break;
    case STORY_CURVE_QUATERNION: {
        // q and -q are the same rotation. A negative dot product blends from -a instead, which
        // takes the shorter way round; the result is then scaled back to unit length.
        const f32 dot = a[1] * b[1] + a[2] * b[2] + a[3] * b[3] + a[4] * b[4];
        f32 q[4];
        for (int k = 0; k < 4; ++k)
            q[k] = dot < 0.0f ? -a[1 + k] + s * (b[1 + k] + a[1 + k]) : a[1 + k] + s * (b[1 + k] - a[1 + k]);
        const f32 length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        if (length == 0.0f) {
            const f32 identity[4] = {0, 0, 0, 1};
            std::memcpy(cursor.output, identity, sizeof(identity));
        } else {
            for (int k = 0; k < 4; ++k)
                cursor.output[k] = q[k] / length;
        }
        break;
    }
    case STORY_CURVE_HERMITE: {
        if (b[2] == StoryCurve::STEP_SLOPE) {
            cursor.output[0] = a[1];
            break;
        }
        const f32 d = b[0] - a[0];
        // Slopes are per unit of time but s runs from 0 to 1, so each is scaled by the segment's
        // length.
        const f32 m0 = d * a[3], m1 = d * b[2], y0 = a[1], y1 = b[1];
        cursor.output[0] =
            y0 + m0 * s + (3.0f * (y1 - y0) - 2.0f * m0 - m1) * s * s + (2.0f * (y0 - y1) + m0 + m1) * s * s * s;
        break;
    }
    default: break;
    }
}

} // namespace story_curve_detail

void StoryCurve::evaluate(f32 t, const StoryCurve &curve, StoryCurveCursor &cursor)
{
    story_curve_detail::evaluate(t, curve, cursor, 0);
}

void StoryCurve::evaluate_outside(f32 t, const StoryCurve &curve, StoryCurveCursor &cursor, const f32 *first_key,
                                  const f32 *last_key)
{
    story_curve_detail::evaluate_outside(t, curve, cursor, first_key, last_key, 0);
}

void StoryCurve::evaluate_all(f32 t, u32 count, const StoryCurve *curves, StoryCurveCursor *cursors)
{
    for (u32 i = 0; i < count; ++i)
        evaluate(t, curves[i], cursors[i]);
}

void StoryCurve::evaluate_story(f32 t, const u8 *block, StoryCurveCursor *cursors)
{
    u32 count;
    std::memcpy(&count, block + BLOCK_COUNT_OFFSET, 4);
    // The key area starts where record number count would: at byte 168 for two curves. The last
    // description word indexes it in floats, not bytes.
    const f32 *key_area = reinterpret_cast<const f32 *>(block + record_offset(count));
    TempAllocator scratch;
    Array<StoryCurve> curves(scratch);
    curves.resize(count);
    for (u32 i = 0; i < count; ++i) {
        u32 d[6];
        std::memcpy(d, block + record_offset(i) + RECORD_CURVE_OFFSET, sizeof(d));
        curves[i] = {d[0], d[1], d[2], d[3], d[4], key_area + d[5]};
    }
    evaluate_all(t, count, curves.data(), cursors);
}

} // namespace ironfern
