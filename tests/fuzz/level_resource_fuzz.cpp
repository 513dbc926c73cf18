// Level resources (bundles, development servers and mods carry them): the input is one "level" resource stream,
// loaded as the engine's loader does it, into a block of exactly the input's size. A level the loader takes is
// then read through every accessor and its script-data blocks into a blob, brought in and out and unloaded;
// whatever the input, every block must come back and nothing may read outside the input.
#include "animation/story_curve.h"
#include "checked_allocator.h"
#include "foundation/array.h"
#include "foundation/id_string.h"
#include "foundation/property_blob.h"
#include "fuzz_target.h"
#include "physics/physics_sdk.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "world/level_resource.h"

#include <cstring>

namespace level_resource_fuzz {

using namespace ironfern;

// Touches every byte a reader would: sums keep the reads from being dropped.
volatile u32 g_sink;

// Data floats may be anything, NaN included: they are summed by their bits.
u32 bits(f32 value)
{
    u32 b;
    std::memcpy(&b, &value, 4);
    return b;
}

void read_everything(const void *block, Allocator &allocator)
{
    const LevelHeader &h = LevelResource::header(block);
    u32 sum = 0;
    PropertyBlob blob(allocator);
    read_script_data_block(LevelResource::data(block), &blob);
    const LevelUnitRecord *units = LevelResource::unit_table(block);
    for (u32 i = 0; i <= h.unit_count; ++i) {
        if (i < h.unit_count)
            sum += units[i].override_count;
        if (const u8 *data = LevelResource::unit_data(block, i))
            read_script_data_block(data, &blob);
        const LevelObjectSetList list = LevelResource::object_sets_of(block, LevelObjectSetKind::Unit, i);
        for (u32 k = 0; k < list.count; ++k)
            sum += LevelResource::unit_in_object_set(block, i, list.ids[k]);
    }
    for (LevelObjectSetKind kind :
         {LevelObjectSetKind::ParticleEffect, LevelObjectSetKind::Trigger, LevelObjectSetKind::SoundItem})
        for (u32 i = 0; i < 64; ++i) {
            const LevelObjectSetList list = LevelResource::object_sets_of(block, kind, i);
            for (u32 k = 0; k < list.count; ++k)
                sum += list.ids[k];
        }
    for (u32 i = 0; i <= h.object_set_count && i < 64; ++i)
        if (const char *name = LevelResource::object_set_name(block, i))
            sum += u32(std::strlen(name));
    for (u32 i = 0; i <= h.spline_count && i < 64; ++i) {
        const LevelSpline spline = LevelResource::spline_by_index(block, i);
        if (spline.point_count)
            sum += bits(spline.points[spline.point_count - 1].x);
        sum += LevelResource::spline(block, i).point_count;
    }
    Array<const LevelVolumeRecord *> volumes(allocator);
    for (u32 name : {0u, 1u, 0xffffffffu})
        LevelResource::find_volumes(block, name, volumes);
    for (const LevelVolumeRecord *volume : volumes) {
        if (volume->point_count)
            sum += bits(LevelResource::volume_points(*volume)[volume->point_count * 2 - 1]);
        for (u32 t = 0; t < volume->triangle_count; ++t)
            sum += LevelResource::volume_triangles(*volume)[t].c;
    }
    for (u32 name : {0u, 1u, 0xffffffffu})
        if (const u8 *story = LevelResource::find_story(block, name)) {
            sum += story[0];
            // Every curve of an accepted story is sampled inside and outside its keys.
            u32 channels;
            std::memcpy(&channels, story + 4, 4);
            Array<StoryCurveCursor> cursors(allocator);
            cursors.resize(channels);
            if (channels)
                std::memset(cursors.data(), 0, u64(channels) * sizeof(StoryCurveCursor));
            for (f32 t : {-1e3f, 0.0f, 0.5f, 7.25f, 1e3f})
                StoryCurve::evaluate_story(t, story, cursors.data());
            for (const StoryCurveCursor &cursor : cursors)
                sum += bits(cursor.output[0]);
        }
    const u8 *cursor = LevelResource::first_material_override(block);
    for (u32 i = LevelResource::num_material_overrides(block); i > 0; --i) {
        const LevelMaterialOverride entry = LevelResource::read_material_override(cursor);
        for (u32 k = 0; k < entry.slot_count; ++k)
            sum += u32(LevelResource::material_slot(entry, k).material) + entry.unit_index;
    }
    u64 navigation_size = 0;
    const void *navigation = LevelResource::navigation_data(block, navigation_size);
    if (navigation_size)
        sum += static_cast<const u8 *>(navigation)[navigation_size - 1];
    g_sink = sum + blob.size();
}

} // namespace level_resource_fuzz

IRONFERN_FUZZ_TARGET(level_resource)
{
    using namespace ironfern;
    fuzz::CheckedAllocator allocator("level_resource");
    {
        SharedRef<InputStream> stream =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data, size), allocator);
        StreamReader reader(allocator, stream);
        void *block = LevelResource::load(IdString64("fuzz").id, reader, allocator, nullptr);
        if (block) {
            FUZZ_CHECK("level_resource", LevelResource::level_unit(block) != nullptr);
            level_resource_fuzz::read_everything(block, allocator);
            // With physics absent the SDK never reaches its job manager, so none is built for it.
            PhysicsSdk physics(*reinterpret_cast<JobManager *>(&allocator), PhysicsSdkConfig{});
            LevelResource::bring_in(block, &physics);
            LevelResource::bring_out(block, &physics);
            LevelResource::unload(block, allocator, nullptr);
        }
    }
}
