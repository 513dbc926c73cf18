// The "scene" type's callbacks as the engine runs them: the load refuses damaged streams naming the scene, frees
// what it built and never sizes memory from a claimed count; a scene loads and unloads without an application.
#include "application/scene_resource_callbacks.h"
#include "foundation/id_string.h"
#include "render/scene_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/shared_ref.h"
#include "resource/stream_reader.h"
#include "support/log_lines.h"
#include "support/scene_resource_fixture.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ironfern::application_test {
namespace scene_resource_callbacks_test {

using namespace test;

const u64 SCENE_NAME = IdString64("scenes/cliff").id;

void *load_scene_bytes(const std::vector<u8> &bytes, size_t size, Allocator &allocator)
{
    TestAllocator stream_allocator("stream");
    SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
        stream_allocator.make_new<MemoryInputStream>(bytes.data(), size), stream_allocator);
    StreamReader reader(stream_allocator, stream);
    return scene_resource_load(nullptr, SCENE_NAME, reader, allocator, nullptr);
}

TEST(SceneResourceLoad, DamagedStreamsAreRefusedNamingTheSceneWithoutLeaksOrHugeAllocations)
{
    const UnitWritten good = write_scene_resource(full_scene());
    const std::string name = format_id64(IdString64::from_id(SCENE_NAME));
    std::vector<std::vector<u8>> damaged;
    for (size_t cut = 0; cut < good.bytes.size(); cut += 7)
        damaged.emplace_back(good.bytes.begin(), good.bytes.begin() + cut);
    for (const auto &[count, offset] : good.counts) {
        (void)offset;
        UnitWritten written = good;
        corrupt_u32(written, count, 0xffffffffu);
        damaged.push_back(written.bytes);
    }
    for (size_t i = 0; i < damaged.size(); ++i) {
        LogLines log;
        TestAllocator allocator("scene");
        EXPECT_EQ(load_scene_bytes(damaged[i], damaged[i].size(), allocator), nullptr) << i;
        // A read past the data is also reported by the stream reader itself.
        ASSERT_FALSE(log.errors.empty()) << i;
        EXPECT_EQ(log.errors.back().rfind("Scene: scene `" + name + "` is damaged: ", 0), 0u) << log.errors.back();
        EXPECT_EQ(allocator.live_blocks(), 0u) << i;
        EXPECT_LT(allocator.bytes(), 1u << 20) << i;
    }
    TestAllocator allocator("scene");
    void *scene = load_scene_bytes(good.bytes, good.bytes.size(), allocator);
    ASSERT_NE(scene, nullptr);
    // Without an application there is no physics: bring-in and bring-out leave the cooked bytes to the unload.
    scene_resource_bring_in(nullptr, scene);
    EXPECT_EQ(SceneResource::find_triangle_mesh(static_cast<SceneResource *>(scene), SCENE_GROUND), nullptr);
    scene_resource_bring_out(nullptr, scene);
    scene_resource_unload(nullptr, scene, allocator, nullptr);
    EXPECT_EQ(allocator.live_blocks(), 0u);
    scene_resource_unload(nullptr, nullptr, allocator, nullptr);
}

} // namespace scene_resource_callbacks_test
} // namespace ironfern::application_test
