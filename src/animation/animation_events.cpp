/*
 * Answers three questions about a clip's event table by scanning it from the front on every call,
 * with no state kept. The scans rely on the table ascending by time: the first match is then the
 * earliest one, and with looping the search carries on past the end of the clip.
 */
#include "animation/animation_resource.h"

#include <cmath>

namespace ironfern {

AnimationEvent AnimationResource::nearest_event(const AnimationResource &clip, f32 time, bool loop)
{
    const u32 n = clip.event_count();
    if (n == 0)
        return {0.0f, 0};
    AnimationEvent best = clip.event(0);
    f32 best_distance = std::fabs(best.time - time);
    for (u32 i = 1; i < n; ++i) {
        const AnimationEvent e = clip.event(i);
        const f32 distance = std::fabs(e.time - time);
        // Strict, so of two equally near events the earlier entry wins.
        if (distance < best_distance)
            best = e, best_distance = distance;
    }
    if (loop) {
        // Across the loop seam: the first event one length later, the last one one length earlier.
        const f32 length = clip.length();
        const AnimationEvent first = clip.event(0);
        // With length 2.0 and time 1.9, a first event at 0.1 is measured from -0.1 and lies 0.2
        // away, not 1.8.
        const f32 to_first = std::fabs(first.time - (time - length));
        if (to_first < best_distance)
            best = first, best_distance = to_first;
        const AnimationEvent last = clip.event(n - 1);
        const f32 to_last = std::fabs(last.time - (length + time));
        if (to_last < best_distance)
            best = last;
    }
    return best;
}

AnimationEvent AnimationResource::next_event(const AnimationResource &clip, f32 time, bool loop)
{
    const u32 n = clip.event_count();
    for (u32 i = 0; i < n; ++i) {
        const AnimationEvent e = clip.event(i);
        // An event exactly at `time` still counts as next.
        if (!(e.time < time))
            return e;
    }
    if (loop && n)
        return clip.event(0);
    return {0.0f, 0};
}

AnimationEvent AnimationResource::find_event(const AnimationResource &clip, u32 event_id, f32 time, bool loop)
{
    const u32 n = clip.event_count();
    u32 start = 0;
    while (start < n && clip.event(start).time < time)
        ++start;
    for (u32 k = 0; k < n; ++k) {
        u32 i = start + k;
        if (i >= n) {
            if (!loop)
                break;
            // One subtraction is enough, because start <= n and k < n keep i below 2n.
            i -= n;
        }
        const AnimationEvent e = clip.event(i);
        if (e.id == event_id)
            return e;
    }
    return {0.0f, 0};
}

} // namespace ironfern
