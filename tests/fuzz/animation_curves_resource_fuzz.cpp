// The "animation_curves" resource scripts sample: the input is the resource's bytes, loaded through the type's load
// callback into a block of exactly their size. What it accepts is sampled, every record at its first and last key
// times, between them and outside them, with and without interpolation; the address sanitizer sees any read past
// the block, and every sample has as many components as its types say.
#include "animation/animation_curves_resource.h"
#include "checked_allocator.h"
#include "foundation/id_string.h"
#include "fuzz_target.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

#include <cstring>

IRONFERN_FUZZ_TARGET(animation_curves_resource)
{
    using namespace ironfern;
    constexpr const char *NAME = "animation_curves_resource";
    fuzz::CheckedAllocator allocator(NAME);
    void *loaded = nullptr;
    {
        SharedRef<InputStream> memory =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data, size), allocator);
        StreamReader reader(allocator, memory);
        loaded = load_animation_curves_resource(nullptr, IdString64("fuzz").id, reader, allocator, nullptr);
    }
    FUZZ_CHECK(NAME, (loaded != nullptr) == (check_animation_curves_resource(data, size) == nullptr));
    if (!loaded)
        return;
    const AnimationCurvesResource &curves = *static_cast<const AnimationCurvesResource *>(loaded);
    {
        Array<i32> types(allocator);
        Array<f32> components(allocator);
        // Records beyond a few hundred only repeat the same reads.
        const u32 count = curves.record_count < 256 ? curves.record_count : 256;
        for (u32 i = 0; i < count; ++i) {
            const AnimationCurveRecord &record = curves.records()[i];
            f32 first, last;
            std::memcpy(&first, static_cast<const u8 *>(loaded) + record.key_offset, 4);
            std::memcpy(
                &last,
                static_cast<const u8 *>(loaded) + record.key_offset + u64(record.key_count - 1) * record.key_stride, 4);
            for (f32 t : {first, last, (first + last) / 2, first - 1, last + 1, 0.0f})
                for (bool interpolate : {true, false}) {
                    sample_curve_record(curves, record, t, interpolate, types, components);
                    u32 expected = 0;
                    for (i32 type : types)
                        expected += curve_value_components(type);
                    FUZZ_CHECK(NAME, types.size() == record.value_count && components.size() == expected);
                }
        }
        curves.sample(IdString32("absent").id, 0, 0, true, types, components);
    }
    allocator.deallocate(loaded);
}
