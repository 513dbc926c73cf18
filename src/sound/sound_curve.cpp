/*
 * Evaluates a curve by finding the segment around x and blending its end values with tangents from
 * the neighbouring points; attenuation first divides a distance by its maximum to get that x.
 */
#include "sound/sound_curve.h"

namespace ironfern {

f32 evaluate_curve(const SoundCurvePoint *points, u32 count, f32 x)
{
    // Also catches a NaN x, which no comparison below would place.
    if (count == 1 || !(x > points[0].x))
        return points[0].y;
    if (x >= points[count - 1].x)
        return points[count - 1].y;
    // Here count >= 2 and x lies strictly inside the curve's span.
    u32 i = count - 2;
    for (u32 k = 0; k + 2 < count; ++k) {
        if (points[k].x <= x && x <= points[k + 1].x) {
            i = k;
            break;
        }
    }
    const f32 span = points[i + 1].x - points[i].x;
    const f32 t = span != 0.0f ? (x - points[i].x) / span : 0.0f;
    // At the ends the missing neighbour is the end point itself. For (0, 1) and (1, 0) at x = 0.5
    // the four terms are -0.0625, 0.5, 0.0625 and 0, so the result is 0.5.
    const f32 p0 = points[i > 0 ? i - 1 : 0].y;
    const f32 p1 = points[i].y;
    const f32 p2 = points[i + 1].y;
    const f32 p3 = points[i + 2 < count ? i + 2 : count - 1].y;
    const f32 t2 = t * t;
    const f32 t3 = t2 * t;
    return (t3 - 2.0f * t2 + t) * (p2 - p0) * 0.5f + (2.0f * t3 - 3.0f * t2 + 1.0f) * p1 +
           (t3 - t2) * (p3 - p1) * 0.5f + (3.0f * t2 - 2.0f * t3) * p2;
}

f32 attenuation(const SoundCurvePoint *points, u32 count, f32 distance, f32 maximum_distance)
{
    if (distance > maximum_distance)
        return 0.0f;
    // A zero maximum reads the curve at 0 instead of dividing by zero.
    return evaluate_curve(points, count, maximum_distance != 0.0f ? distance / maximum_distance : 0.0f);
}

} // namespace ironfern
