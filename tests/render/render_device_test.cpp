/*
 * Exercises a render device through the packets it emits. Targets are registered by recording an
 * allocate into a resource context and executing it, and a recording device keeps the resulting
 * packets for the tests to inspect. Targets that follow another one get an instance per swap chain
 * row, so a test registers targets, adds or removes rows, then resolves an address and row to an
 * instance. Further tests compare the sort of context entries with std::stable_sort, follow a
 * render context through release and reuse, and pin down the answers of the null device.
 */
#include "recording_render_device.h"
#include "render/null_render_device.h"
#include "render/render_handle_pool.h"
#include "render/render_resource.h"
#include "support/test_allocator.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

namespace ironfern {
namespace render_device_test {

using test::RecordedPacket;

// Builds a fresh device, heap and pair of back buffers for each test, so packets and registrations
// never carry over from one test to the next.
class RenderDeviceTest : public ::testing::Test {
protected:
    RenderDeviceTest()
    {
        device.set_tagged_heap(&heap);
        back_buffer[0].width = back_buffer[1].width = 1920;
        back_buffer[0].height = back_buffer[1].height = 1080;
        back_buffer[0].format = back_buffer[1].format = 28;
        // The top byte matches the type given to the constructor, and the low 24 bits are 1000 so
        // that the handle differs from the empty pattern 0xffffff. Both buffers share this handle,
        // so tests tell them apart by address.
        back_buffer[0].handle = back_buffer[1].handle = 3u << 24 | 1000;
    }

    // Makes an unregistered target sized as a fraction of the one it follows. It keeps the raw
    // pointer, so the followed object must outlive it and stay at the same address.
    RenderResource relative(RenderResource *follows, f32 scale)
    {
        RenderResource r(2);
        r.follows = follows;
        r.width_scale = r.height_scale = scale;
        r.mip_limit = 16;
        return r;
    }

    // Registers the target by its address, which is what resolve_render_target later looks up, so
    // the caller must keep the object in place. The context goes back to the device after its
    // commands have been executed.
    void allocate(RenderResource &target)
    {
        RenderResourceContext *context = device.new_resource_context();
        context->allocate(&target);
        device.execute_resource_contexts(1, &context, 0);
        device.release_resource_context(context);
    }

    // Takes the same path as allocate and must be given the very object that was registered, not a
    // copy.
    void release(RenderResource &target)
    {
        RenderResourceContext *context = device.new_resource_context();
        context->release(&target);
        device.execute_resource_contexts(1, &context, 0);
        device.release_resource_context(context);
    }

    // Counts packets of one kind since the list was last cleared. Tests that look at a later step
    // clear device.packets first, or the earlier creates and releases are included.
    u32 count(u32 kind) const
    {
        return u32(std::count_if(device.packets.begin(), device.packets.end(),
                                 [&](const RecordedPacket &p) { return p.kind == kind; }));
    }

    // Members are destroyed in reverse order of declaration, so the device goes before the heap it
    // was given, and the heap before its backing allocator.
    test::TestAllocator backing{"heap"};
    TaggedHeap heap{backing, 4096, 0x20000};
    test::RecordingRenderDevice device;
    RenderResource back_buffer[2] = {RenderResource(3), RenderResource(3)};
};

TEST_F(RenderDeviceTest, NewSwapChainMakesParentInstancesFirstAndSizesChildren)
{
    RenderResource parent = relative(device.back_buffer_proxy(), 1.0f);
    RenderResource half = relative(&parent, 0.5f);
    RenderResource tiny = relative(&parent, 0.0001f);
    tiny.format = 5;
    // The parent is deliberately left unregistered: the device can reach it just through the
    // follows pointers of the two children.
    allocate(half);
    allocate(tiny);
    EXPECT_TRUE(device.packets.empty()) << "no swap chain, so no instances yet";
    // The low 24 bits all set mean that the target itself has no object. Type 2 stays in the top
    // byte, and the real handles belong to the instances.
    EXPECT_EQ(half.handle, 2u << 24 | 0xffffff);

    device.add_swap_chain_aliases(0, &back_buffer[0]);
    EXPECT_EQ(back_buffer[0].alias_map, 0);
    ASSERT_EQ(device.packets.size(), 3u);
    RenderResource *parent_instance = device.resolve_render_target(&parent, 0);
    ASSERT_NE(parent_instance, nullptr);
    RenderResource first(0);
    // A create packet's payload begins with an image of the created resource, so its size and
    // handle can be read back from the first 96 bytes.
    std::memcpy(static_cast<void *>(&first), device.packets[0].payload.data(), 96);
    EXPECT_EQ(first.width, 1920u) << "the parent's instance is created first";
    EXPECT_EQ(first.handle, parent_instance->handle);

    RenderResource *h = device.resolve_render_target(&half, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->width, 960u);
    EXPECT_EQ(h->height, 540u);
    // The chain 960, 480, 240, 120, 60, 30, 15, 7, 3, 1 has ten levels, which is below the
    // mip_limit of 16 and so is not cut short.
    EXPECT_EQ(h->mip_levels, 10u);
    EXPECT_EQ(h->format, 28u) << "format 37 takes the followed target's";
    EXPECT_EQ(h->alias_map, 0);
    RenderResource *t = device.resolve_render_target(&tiny, 0);
    ASSERT_NE(t, nullptr);
    // 1920 * 0.0001 is 0.192 and 1080 * 0.0001 is 0.108. Both would truncate to zero, so the size
    // is held at one texel.
    EXPECT_EQ(t->width, 1u);
    EXPECT_EQ(t->height, 1u);
    EXPECT_EQ(t->mip_levels, 1u);
    EXPECT_EQ(t->format, 5u) << "an own format is kept";

    // The proxy stands for the swap chain's back buffer; the current row follows select_swap_chain.
    EXPECT_EQ(device.resolve_render_target(device.back_buffer_proxy()), nullptr);
    device.select_swap_chain(0);
    EXPECT_EQ(device.resolve_render_target(device.back_buffer_proxy()), &back_buffer[0]);
    EXPECT_EQ(device.resolve_render_target(&half), h);
    RenderResource plain(1);
    // A target that follows nothing resolves to itself, whichever row is current.
    EXPECT_EQ(device.resolve_render_target(&plain), &plain);
    // Row 5 was never added, so the lookup yields null instead of an instance from another row.
    EXPECT_EQ(device.resolve_render_target(&half, 5), nullptr);

    // A second registration creates nothing.
    device.packets.clear();
    allocate(half);
    EXPECT_TRUE(device.packets.empty());

    // The parent's instance was made for its children only; it goes with the row all the same.
    device.remove_swap_chain_aliases(0);
    // One release each for the instances of parent, half and tiny. The back buffer belongs to the
    // caller and gets none.
    EXPECT_EQ(count(RELEASE_RENDER_TARGET), 3u);
    EXPECT_EQ(device.resolve_render_target(&parent, 0), nullptr);
}

TEST_F(RenderDeviceTest, RemovingARowReleasesOnlyItsInstances)
{
    RenderResource parent = relative(device.back_buffer_proxy(), 1.0f);
    RenderResource child = relative(&parent, 0.5f);
    allocate(parent);
    allocate(child);
    device.add_swap_chain_aliases(0, &back_buffer[0]);
    device.add_swap_chain_aliases(1, &back_buffer[1]);
    // Two targets times two rows. Registering the parent explicitly must not give it a second
    // instance when the child needs it too.
    EXPECT_EQ(count(CREATE_RENDER_TARGET), 4u);
    Array<RenderResource *> targets(*default_allocator());
    device.swap_chain_targets(1, targets);
    EXPECT_EQ(targets.size(), 3u); // back buffer and two instances
    // Handles are saved by value now, because the row 0 instances can no longer be resolved once
    // that row is removed.
    u32 row1_child = device.resolve_render_target(&child, 1)->handle;
    u32 row0_child = device.resolve_render_target(&child, 0)->handle;

    device.packets.clear();
    device.remove_swap_chain_aliases(0);
    ASSERT_EQ(count(RELEASE_RENDER_TARGET), 2u);
    for (const RecordedPacket &p : device.packets)
        EXPECT_NE(p.handle(), row1_child);
    EXPECT_TRUE(std::any_of(device.packets.begin(), device.packets.end(),
                            [&](const RecordedPacket &p) { return p.handle() == row0_child; }));
    EXPECT_EQ(device.resolve_render_target(&child, 0), nullptr);
    EXPECT_EQ(device.resolve_render_target(&child, 1)->handle, row1_child);

    // Unregistering the child releases its instance in the remaining row and nothing for itself.
    device.packets.clear();
    release(child);
    ASSERT_EQ(device.packets.size(), 1u);
    EXPECT_EQ(device.packets[0].handle(), row1_child);
    EXPECT_EQ(device.resolve_render_target(&child, 1), nullptr);
    EXPECT_NE(device.resolve_render_target(&parent, 1), nullptr);
}

TEST_F(RenderDeviceTest, PlainTargetsAreRegisteredOnce)
{
    RenderResource target(1);
    target.width = 16;
    allocate(target);
    u32 handle = target.handle;
    // Makes the target look unallocated while it is still registered. The second allocate must go
    // by the registration and create nothing, so the handle alone does not decide.
    target.handle |= 0xffffff;
    allocate(target);
    EXPECT_EQ(count(CREATE_RENDER_TARGET), 1u);
    // Puts the real handle back before the release, which needs it to name the object. Afterwards
    // the low bits are expected to be 0xffffff again.
    target.handle = handle;
    Array<RenderResource *> unbound(*default_allocator());
    device.unbound_registered_targets(unbound);
    ASSERT_EQ(unbound.size(), 1u);
    EXPECT_EQ(unbound[0], &target);
    release(target);
    EXPECT_EQ(count(RELEASE_RENDER_TARGET), 1u);
    EXPECT_EQ(target.handle, 1u << 24 | 0xffffff);
    // Released and no longer registered: a second release records nothing.
    release(target);
    EXPECT_EQ(count(RELEASE_RENDER_TARGET), 1u);
}

// Stores the original index in flags, so entries with equal keys remain distinguishable after
// sorting. The packet pointers are made-up non-null values and must not be dereferenced. The mask
// picks the random bits and the shift places them: 0x30f shifted by 8 varies bits 8 to 11 and 16
// to 17.
static std::vector<RenderContextEntry> random_entries(u32 n, u32 seed, u64 mask, u32 shift)
{
    std::mt19937_64 random(seed);
    std::vector<RenderContextEntry> entries(n);
    for (u32 i = 0; i < n; ++i)
        entries[i] = {(random() & mask) << shift, reinterpret_cast<RenderPacket *>(uintptr_t(i + 1) * 8), i};
    return entries;
}

TEST_F(RenderDeviceTest, RadixSortEqualsStableSort)
{
    struct Case {
        u32 n;
        u64 mask;
        u32 shift;
    };
    // Covers empty and single inputs, full-width keys, many duplicates, keys that differ in one
    // byte or in separated bits, and three equal keys whose order must survive.
    const Case cases[] = {
        {0, ~0ull, 0},    {1, ~0ull, 0},   {100000, ~0ull, 0}, {100000, 0xf, 0},
        {5000, 0xff, 56}, {5000, 0x3, 16}, {5000, 0x30f, 8},   {3, 0, 0},
    };
    RenderContext *a = device.new_render_context();
    RenderContext *b = device.new_render_context();
    for (const Case &c : cases) {
        std::vector<RenderContextEntry> entries = random_entries(c.n, c.n + c.shift, c.mask, c.shift);
        a->entries().clear();
        b->entries().clear();
        // The first third goes to a and the rest to b, so reading a and then b restores the
        // original order. With n = 1 the share of a is 0, which also covers an empty first
        // context.
        for (u32 i = 0; i < c.n; ++i)
            (i < c.n / 3 ? a : b)->entries().push_back(entries[i]);
        Array<RenderContextEntry> out(*default_allocator());
        out.push_back({1, nullptr, 0}); // gathering starts from an empty array
        RenderContext *contexts[] = {a, b};
        RenderDevice::gather_and_sort(contexts, 2, out);
        std::stable_sort(entries.begin(), entries.end(), [](const RenderContextEntry &x, const RenderContextEntry &y) {
            return x.sort_key < y.sort_key;
        });
        ASSERT_EQ(out.size(), c.n);
        for (u32 i = 0; i < c.n; ++i) {
            ASSERT_EQ(out[i].sort_key, entries[i].sort_key) << c.n << " entries, at " << i;
            // Keys alone would match after an unstable sort too. Comparing the stored index proves
            // that equal keys kept their gathering order.
            ASSERT_EQ(out[i].flags, entries[i].flags) << c.n << " entries, at " << i;
        }
    }
    device.release_render_context(a);
    device.release_render_context(b);
}

TEST_F(RenderDeviceTest, ReleasedRenderContextIsHandedOutFirstWithTheCurrentFrameAllocator)
{
    test::TestAllocator frame1, frame2;
    device.set_frame_packet_allocator(&frame1);
    RenderContext *first = device.new_render_context();
    EXPECT_EQ(first->packet_allocator(), &frame1);
    first->entries().push_back({1, nullptr, 0});
    first->set_render_layer_index(3);
    device.release_render_context(first);
    device.set_frame_packet_allocator(&frame2);
    RenderContext *again = device.new_render_context();
    // Reuse is checked by address, and the lines below check that nothing of the previous use
    // remains: allocator, entries and layer index are all reset.
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->packet_allocator(), &frame2);
    EXPECT_TRUE(again->entries().empty());
    EXPECT_EQ(again->render_layer_index(), -1);
    RenderContext *fresh = device.new_render_context();
    EXPECT_NE(fresh, first);
    device.release_render_context(again);
    device.release_render_context(fresh);
}

TEST(NullRenderDevice, DoesNothingAndAnswersNeutrally)
{
    NullRenderDevice device;
    EXPECT_TRUE(device.initialize(RenderDeviceSettings()));
    EXPECT_EQ(device.stereo_mode(), 1u);
    EXPECT_TRUE(device.set_stereo_mode(3));
    EXPECT_EQ(device.stereo_mode(), 3u);
    EXPECT_EQ(device.create_swap_chain(nullptr, false), -1);
    // Resource contexts are null here while render contexts are real objects, so a caller must
    // check the former before recording into it.
    EXPECT_EQ(device.new_resource_context(), nullptr);
    EXPECT_EQ(device.shader_variable_info(0).count, 0u);
    // A fence from this device counts as done at once, so code that polls for completion does not
    // wait forever.
    EXPECT_TRUE(device.gpu_fence_done(device.insert_gpu_fence()));
    RenderContext *context = device.new_render_context();
    ASSERT_NE(context, nullptr);
    device.release_render_context(context);
}

} // namespace render_device_test
} // namespace ironfern
