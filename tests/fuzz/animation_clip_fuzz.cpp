// The "animation" resource (game data and mods). The input is the resource's bytes, loaded through the type's load
// callback: a clip it accepts is decoded and sampled to its end, looping and not, and after a backwards jump, with
// every record read inside the input (the checked allocator's exact blocks let the address sanitizer see one byte
// past it).
#include "animation/animation_pose.h"
#include "animation/animation_resource.h"
#include "animation/clip_decoder.h"
#include "animation/sample_clip.h"
#include "checked_allocator.h"
#include "fuzz_target.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

IRONFERN_FUZZ_TARGET(animation_clip)
{
    using namespace ironfern;
    constexpr const char *NAME = "animation_clip";
    fuzz::CheckedAllocator allocator(NAME);
    void *loaded = nullptr;
    {
        SharedRef<InputStream> memory =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data, size), allocator);
        StreamReader reader(allocator, memory);
        loaded = load_animation_resource(nullptr, 0xa1, reader, allocator, nullptr);
    }
    if (!loaded)
        return;
    const AnimationResource &clip = *static_cast<const AnimationResource *>(loaded);
    const AnimationResource::Sections sections = clip.sections();
    const u8 *end = clip.bytes() + size;
    FUZZ_CHECK(NAME, sections.key_data <= end);
    {
        ClipDecoder *decoder = ClipDecoder::create(allocator, clip.bone_count(), clip.curve_count());
        AnimationPose pose(allocator, clip.bone_count(), clip.curve_count(),
                           reinterpret_cast<const u64 *>(sections.curve_keys));
        const f32 length = clip.length();
        for (u8 loops = 0; loops < 2; ++loops) {
            const u8 *stream = decoder->reset(sections.key_data);
            const f64 times[] = {0.0, length * 0.5, length * 1.25, 0.1, 3.0e38, 3.4028235e38};
            for (u32 i = 0; i < 6; ++i) {
                ClipSampleInput in = {times[i], length, clip.bone_count(), stream, clip.bytes() + clip.block_offset(),
                                      sections.key_data, pose.rotations(), pose.positions(), pose.scales(),
                                      &pose.curves(), decoder, f32(times[i] * 0.5), u8(i == 3), loops};
                ClipSampleOutput out;
                sample_clip(in, out);
                stream = out.stream;
                FUZZ_CHECK(NAME, stream >= sections.key_data && stream + 2 <= end);
                FUZZ_CHECK(NAME, decoder->event_count() <= ClipDecoder::MAX_EVENTS);
            }
        }
        ClipDecoder::destroy(allocator, decoder);
    }
    allocator.deallocate(loaded);
}
