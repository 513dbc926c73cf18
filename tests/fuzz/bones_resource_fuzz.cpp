// The "bones" resource a unit or an entity names for its blender. The input is the resource's bytes, loaded through
// the type's load callback as the loader thread does; what it accepts is made into a blender and a scene-graph
// writer over a graph naming a few of its bones, every LOD is applied and a pose written: poses, node maps and LOD
// bone counts must stay inside what the resource declares, which the address sanitizer sees.
#include "animation/animation_blender.h"
#include "animation/animation_blender_to_scene_graph.h"
#include "animation/animation_player.h"
#include "animation/bones_resource.h"
#include "checked_allocator.h"
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "fuzz_target.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "scene/local_transform.h"
#include "scene/scene_graph.h"

IRONFERN_FUZZ_TARGET(bones_resource)
{
    using namespace ironfern;
    constexpr const char *NAME = "bones_resource";
    fuzz::CheckedAllocator allocator(NAME);
    void *loaded = nullptr;
    {
        SharedRef<InputStream> memory =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data, size), allocator);
        StreamReader reader(allocator, memory);
        loaded = load_bones_resource(nullptr, IdString64("fuzz").id, reader, allocator, nullptr);
    }
    FUZZ_CHECK(NAME, (loaded != nullptr) == check_bones_resource(data, size, "fuzz"));
    if (!loaded)
        return;
    const BonesResource &bones = *static_cast<const BonesResource *>(loaded);
    // Large skeletons are legal; the blender's poses for them are not what this target looks at.
    if (bones.bone_count() <= 4096) {
        ProxyAllocator threads_allocator("bones_resource_fuzz_threads", *default_allocator(), 1);
        ThreadRegistry threads(threads_allocator, "main");
        ThreadPool pool(threads_allocator, 0, threads, 0);
        JobManager jobs(threads_allocator, pool);
        AnimationPlayer players(jobs);
        SceneGraph graph(3);
        for (u32 i = 0; i < 3; ++i) {
            graph.local[i] = LocalTransform::identity();
            graph.links[i] = 0;
            graph.names[i] = IdString32::from_id(i < bones.bone_count() ? bones.bone_name(i) : 0);
        }
        {
            AnimationBlender blender(players, &bones, nullptr);
            AnimationBlenderToSceneGraph writer(blender, &graph, &bones);
            blender.has_pose = true;
            blender.root_mode = AnimationBlender::POSITION;
            for (u32 lod = 0; lod < bones.lod_count(); ++lod) {
                FUZZ_CHECK(NAME, bones.lod_bone_count(lod) <= bones.bone_count());
                blender.set_bones_lod(bones.lod_bone_count(lod));
                blender.blend_layers();
                writer.write(true);
            }
        }
    }
    allocator.deallocate(loaded);
}
