// Bones resources, scene graphs and a job manager for tests of blenders, their writers and the blender system.
#pragma once

#include "animation/animation_player.h"
#include "animation/animation_pose.h"
#include "animation/bones_resource.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "scene/local_transform.h"
#include "scene/scene_graph.h"

#include <cmath>
#include <vector>

namespace ironfern::test {

// Bone i is named 100 + i, so a graph made by named_graph maps bone i to node i.
inline std::vector<u32> bones_words(u32 bones, std::vector<u32> lods = {})
{
    std::vector<u32> words = {bones, u32(lods.size())};
    for (u32 i = 0; i < bones; ++i)
        words.push_back(100 + i);
    words.insert(words.end(), lods.begin(), lods.end());
    return words;
}

inline const BonesResource *as_bones(const std::vector<u32> &words)
{
    return reinterpret_cast<const BonesResource *>(words.data());
}

// n root nodes at identity named 100, 101, ...; plus `unnamed` more that no bone names.
struct NamedGraph {
    explicit NamedGraph(u32 n) : graph(n)
    {
        for (u32 i = 0; i < n; ++i) {
            graph.local[i] = LocalTransform::identity();
            graph.links[i] = 0;
            graph.names[i] = IdString32::from_id(100 + i);
        }
    }
    SceneGraph graph;
};

struct BlenderJobs {
    ProxyAllocator thread_allocator{"blender_test_threads", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager jobs{thread_allocator, pool};
    AnimationPlayer players{jobs};
};

inline Quaternion about_z_axis(f32 radians) { return {0.0f, 0.0f, std::sin(radians / 2), std::cos(radians / 2)}; }

// A pose of n bones whose bone i is at (x + i, 0, 0).
inline void fill_pose(AnimationPose &pose, f32 x)
{
    for (u32 i = 0; i < pose.bone_count(); ++i)
        pose.positions()[i] = {x + f32(i), 0.0f, 0.0f};
}

} // namespace ironfern::test
