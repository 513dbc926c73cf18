/*
 * Moves a clip's decoder to a requested time and turns bone 0 of the sampled pose into its motion
 * since the previous sample. The decoder is first brought to the previous time, so that its root
 * can be read as the reference, then on to the new time. A looping clip that runs past its end has
 * its motion gathered in two pieces, joined by transform_relative and transform_multiply. The
 * stream pointer goes through every reset and advance and is handed back with the resulting time.
 */
#include "animation/sample_clip.h"

#include "animation/animation_pose.h"
#include "animation/clip_decoder.h"

namespace ironfern {

namespace sample_clip_detail {

// q v q*, for a unit (or near-unit) quaternion.
Vector3 rotate(const Quaternion &q, const Vector3 &v)
{
    // The conjugate serves as the inverse, which holds at unit length; a quaternion of length k
    // would scale the vector by k squared.
    const Quaternion p = Quaternion::product(Quaternion::product(q, {v.x, v.y, v.z, 0.0f}), {-q.x, -q.y, -q.z, q.w});
    return {p.x, p.y, p.z};
}

RootTransform root_at(const ClipDecoder &decoder) { return {decoder.position(0), decoder.rotation(0)}; }

} // namespace sample_clip_detail

namespace scd = sample_clip_detail;

RootTransform transform_relative(const RootTransform &a, const RootTransform &b)
{
    const Quaternion inv = Quaternion::inverse(a.rotation);
    const Vector3 d = {b.position.x - a.position.x, b.position.y - a.position.y, b.position.z - a.position.z};
    return {scd::rotate(inv, d), Quaternion::product(inv, b.rotation)};
}

RootTransform transform_multiply(const RootTransform &a, const RootTransform &b)
{
    const Vector3 p = scd::rotate(a.rotation, b.position);
    return {{a.position.x + p.x, a.position.y + p.y, a.position.z + p.z}, Quaternion::product(a.rotation, b.rotation)};
}

void sample_clip(const ClipSampleInput &input, ClipSampleOutput &output)
{
    ClipDecoder &decoder = *input.decoder;
    const u8 *stream = input.stream;
    if (input.has_previous) {
        if (input.previous_time < decoder.time()) {
            stream = decoder.reset(input.key_data);
            stream = decoder.advance(stream, input.previous_time);
            // Events up to the jump target were never played.
            decoder.set_event_count(0);
        } else {
            stream = decoder.advance(stream, input.previous_time);
        }
    }
    // The pose's bone 0 is a delta: without bones there is no root to move.
    const bool has_root = decoder.bone_count() > 0;
    // Read before the decoder moves on, since the next advance replaces this root.
    RootTransform previous = has_root ? scd::root_at(decoder) : RootTransform{};
    RootTransform accumulated = {{0.0f, 0.0f, 0.0f}, Quaternion::identity()};
    u32 wrapped = 0;
    f64 t = input.time;
    if (to_decoder_time(t) < decoder.time())
        stream = decoder.reset(input.key_data);
    stream = decoder.advance(stream, to_decoder_time(t));
    // A time equal to the length does not wrap, so the last pose can be shown.
    if (t > f64(input.length) && input.loops) {
        if (has_root)
            accumulated = transform_multiply(accumulated, transform_relative(previous, scd::root_at(decoder)));
        stream = decoder.reset(input.key_data);
        if (has_root)
            previous = scd::root_at(decoder);
        wrapped = 1;
        t -= f64(input.length);
        stream = decoder.advance(stream, to_decoder_time(t));
    }
    decoder.sample_bones(input.bones, input.rotations, input.positions, input.scales);
    if (input.bones > 0) {
        // With length 2, time 2.5 and an unrotated root at x 1.5 before, 2 at the end, 0 at the
        // start and 0.5 now, the pieces give 0.5 + 0.5 = 1; a plain difference would give -1.
        const RootTransform r =
            transform_multiply(accumulated, transform_relative(previous, {input.positions[0], input.rotations[0]}));
        input.positions[0] = r.position;
        input.rotations[0] = r.rotation;
        input.scales[0] = {1.0f, 1.0f, 1.0f};
    }
    CurveValueTable &curves = *input.curves;
    const u32 n = curves.count() < decoder.curve_count() ? curves.count() : decoder.curve_count();
    for (u32 j = 0; j < n; ++j)
        curves.set_value(j, decoder.curve(j));
    output = {t, stream, wrapped};
}

} // namespace ironfern
