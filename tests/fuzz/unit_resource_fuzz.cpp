// Unit resources (bundles and mods carry them): the input is one "unit" resource stream. A stream the reader takes
// is then bound (geometry data table), queried (channels), its scene graph linked to another unit's and updated,
// and brought in and out; whatever the input, destroying the resource must give back every block, and nothing may
// read outside the input or outside either graph.
#include "checked_allocator.h"
#include "fuzz_target.h"
#include "physics/physics_sdk.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"

IRONFERN_FUZZ_TARGET(unit_resource)
{
    using namespace ironfern;
    fuzz::CheckedAllocator allocator("unit_resource");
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
            // Linked to another unit: a one-node parent graph, as small as any unit's, which every linked node of
            // the copy then reads; the sweeps must stay inside both graphs' arrays.
            if (unit->scene_graph.node_count) {
                SceneGraph parent(1, allocator);
                parent.local[0] = LocalTransform::identity();
                parent.links[0] = make_link(LINK_ROOT, 0);
                parent.dirty.set_all();
                parent.update();
                SceneGraph child(unit->scene_graph, allocator);
                child.local[0] = LocalTransform::identity();
                child.mark_dirty(0);
                FUZZ_CHECK("unit_resource", child.link_to_graph(0, parent, 0));
                child.dirty.set_all();
                child.update();
                child.unlink_from_graph();
                child.update_from_root(Matrix4x4::identity());
            }
            // With physics absent the SDK never reaches its job manager, so none is built for it.
            PhysicsSdk physics(*reinterpret_cast<JobManager *>(&allocator), PhysicsSdkConfig{});
            unit->create_physics_meshes(physics);
            unit->release_physics_meshes(physics);
            unit->release_render_resources(nullptr);
        } else {
            FUZZ_CHECK("unit_resource", error != nullptr);
        }
        allocator.make_delete(unit);
    }
}
