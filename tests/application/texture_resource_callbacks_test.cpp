// The "texture" type as the engine registers it, through the resource manager with a recording render device behind
// its render hooks: a texture loads with its GPU texture, lookups fall back to the settings' fallback texture, a
// file cut short is a missing resource, and unloading releases the GPU texture.
#include <gtest/gtest.h>

#include "application/resource_type_registrations.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/tagged_heap.h"
#include "foundation/thread_registry.h"
#include "render/recording_render_device.h"
#include "render/render_globals.h"
#include "render/texture_resource.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "support/temp_directory.h"
#include "support/test_allocator.h"
#include "writers/bundle_writer.h"
#include "writers/texture_writer.h"

#include <memory>
#include <vector>

namespace ironfern::application_test {
namespace texture_resource_callbacks_test {

using namespace test;

const u64 STONE = IdString64("textures/stone").id;
const u64 MISSING = IdString64("textures/missing").id;
const u64 CUT = IdString64("textures/cut").id;

// Builds a complete texture resource around a square DDS image with four bytes per texel, all
// 0x42. A size of 4 gives 64 bytes of texels.
std::vector<u8> bgra_texture(u32 size)
{
    DdsHeaderFields f = dds_bgra_fields(size, size);
    return write_texture_resource(TextureHeaderFields{}, write_dds_file(f, std::vector<u8>(size * size * 4, 0x42)));
}

// Member order matters: the registry is built on the allocator and the heap on heap_backing, so
// each is declared after what it uses and destroyed before it. Loader, manager and bundle are made
// in SetUp, since they need further steps in between.
struct TextureManagerFixture : ::testing::Test {
    ProxyAllocator allocator{"texture_callbacks_test", *default_allocator(), 1};
    ThreadRegistry registry{allocator, "main"};
    TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    TestAllocator heap_backing{"heap"};
    TaggedHeap heap{heap_backing, 4096, 0x20000};
    RecordingRenderDevice device;
    std::unique_ptr<ResourceLoader> loader;
    std::unique_ptr<ResourceManager> manager;
    std::unique_ptr<BundleReader> bundle;

    // The render hooks are static so that they can be passed as plain functions; `user` is the
    // device that SetUp hands to set_render_callbacks.
    static void *new_context(void *user) { return static_cast<RenderDevice *>(user)->new_resource_context(); }
    static void execute(void *user, void *context)
    {
        auto *c = static_cast<RenderResourceContext *>(context);
        // The device takes an array of contexts, so the single one is passed as an array of length
        // 1 through the address of the local pointer.
        static_cast<RenderDevice *>(user)->execute_resource_contexts(1, &c, 0);
    }
    static void release(void *user, void *context)
    {
        static_cast<RenderDevice *>(user)->release_resource_context(static_cast<RenderResourceContext *>(context));
    }
    // Has nothing to do, because execute passes the context to the device directly within its own
    // call.
    static void wait(void *) {}

    void SetUp() override
    {
        device.set_tagged_heap(&heap);
        // Loader and manager exist before the first assertion below. If SetUp stops early, the
        // test body is skipped but TearDown still runs, and it uses the manager.
        loader = std::make_unique<ResourceLoader>(registry, nullptr);
        manager = std::make_unique<ResourceManager>(*loader);
        register_resource_types(*manager, ResourceTypeContext{nullptr, nullptr, nullptr, nullptr});
        // The hooks must be in place before the first load, because the GPU texture is created
        // through them.
        manager->set_render_callbacks(&device, new_context, execute, release, wait);
        BundleWriter writer;
        std::vector<u8> cut = bgra_texture(4);
        // Leaves 202 bytes, so the texture data ends too early. The bundle around it is written
        // normally, which means that the entry is found and only its content is short.
        cut.resize(152 + 50);
        writer.resource(TEXTURE_RESOURCE_TYPE, STONE, bgra_texture(8))
            .resource(TEXTURE_RESOURCE_TYPE, MISSING, bgra_texture(4))
            .resource(TEXTURE_RESOURCE_TYPE, CUT, cut);
        ASSERT_TRUE(write_whole_file(directory / "textures", writer.bundle()));
        ASSERT_TRUE(write_whole_file(directory / "textures.stream", writer.stream_file()));
        bundle = std::make_unique<BundleReader>(file_system, "textures", "textures.stream");
        ASSERT_NE(bundle->read_index(), nullptr);
    }
    void TearDown() override
    {
        // The hooks are taken out before the manager goes. The manager is then destroyed before
        // the loader, because it was built on a reference to it.
        manager->set_render_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr);
        manager.reset();
        loader.reset();
        bundle.reset();
    }
    void load(u64 name)
    {
        manager->load(TEXTURE_RESOURCE_TYPE, name, bundle.get());
        // Finishes the queued load, so that callers can look the resource up and count packets
        // right afterwards.
        manager->flush();
    }
};

TEST_F(TextureManagerFixture, LoadsWithItsGpuTextureAndReleasesItOnUnload)
{
    load(STONE);
    TextureDescription *stone = get_texture_resource(STONE, *manager);
    ASSERT_NE(stone, nullptr);
    EXPECT_EQ(stone->core.width, 8u);
    EXPECT_EQ(stone->resource_name, STONE);
    // Kept in a local because the description is gone after the unload, while the release packet
    // must still be compared with it.
    const u32 handle = stone->handle;
    EXPECT_NE(handle & 0xffffff, 0xffffffu);
    ASSERT_EQ(device.packets.size(), 1u);
    EXPECT_EQ(device.packets[0].kind, CREATE_TEXTURE);
    EXPECT_EQ(device.packets[0].handle(), handle);

    device.packets.clear();
    EXPECT_TRUE(manager->unload(TEXTURE_RESOURCE_TYPE, STONE, bundle.get()));
    ASSERT_EQ(device.packets.size(), 1u);
    EXPECT_EQ(device.packets[0].kind, RELEASE_TEXTURE);
    EXPECT_EQ(device.packets[0].handle(), handle);
    EXPECT_EQ(get_texture_resource(STONE, *manager), nullptr);
}

TEST_F(TextureManagerFixture, LookupsFallBackAndAFileCutShortIsMissing)
{
    load(MISSING);
    // Without a fallback a lookup of something not loaded gives null. The same lookup after
    // set_fallback gives the fallback's own description, which the pointer comparisons check.
    EXPECT_EQ(get_texture_resource(CUT, *manager), nullptr);
    ASSERT_TRUE(manager->set_fallback(TEXTURE_RESOURCE_TYPE, MISSING));
    TextureDescription *fallback = get_texture_resource(MISSING, *manager);
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(get_texture_resource(IdString64("textures/never_loaded").id, *manager), fallback);

    // Drops the packets from loading the fallback, so that the emptiness check below sees only
    // what the short file causes.
    device.packets.clear();
    load(CUT);
    EXPECT_EQ(get_texture_resource(CUT, *manager), fallback);
    // Nothing was made of the short file, so nothing is released either.
    EXPECT_TRUE(device.packets.empty());
    manager->unload(TEXTURE_RESOURCE_TYPE, CUT, bundle.get());
    EXPECT_TRUE(manager->unload(TEXTURE_RESOURCE_TYPE, MISSING, bundle.get()));
}

} // namespace texture_resource_callbacks_test
} // namespace ironfern::application_test
