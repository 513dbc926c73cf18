// Light profiles: the cone a profile covers, and their atlas slots through the resource callbacks: one row each in
// "ies_atlas" with the profile as user data, none for the profiles past the rows or whose row lies outside the file,
// and no copy left queued once a profile is gone.
#include "render/ies_resource.h"

#include "foundation/id_string.h"
#include "foundation/tagged_heap.h"
#include "render/render_context.h"
#include "render/render_globals.h"
#include "render/texture_atlas_registry.h"
#include "recording_render_device.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "support/log_lines.h"
#include "support/test_allocator.h"
#include "writers/ies_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace ironfern {
namespace ies_resource_test {

// The cone's angle is twice the largest angle of the profile, and it is narrow up to and including
// pi/3. A missing reference or a wrong tag gives a wide cone of the fixed angle 3.14159.
TEST(IesProfileCone, NarrowFlagAndAngle)
{
    const auto profile = [](f32 largest) {
        return test::write_ies_profile(largest, {0x3c00});
    };
    // The case owns the bytes because a reference holds just a pointer to them; they must stay
    // alive while the cone is computed.
    struct Case {
        const char *what;
        std::vector<u8> bytes;
        u32 tag;
        bool narrow;
        f32 angle;
    };
    const f32 third = 1.0471976f;
    // The limit is tested to the last bit: pi/3 itself is narrow with angle 2.094, while the next
    // larger float is wide. The wrong-tag case uses 0.5, which would be narrow with angle 1 if the
    // tag were ignored. Its fallback 3.14159 differs from the 3.1415927 that pi/2 yields, so the
    // two paths cannot be confused.
    const Case cases[] = {
        {"exactly pi/3 is narrow", profile(third), IES_PROFILE_TAG, true, 2.0f * third},
        {"pi/2", profile(1.5707964f), IES_PROFILE_TAG, false, 3.1415927f},
        {"just past pi/3", profile(std::nextafter(third, 2.0f)), IES_PROFILE_TAG, false,
         2.0f * std::nextafter(third, 2.0f)},
        {"a wrong tag", profile(0.5f), 0x313ebdeeu, false, 3.14159f},
    };
    for (const Case &c : cases) {
        const IesProfileRef ref{c.tag, 0, c.bytes.data()};
        const IesCone cone = ies_profile_cone(&ref);
        EXPECT_EQ(cone.narrow, c.narrow) << c.what;
        EXPECT_EQ(cone.angle, c.angle) << c.what;
    }
    EXPECT_FALSE(ies_profile_cone(nullptr).narrow);
    EXPECT_EQ(ies_profile_cone(nullptr).angle, 3.14159f);
    // A comparison with not-a-number is false, so the result shows which way round the limit is
    // tested. Only the flag is checked, as the angle would be not a number and equal to nothing.
    const std::vector<u8> nan = profile(std::nanf(""));
    const IesProfileRef ref{IES_PROFILE_TAG, 0, nan.data()};
    EXPECT_TRUE(ies_profile_cone(&ref).narrow) << "not a number counts as narrow";
}

class IesResourceTest : public ::testing::Test {
protected:
    IesResourceTest()
    {
        // The registry lives in the render globals, so they come before the atlas is added. The
        // atlas is 8 texels wide and 3 high, which makes three slots of one row.
        render_globals_init();
        device.set_tagged_heap(&heap);
        resources = device.new_resource_context();
        atlas = registry().add(IdString32("ies_atlas").id, row_core(8, 3), resources);
    }
    ~IesResourceTest() override
    {
        // The textures are released through the resource context, so this precedes the release of
        // that context and the end of the globals that own the registry. The packet heap goes
        // last; tag 0 is the one drawn for `packets`.
        registry().release_all(resources);
        device.release_resource_context(resources);
        render_globals_shutdown();
        heap.free_tag(0);
        heap.release_tag(0);
        heap.release_allocator(packets);
    }

    // One layer and one mip level of 16-bit texels, so a full row of 8 texels takes 16 bytes.
    static TextureDescriptionCore row_core(u32 width, u32 height)
    {
        TextureDescriptionCore c;
        c.format = PIXEL_FORMAT_R16F;
        c.width = width;
        c.height = height;
        c.layers = 1;
        c.mip_levels = 1;
        return c;
    }
    // Fetched anew at each call, since the globals are started and shut down for every test.
    static TextureAtlasRegistry &registry() { return *render_globals_texture_atlas_registry(); }

    // Load and bring in, as the resource manager does with a profile that arrived whole.
    IesResource *load(const char *name, const std::vector<u8> &bytes)
    {
        SharedRef<InputStream> stream =
            SharedRef<InputStream>::adopt(memory.make_new<MemoryInputStream>(bytes.data(), bytes.size()), memory);
        StreamReader reader(memory, stream);
        auto *resource = static_cast<IesResource *>(ies_resource_load(nullptr, IdString64(name).id, reader, memory,
                                                                      nullptr));
        EXPECT_NE(resource, nullptr) << "a profile always loads";
        // Loading alone takes no row. The slot is claimed and the copy of the texels queued here,
        // which is why the tests look at `in_atlas` after this step.
        ies_resource_bring_in(nullptr, resource);
        return resource;
    }
    // The order is required: bringing out gives back the row and drops a queued copy while the
    // texels still exist, and unloading then frees them.
    void unload(IesResource *resource)
    {
        ies_resource_bring_out(nullptr, resource);
        ies_resource_unload(nullptr, resource, memory, nullptr);
    }
    // Flushes the queue into a fresh context and counts its entries, one per copy. The context is
    // released without being executed. The queue is empty afterwards, so a second call counts
    // later copies alone.
    u32 flushed_copies()
    {
        RenderContext *context = device.new_render_context();
        context->set_packet_allocator(packets);
        registry().flush(*context);
        const u32 n = context->entries().size();
        device.release_render_context(context);
        return n;
    }

    // Declared from the bottom up: the heap draws on `backing`, the packets on the heap, and the
    // device uses the heap, so they are destroyed in the opposite order.
    test::TestAllocator backing{"heap"};
    TaggedHeap heap{backing, 4096, 0x20000};
    TaggedHeapAllocator *packets = heap.acquire_allocator(heap.new_tag());
    test::RecordingRenderDevice device;
    RenderResourceContext *resources = nullptr;
    TextureDescription *atlas = nullptr;
    test::TestAllocator memory{"ies"};
};

TEST_F(IesResourceTest, EachProfileTakesARowUntilTheRowsRunOut)
{
    const std::vector<u16> row = {0x3c00, 0x3800, 0x3400, 0, 0, 0, 0, 0};
    // Four profiles for three rows, so the last one finds the atlas full.
    IesResource *profiles[4];
    for (u32 i = 0; i < 4; ++i)
        profiles[i] = load(("ies/p" + std::to_string(i)).c_str(), test::write_ies_profile(0.5f, row));
    for (u32 i = 0; i < 3; ++i) {
        const TextureAtlasSlot slot = TextureAtlasSlot::find(IdString32("ies_atlas").id, profiles[i]->name);
        EXPECT_EQ(slot.slot, i);
        EXPECT_EQ(slot.handle, atlas->handle);
        ASSERT_NE(slot.user_data, nullptr);
        // The user data is the reference itself, copied out here. It points at the loaded profile
        // without copying it, and the cone read through it is 2 * 0.5 = 1.
        IesProfileRef ref;
        std::memcpy(&ref, slot.user_data, sizeof ref);
        EXPECT_EQ(ref.tag, IES_PROFILE_TAG);
        EXPECT_EQ(ref.profile, profiles[i]->profile);
        EXPECT_EQ(ies_profile_cone(&ref).angle, 1.0f);
    }
    EXPECT_FALSE(profiles[3]->in_atlas) << "past the rows: loaded, without a slot";
    EXPECT_EQ(TextureAtlasSlot::find(IdString32("ies_atlas").id, profiles[3]->name).user_data, nullptr);
    EXPECT_EQ(flushed_copies(), 3u);

    // A freed row goes to the next profile.
    unload(profiles[1]);
    // Row 1 is free again and goes to the newly loaded profile. The fourth profile, which was
    // turned away earlier, is not moved into it.
    profiles[1] = load("ies/again", test::write_ies_profile(0.5f, row));
    EXPECT_EQ(TextureAtlasSlot::find(IdString32("ies_atlas").id, profiles[1]->name).slot, 1u);
    for (IesResource *p : profiles)
        unload(p);
}

TEST_F(IesResourceTest, AProfileGoneBeforeTheFlushLeavesNoCopy)
{
    IesResource *p = load("ies/brief", test::write_ies_profile(0.5f, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(p->in_atlas);
    // The queued copy refers to the texels in the loaded profile, so it must not outlive it;
    // unloading takes the count back to 0.
    EXPECT_EQ(registry().pending_copy_count(), 1u);
    unload(p);
    EXPECT_EQ(registry().pending_copy_count(), 0u);
    EXPECT_EQ(flushed_copies(), 0u) << "the flush must not read the freed texels";
}

TEST_F(IesResourceTest, ARowOutsideTheFileLoadsWithoutASlotAndSaysSo)
{
    struct Case {
        const char *what;
        std::vector<u8> bytes;
    };
    // The raw header's last two values are the offset of the row and its number of texels, two
    // bytes each. In the first case 16 + 9 * 2 = 34 is past a file of 32 bytes. In the wrapping
    // case 0xfffffff0 + 2 * 0x80000010 = 0x200000010, whose low 32 bits are 16, inside the 20-byte
    // file. The fourth case is one byte short of the 16-byte header.
    const Case cases[] = {
        {"past the end", test::write_ies_profile_raw({0, 0.5f, 16, 9}, {1, 2, 3, 4, 5, 6, 7, 8}, 16)},
        // 64-bit sums: the offset plus the row does not wrap back into the file.
        {"wrapping", test::write_ies_profile_raw({0, 0.5f, 0xfffffff0u, 0x80000010u}, {1, 2}, 16)},
        {"no texels", test::write_ies_profile_raw({0, 0.5f, 16, 0}, {1}, 16)},
        {"shorter than the header", std::vector<u8>(15, 0)},
        {"empty", {}},
    };
    for (const Case &c : cases) {
        // A new capture for each case, so the count of one error belongs to this load alone.
        test::LogLines log;
        IesResource *p = load("ies/bad", c.bytes);
        ASSERT_NE(p, nullptr) << c.what;
        EXPECT_FALSE(p->row_fits) << c.what;
        EXPECT_FALSE(p->in_atlas) << c.what;
        ASSERT_EQ(log.errors.size(), 1u) << c.what;
        EXPECT_NE(log.errors[0].find("IesProfile: light profile `"), std::string::npos) << log.errors[0];
        unload(p);
    }
    EXPECT_EQ(registry().pending_copy_count(), 0u);
}

TEST_F(IesResourceTest, WithoutAnAtlasAProfileStillLoads)
{
    // Removes the atlas that the fixture added. The destructor releases once more, which then
    // meets an empty registry. The row still fits its file, since `row_fits` judges the bytes and
    // `in_atlas` the slot.
    registry().release_all(resources);
    IesResource *p = load("ies/alone", test::write_ies_profile(0.5f, {1, 2}));
    EXPECT_TRUE(p->row_fits);
    EXPECT_FALSE(p->in_atlas);
    unload(p);
}

} // namespace ies_resource_test
} // namespace ironfern
