/*
 * Builds random-walk clips from a seed and checks two decoders of the same bytes against each
 * other. compare_with_reference wraps each clip in an EngineClip and a ScalarClipReference, moves
 * all four to the same time, compares bone by bone through check_bone, then blends both ways and
 * compares again. Both sides read the clip bytes in place, so the vectors passed in must stay
 * alive and unchanged during the comparison. The first result outside TOLERANCE ends the run.
 */
#include "support/clip_agreement.h"

#include "animation/animation_pose.h"
#include "animation/animation_resource.h"
#include "animation/clip_decoder.h"
#include "animation/pose_operations.h"
#include "support/malloc_allocator.h"
#include "support/scalar_clip_reference.h"
#include "writers/animation_writer.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace bench_support {

using namespace ironfern;

std::vector<std::uint8_t> make_measured_clip(const ClipShape &shape)
{
    // One generator feeds every draw, and braced initialisers evaluate left to right, so the same
    // shape gives the same clip under one standard library.
    std::mt19937 random(shape.seed);
    std::uniform_real_distribution<float> step(-0.15f, 0.15f);
    test::AnimationClipDesc desc = test::animation_clip(shape.bones, shape.length);
    // Truncated to a whole number: 2.0 s at 30 keys a second gives 60 keys, the last at 2.0 s.
    const u32 keys = u32(shape.length * shape.keys_per_second);
    for (u32 b = 0; b < shape.bones; ++b) {
        Vector3 position = {step(random) * 10, step(random) * 10, step(random) * 10};
        Vector3 scale = {1.0f, 1.0f, 1.0f};
        Quaternion rotation = Quaternion::identity();
        desc.bones[b].position = position;
        for (u32 k = 1; k <= keys; ++k) {
            const f32 time = f32(k) / shape.keys_per_second;
            // The limit of 9 keeps the walk inside what a quantised position can hold, about -10
            // to 10.
            position = {std::clamp(position.x + step(random), -9.0f, 9.0f),
                        std::clamp(position.y + step(random), -9.0f, 9.0f),
                        std::clamp(position.z + step(random), -9.0f, 9.0f)};
            // Scales stay positive, so reference_blend mixes them and does not take its
            // opposite-sign branch. The walk moves at every k, written or not, so scale_every does
            // not change the random values of the other channels.
            scale = {std::clamp(scale.x + step(random), 0.5f, 2.0f), std::clamp(scale.y + step(random), 0.5f, 2.0f),
                     std::clamp(scale.z + step(random), 0.5f, 2.0f)};
            Quaternion q = {rotation.x + 2 * step(random), rotation.y + 2 * step(random),
                            rotation.z + 2 * step(random), rotation.w + 2 * step(random)};
            // Cannot be zero: each component moves by at most 0.3, so a unit quaternion shifts by
            // at most 0.6 and keeps a length of 0.4 or more.
            const f32 length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
            rotation = {q.x / length, q.y / length, q.z / length, q.w / length};
            desc.position_keys.push_back({b, time, position, true});
            // scale_every = 3 writes keys at k = 3, 6, 9 and so on; as a divisor it must be at
            // least 1.
            if (k % shape.scale_every == 0)
                desc.scale_keys.push_back({b, time, scale, true});
            desc.rotation_keys.push_back({b, time, rotation, true});
        }
    }
    return test::write_animation_clip(desc);
}

namespace {

constexpr double TOLERANCE = 1e-5;

double vector_error(const Vector3 &v, const float *r)
{
    // The divisor is at least 1, so vectors near zero are judged by absolute error. For r = (3, 4,
    // 0) an offset of 0.001 counts as 0.0002.
    const double size = std::max(1.0, std::sqrt(double(r[0]) * r[0] + double(r[1]) * r[1] + double(r[2]) * r[2]));
    const double dx = double(v.x) - r[0], dy = double(v.y) - r[1], dz = double(v.z) - r[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz) / size;
}

// The distance of q from r or from -r, whichever is nearer: both are the same rotation.
double rotation_error(const Quaternion &q, const float *r)
{
    double same = 0.0, opposite = 0.0;
    const float c[4] = {q.x, q.y, q.z, q.w};
    for (int k = 0; k < 4; ++k) {
        same += (double(c[k]) - r[k]) * (double(c[k]) - r[k]);
        opposite += (double(c[k]) + r[k]) * (double(c[k]) + r[k]);
    }
    return std::sqrt(std::min(same, opposite));
}

// One clip decoded by the engine into a pose of its own.
struct EngineClip {
    EngineClip(MallocAllocator &allocator, const std::vector<std::uint8_t> &bytes)
        : allocator(allocator), clip(reinterpret_cast<const AnimationResource *>(bytes.data())),
          decoder(ClipDecoder::create(allocator, clip->bone_count(), 0)), pose(allocator, clip->bone_count(), 0, nullptr)
    {
        stream = decoder->reset(clip->sections().key_data);
    }
    ~EngineClip() { ClipDecoder::destroy(allocator, decoder); }

    void sample(f32 t)
    {
        // All bones at once, as sample_clip reads them.
        stream = decoder->advance(stream, t);
        decoder->sample_bones(pose.bone_count(), pose.rotations(), pose.positions(), pose.scales());
    }

    // The order of these members matters: decoder and pose are sized from clip, so clip has to be
    // initialised before them.
    MallocAllocator &allocator;
    const AnimationResource *clip;
    ClipDecoder *decoder;
    AnimationPose pose;
    // Where the decoder stopped in the key data; each sample continues from here and stores the
    // new place.
    const u8 *stream;
};

Disagreement check_bone(const char *what, u32 bone, f32 t, const Vector3 &position, const Quaternion &rotation,
                        const Vector3 &scale, const ReferenceBone &r)
{
    const double errors[3] = {vector_error(position, r.position), rotation_error(rotation, r.rotation),
                              vector_error(scale, r.scale)};
    const char *names[3] = {"position", "rotation", "scale"};
    // The negated <= makes a NaN error count as a disagreement, which a plain > would let through.
    for (int k = 0; k < 3; ++k)
        if (!(errors[k] <= TOLERANCE))
            return {true, bone, t, std::string(what) + names[k], errors[k]};
    return {};
}

} // namespace

Disagreement compare_with_reference(const std::vector<std::uint8_t> &clip, const std::vector<std::uint8_t> &other,
                                    std::uint32_t times)
{
    // Declared first so that it is destroyed last, after the clips and the pose that use it.
    MallocAllocator allocator;
    EngineClip a(allocator, clip), b(allocator, other);
    ScalarClipReference ra(clip.data()), rb(other.data());
    const u32 bones = a.pose.bone_count();
    AnimationPose blended(allocator, bones, 0, nullptr);
    std::vector<ReferenceBone> sa(bones), sb(bones), sblend(bones);
    // With times = 0 nothing is compared and no disagreement is reported. t stays below the clip's
    // length: 100 times over 2 s run from 0.0074 to 1.9874.
    for (u32 i = 0; i < times; ++i) {
        // A fraction of a millisecond off the grid: never a key time, which are whole milliseconds.
        const f32 t = (f32(i) + 0.37f) * ra.length() / f32(times);
        // Cycles through 0.2, 0.35, 0.5, 0.65 and 0.8, so both clips contribute to every blend.
        const f32 w = 0.2f + 0.6f * f32(i % 5) / 4.0f;
        a.sample(t);
        // b is checked against rb only through the blend below, so a decoding error in b alone is
        // reported as a "blend" disagreement.
        b.sample(t);
        ra.sample(t, sa.data());
        rb.sample(t, sb.data());
        for (u32 bone = 0; bone < bones; ++bone) {
            const Disagreement d = check_bone("", bone, t, a.pose.positions()[bone], a.pose.rotations()[bone],
                                              a.pose.scales()[bone], sa[bone]);
            if (d.found)
                return d;
            // One channel at a time, as the root and the decoder's readers take them.
            const Disagreement c = check_bone("single ", bone, t, a.decoder->position(bone),
                                              a.decoder->rotation(bone), a.decoder->scale(bone), sa[bone]);
            if (c.found)
                return c;
        }
        // The blend works in place, so blended is first overwritten with a's pose; the weight 1 -
        // w then applies to that copy and w to b.
        PoseView target = blended.view();
        copy_pose(target, a.pose.view(), bones);
        blend_into_average(target, 1.0f - w, b.pose.view(), w, bones);
        reference_blend(sa.data(), sb.data(), w, bones, sblend.data());
        for (u32 bone = 0; bone < bones; ++bone) {
            const Disagreement d = check_bone("blend ", bone, t, blended.positions()[bone],
                                              blended.rotations()[bone], blended.scales()[bone], sblend[bone]);
            if (d.found)
                return d;
        }
    }
    return {};
}

} // namespace bench_support
