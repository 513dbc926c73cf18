// Scene resources (bundles and mods carry them): the input is one "scene" resource stream. A stream the reader takes
// gets its device objects, is looked up by every mesh name, ray-cast against each geometry, and brought in and out
// through the physics layer; whatever the input, destroying the resource must give back every block, and nothing
// may read outside the input.
#include "checked_allocator.h"
#include "fuzz_target.h"
#include "physics/physics_sdk.h"
#include "render/mesh_geometry.h"
#include "render/scene_resource.h"
#include "resource/memory_input_stream.h"

IRONFERN_FUZZ_TARGET(scene_resource)
{
    using namespace ironfern;
    fuzz::CheckedAllocator allocator("scene_resource");
    {
        SharedRef<InputStream> stream =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data, size), allocator);
        StreamReader reader(allocator, stream);
        SceneResource *scene = allocator.make_new<SceneResource>(allocator);
        const char *error = nullptr;
        if (scene->read(reader, error)) {
            scene->create_render_resources(nullptr);
            for (u32 name : scene->mesh_names) {
                const SceneMesh found = SceneResource::find_mesh(scene, name);
                FUZZ_CHECK("scene_resource", found.geometry != nullptr);
                const f32 origin[3] = {0.25f, 0.5f, -10}, direction[3] = {0, 0, 1};
                f32 distance = 100, normal[3];
                u32 triangle;
                if (found.geometry->raycast(origin, direction, distance, normal, triangle))
                    FUZZ_CHECK("scene_resource", triangle < found.geometry->index_buffer.index_count / 3);
            }
            // With physics absent the SDK never reaches its job manager, so none is built for it.
            PhysicsSdk physics(*reinterpret_cast<JobManager *>(&allocator), PhysicsSdkConfig{});
            scene->create_physics_meshes(physics);
            for (u32 name : scene->triangle_mesh_names)
                (void)SceneResource::find_triangle_mesh(scene, name);
            scene->release_physics_meshes(physics);
            scene->release_render_resources(nullptr);
        } else {
            FUZZ_CHECK("scene_resource", error != nullptr);
        }
        allocator.make_delete(scene);
    }
}
