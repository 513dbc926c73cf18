// The sample game's world (samples/hello: units/crate.unit, units/ground.unit, yard.level and its boot script), from
// the data this build made of it: the positions the boot script prints each frame are the poses it set, chained
// through the unit's nodes, the link and the level's placement, the heights of a lid its clip moves, and the height of
// a crate dropped on the yard's solid ground, falling and then at rest; and making a
// world, loading the level, spawning, linking, moving and destroying everything, a thousand times over, leaves every
// allocator where it started. The program and the sample's data are found in the build folder (IRONFERN_BUILD_DIR).
#include "animation/bones_resource.h"
#include "application/resource_type_registrations.h"
#include "foundation/allocator_registry.h"
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/physics_sdk.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/bundle_name.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "scene/local_transform.h"
#include "scene/unit_manager.h"
#include "support/run_program.h"
#include "support/temp_directory.h"
#include "world/level.h"
#include "world/level_resource.h"
#include "world/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace ironfern::application_test {
namespace sample_world_test {

using namespace test;

std::string build_dir()
{
    return std::getenv("IRONFERN_BUILD_DIR");
}

// The sample's poses, as its sources and boot script set them.
const Quaternion QUARTER_ROUND_Z = {0, 0, 0.70710678f, 0.70710678f};

Matrix4x4 pose(const Quaternion &rotation, f32 x, f32 y, f32 z)
{
    LocalTransform t = LocalTransform::identity();
    t.rotation = Matrix3x3::from_quaternion(rotation);
    t.position = {x, y, z};
    return t.matrix();
}

Matrix4x4 times(const Matrix4x4 &a, const Matrix4x4 &b)
{
    Matrix4x4 out;
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 4; ++c) {
            f32 sum = 0;
            for (u32 k = 0; k < 4; ++k)
                sum += a.m[4 * r + k] * b.m[4 * k + c];
            out.m[4 * r + c] = sum;
        }
    return out;
}

// Frame n's world matrices of the printed nodes, in the order printed: mover root and lid, rider root and lid, the
// level's crate's lid.
std::vector<Matrix4x4> expected_frame(u32 n)
{
    const Matrix4x4 lid = pose(Quaternion::identity(), 0, 0.5f, 0);
    const Matrix4x4 mover = pose(QUARTER_ROUND_Z, f32(n), 0, 0);
    // Linked under the mover: the rider's root pose is reset, then its position set in the mover's frame.
    const Matrix4x4 rider = times(pose(Quaternion::identity(), 0, 2, 0), mover);
    const Matrix4x4 yard_crate = pose(QUARTER_ROUND_Z, 2, 0, 3);
    return {mover, times(lid, mover), rider, times(lid, rider), times(lid, yard_crate)};
}

TEST(SampleWorld, TheBootScriptPrintsThePosesItSetInBothDataLayouts)
{
    TempDirectory dir;
    setenv("XDG_DATA_HOME", (dir / "user_data").c_str(), 1);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    const char *const frame_line = "frame %u: mover root (%f, %f, %f) lid (%f, %f, %f), rider root (%f, %f, %f) lid "
                                   "(%f, %f, %f), yard crate lid (%f, %f, %f)";
    for (const auto &[option, layout] :
         {std::pair<std::string, std::string>{"--data-dir", "database"}, {"--bundle-dir", "bundles"}}) {
        const RunResult run = run_program({build_dir() + "/src/main/ironfern", option,
                                           build_dir() + "/samples/hello/" + layout, "--no-rendering", "--no-console"},
                                          dir.path());
        const std::string output = run.out + run.err;
        ASSERT_EQ(run.exit_code, 0) << layout << "\n" << output;
        EXPECT_NE(output.find("the level placed a crate, 4 units in the world"), std::string::npos) << output;
        EXPECT_NE(output.find("1 units left"), std::string::npos) << output << " (the bobber stays for its chime)";
        // The crate's flow set its lamp as it spawned.
        EXPECT_NE(output.find("the yard crate's lamp shines at 2.5 in (1, 0.5, 0.25)"), std::string::npos) << output;
        // The crate's sub-objects, as many as its sources give.
        const size_t made_of = output.find("the yard crate's box is ");
        ASSERT_NE(made_of, std::string::npos) << output;
        EXPECT_NE(output.find(" lights, ", made_of), std::string::npos) << output;
        // The boot package's master and bank load through their checks, and the sound system is made of the master.
        EXPECT_NE(output.find("Sound system made with the master"), std::string::npos) << output;
        EXPECT_EQ(output.find("[Sonella] error"), std::string::npos) << output;
        u32 frames = 0;
        std::istringstream lines(output);
        for (std::string text; std::getline(lines, text);) {
            const size_t at = text.find("frame ");
            u32 frame = 0;
            f32 v[15];
            if (at == std::string::npos ||
                std::sscanf(text.c_str() + at, frame_line, &frame, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                            &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13], &v[14]) != 16)
                continue;
            EXPECT_EQ(frame, frames + 1) << layout;
            const std::vector<Matrix4x4> want = expected_frame(frame);
            for (u32 node = 0; node < want.size(); ++node)
                for (u32 axis = 0; axis < 3; ++axis)
                    EXPECT_NEAR(v[3 * node + axis], want[node].m[12 + axis], 1e-3f)
                        << layout << ", frame " << frame << ", printed node " << node << ", axis " << axis;
            ++frames;
        }
        EXPECT_EQ(frames, 3u) << layout << "\n" << output;
        // The bobber's lid, its clip stepped by the script: the rest height, on the way up, then the clip's key.
        u32 bobbed = 0;
        std::istringstream bob_lines(output);
        for (std::string text; std::getline(bob_lines, text);) {
            const size_t at = text.find("frame ");
            u32 frame = 0;
            f32 time = 0, height = 0;
            if (at == std::string::npos ||
                std::sscanf(text.c_str() + at, "frame %u: the bobber's clip at %f s, its lid at height %f", &frame,
                            &time, &height) != 3)
                continue;
            EXPECT_FLOAT_EQ(time, 0.5f * f32(frame - 1)) << layout;
            if (frame == 2) {
                EXPECT_GT(height, 0.55f) << layout;
                EXPECT_LT(height, 0.75f) << layout;
            } else {
                EXPECT_NEAR(height, frame == 1 ? 0.5f : 0.75f, 1e-3f) << layout << ", frame " << frame;
            }
            ++bobbed;
        }
        EXPECT_EQ(bobbed, 3u) << layout << "\n" << output;
        // The dropped crate: spawned with its root 1.25 m up, it falls onto the yard's ground and comes to rest with
        // its root at half its height, 0.25 m (half a metre across).
        std::vector<f32> heights;
        std::istringstream drop_lines(output);
        for (std::string text; std::getline(drop_lines, text);) {
            const size_t at = text.find("drop frame ");
            u32 frame = 0;
            f32 height = 0;
            if (at == std::string::npos ||
                std::sscanf(text.c_str() + at, "drop frame %u: the crate at height %f", &frame, &height) != 2)
                continue;
            EXPECT_EQ(frame, heights.size() + 1) << layout;
            heights.push_back(height);
        }
        ASSERT_GE(heights.size(), 30u) << layout << "\n" << output;
        EXPECT_LT(heights[0], 1.25f) << layout;
        for (u32 f = 1; f < 10; ++f)
            EXPECT_LT(heights[f], heights[f - 1]) << layout << ", drop frame " << f + 1 << ": falling";
        EXPECT_LT(*std::min_element(heights.begin(), heights.end()), 0.26f) << layout << ": it reaches the ground";
        for (size_t f = heights.size() - 5; f < heights.size(); ++f)
            EXPECT_NEAR(heights[f], 0.25f, 1e-3f) << layout << ", drop frame " << f + 1 << ": at rest";
    }
}

// Every registered allocator's bytes in use, and each proxy's count of blocks, by address.
std::map<const Allocator *, std::pair<u64, u64>> allocator_counts()
{
    std::map<const Allocator *, std::pair<u64, u64>> counts;
    allocator_registry()->for_each([&](Allocator &allocator) {
        auto *proxy = dynamic_cast<ProxyAllocator *>(&allocator);
        counts[&allocator] = {allocator.total_allocated(), proxy ? proxy->live_blocks() : 0};
        return true;
    });
    return counts;
}

TEST(SampleWorld, AThousandCreateLoadDestroyCyclesLeaveEveryAllocatorAtItsStartingCount)
{
    const IdString64 CRATE("units/crate"), GROUND("units/ground"), YARD("yard");
    // In the order the boot package lists them, which is the bundle's: its reader reads ahead.
    const std::vector<std::pair<u64, u64>> resources = {{LevelResource::RESOURCE_TYPE, YARD.id},
                                                        {UnitResource::RESOURCE_TYPE, CRATE.id},
                                                        {UnitResource::RESOURCE_TYPE, GROUND.id},
                                                        {BonesResource::RESOURCE_TYPE, CRATE.id}};
    ProxyAllocator thread_allocator{"sample_world_threads", *default_allocator(), 1};
    ProxyAllocator unit_allocator{"sample_world_units", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    create_unit_manager();
    {
        // The boot package's bundle of the sample, as the data tool built it.
        const std::string bundles = build_dir() + "/samples/hello/bundles";
        char boot[BUNDLE_NAME_CAPACITY];
        bundle_name(IdString64("boot").id, boot);
        const std::string stream = std::string(boot) + ".stream";
        DiskFileSystem file_system(bundles.c_str());
        BundleReader bundle(file_system, boot, std::filesystem::exists(bundles + "/" + stream) ? stream.c_str() : "");
        ASSERT_NE(bundle.read_index(), nullptr) << bundles << "/" << boot;
        ResourceLoader loader{threads, nullptr};
        auto manager = std::make_unique<ResourceManager>(loader);
        register_resource_types(*manager, ResourceTypeContext{nullptr, nullptr, &unit_allocator, nullptr});
        for (auto [type, name] : resources)
            manager->load(type, name, &bundle);
        manager->flush();
        const void *yard = manager->get(LevelResource::RESOURCE_TYPE, YARD.id);
        ASSERT_NE(yard, nullptr);
        PhysicsSdk physics{job_manager, PhysicsSdkConfig{}};
        RenderWorldProxy proxy;

        auto cycle = [&](u32 n) {
            World *world =
                default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, &physics, nullptr,
                                                     nullptr, nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
            Level *level = world->load_level(yard, Matrix4x4::identity(), 0);
            Unit *mover = world->spawn_unit_at_pose(CRATE, pose(QUARTER_ROUND_Z, 0, 0, 0));
            Unit *rider = world->spawn_unit_at_pose(CRATE, pose(Quaternion::identity(), 0, 0, 5));
            EXPECT_TRUE(level && mover && rider && world->link_unit(rider, 0, mover, 0));
            // The yard's four cells; (2, 1) lies in the north-east one.
            EXPECT_TRUE(level && level->navigation_mesh().polygon_count() == 4 &&
                        level->navigation_mesh().find_polygon({2, 1, 3}) == 3);
            // The crate's bones are loaded: every crate has an animation blender to make and free.
            EXPECT_TRUE(mover && mover->blender);
            for (u32 frame = 1; frame <= 2 && mover; ++frame) {
                mover->scene_graph.local[0].position = {f32(n + frame), 0, 0};
                mover->scene_graph.mark_dirty(0);
                world->update(1.0f / 30, 1.0f / 30);
            }
            if (rider)
                world->destroy_unit(rider);
            if (mover)
                world->destroy_unit(mover);
            if (level)
                world->destroy_level(level);
            default_allocator()->make_delete(world);
        };
        // The first cycles make what every later one reuses: the pools a world's systems keep, and the unit
        // manager's slots, as a freed unit handle waits for REUSE_THRESHOLD more before its slot is reused.
        for (u32 n = 0; n < UnitManager::REUSE_THRESHOLD; ++n)
            cycle(n);
        const auto start = allocator_counts();
        for (u32 n = 0; n < 1000; ++n)
            cycle(n);
        const auto end = allocator_counts();
        for (const auto &[allocator, count] : start) {
            auto found = end.find(allocator);
            ASSERT_NE(found, end.end());
            const auto *proxy = dynamic_cast<const ProxyAllocator *>(allocator);
            EXPECT_EQ(found->second, count) << (proxy && proxy->name() ? proxy->name() : "an allocator");
        }
        for (auto [type, name] : resources)
            manager->unload(type, name, &bundle);
    }
    destroy_unit_manager();
}

} // namespace sample_world_test
} // namespace ironfern::application_test
