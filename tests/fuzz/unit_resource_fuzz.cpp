// libFuzzer target for the unit resource reader: the input is one "unit" resource stream. A stream the reader takes
// is then bound (geometry data table), queried (channels) and brought in and out; whatever the input, destroying
// the resource must give back every block, and nothing may read outside the input.
#include "foundation/log.h"
#include "foundation/memory.h"
#include "physics/physics_sdk.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"
#include "support/test_allocator.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ironfern::memory_startup();
    ironfern::set_log_silenced(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const ironfern::u8 *data, size_t size)
{
    using namespace ironfern;
    test::TestAllocator allocator("unit_fuzz");
    {
        SharedRef<InputStream> stream =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data, size), allocator);
        StreamReader reader(allocator, stream);
        UnitResource *unit = allocator.make_new<UnitResource>(allocator);
        const char *error = nullptr;
        if (unit->read(reader, error)) {
            unit->create_render_resources(nullptr);
            unit->bind_geometry_data();
            for (MeshGeometry *geometry : unit->geometries) {
                for (u32 semantic = 0; semantic < VERTEX_SEMANTIC_COUNT; ++semantic)
                    if (const u8 *value = geometry->channel_data(semantic); value && geometry->vertex_buffer.vertex_count) {
                        // The last vertex's value lies inside the vertex data.
                        volatile u8 last = value[u64(geometry->vertex_buffer.vertex_count - 1) *
                                                     geometry->vertex_buffer.stride];
                        (void)last;
                    }
                (void)geometry->skin_weight_count();
            }
            PhysicsSdk physics(*reinterpret_cast<JobManager *>(&allocator), PhysicsSdkConfig{});
            unit->create_physics_meshes(physics);
            unit->release_physics_meshes(physics);
            unit->release_render_resources(nullptr);
        } else if (!error) {
            std::abort();
        }
        allocator.make_delete(unit);
    }
    if (allocator.live_blocks() != 0)
        std::abort();
    return 0;
}
