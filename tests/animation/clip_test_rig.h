// A clip written by the animation writer with its own decoder and pose, for tests that decode or sample it
// directly, outside a player.
#pragma once

#include "animation/animation_pose.h"
#include "animation/animation_resource.h"
#include "animation/clip_decoder.h"
#include "animation/sample_clip.h"
#include "support/test_allocator.h"
#include "writers/animation_writer.h"

#include <cmath>
#include <vector>

namespace ironfern::test {

// Half the angle goes into sin and cos, as a unit quaternion needs: 1 rad gives z = sin(0.5),
// about 0.479, and w = cos(0.5), about 0.878.
inline Quaternion about_z(f32 radians) { return {0.0f, 0.0f, std::sin(radians / 2), std::cos(radians / 2)}; }

// The members build on one another in declaration order: bytes holds the written clip, clip points
// into that buffer, and the decoder and pose take their counts from clip. Moving a field ahead of
// one it needs, or resizing bytes later, breaks this.
struct ClipRig {
    explicit ClipRig(const AnimationClipDesc &desc)
        : bytes(write_animation_clip(desc)), clip(reinterpret_cast<const AnimationResource *>(bytes.data())),
          decoder(ClipDecoder::create(allocator, clip->bone_count(), clip->curve_count())),
          pose(allocator, clip->bone_count(), clip->curve_count(),
               reinterpret_cast<const u64 *>(clip->sections().curve_keys))
    {
        stream = decoder->reset(clip->sections().key_data);
    }
    // The destructor body runs before the members are destroyed, so the allocator is still alive
    // to take the decoder back.
    ~ClipRig() { ClipDecoder::destroy(allocator, decoder); }

    // Decodes from the kept stream position.
    void advance(f32 t) { stream = decoder->advance(stream, t); }

    // Starts at the kept stream position and keeps the one handed back, so calls follow on from
    // each other. With has_previous set, the root motion is measured from previous.
    ClipSampleOutput sample(f64 time, bool loops, bool has_previous = false, f32 previous = 0.0f)
    {
        ClipSampleInput in = {time,
                              clip->length(),
                              pose.bone_count(),
                              stream,
                              clip->bytes() + clip->block_offset(),
                              clip->sections().key_data,
                              pose.rotations(),
                              pose.positions(),
                              pose.scales(),
                              &pose.curves(),
                              decoder,
                              previous,
                              u8(has_previous),
                              u8(loops)};
        ClipSampleOutput out;
        sample_clip(in, out);
        stream = out.stream;
        return out;
    }

    TestAllocator allocator;
    std::vector<u8> bytes;
    const AnimationResource *clip;
    ClipDecoder *decoder;
    AnimationPose pose;
    const u8 *stream = nullptr;
};

} // namespace ironfern::test
