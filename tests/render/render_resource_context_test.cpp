/*
 * Checks the packets a resource context records for creations, texture updates and releases, and
 * how those calls take indices from the device's handle pool and give them back. The fixture's
 * run() records into a fresh context, executes it on a recording device and releases it, so a test
 * reads just that context's packets. Descriptions are in-out: allocate writes a new index into the
 * low 24 bits of the handle, below the type byte, and release sets those bits to 0xffffff, the
 * none index. A released index stays with the releasing context until that context is itself
 * released.
 */
#include "foundation/log.h"
#include "recording_render_device.h"
#include "render/render_handle_pool.h"
#include "render/render_resource.h"
#include "support/log_lines.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace render_resource_context_test {

using test::RecordedPacket;

// Members are destroyed in reverse order, so the device goes before the heap it points to, and the
// heap before the allocator that backs it. Keep the declarations in this order.
class ResourceContextTest : public ::testing::Test {
protected:
    ResourceContextTest() { device.set_tagged_heap(&heap); }

    // Records what f does in a fresh context, executes and releases it, and answers the packets.
    template <class F> std::vector<RecordedPacket> run(F f)
    {
        device.packets.clear();
        RenderResourceContext *context = device.new_resource_context();
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so
        // compiles only in functions returning void.
        EXPECT_NE(context, nullptr);
        f(*context);
        device.execute_resource_contexts(1, &context, 0);
        device.release_resource_context(context);
        return device.packets;
    }

    test::TestAllocator backing{"heap"};
    TaggedHeap heap{backing, 4096, 0x20000};
    test::RecordingRenderDevice device;
};

TEST_F(ResourceContextTest, PacketBytesPerKind)
{
    char bytes[4 * 100];
    // The first 24 bytes run 1, 8, 15 and so on up to 162. None of them is zero, so copied data
    // cannot be mistaken for the zero fill expected in other cases.
    for (u32 i = 0; i < sizeof(bytes); ++i)
        bytes[i] = char(i * 7 + 1);
    Array<char> array(*default_allocator());
    array.append(bytes, 24);

    struct VertexCase {
        u32 mode;
        u64 reference;
        bool from_bytes;
    };
    // Mode 0 takes the reference as the address of an Array, mode 1 as the address of the bytes
    // themselves. A null array and an unknown mode still give a full-sized packet with zeros for
    // data; the reference of 1 in the last row is no usable address, so it must not be followed.
    const VertexCase vertex_cases[] = {{0, reinterpret_cast<u64>(&array), true},
                                       {1, reinterpret_cast<u64>(bytes), true},
                                       {0, 0, false},
                                       {7, 1, false}};
    for (const VertexCase &c : vertex_cases) {
        VertexBufferDescription d{HANDLE_VERTEX_BUFFER << 24 | 0xffffff, {11, 12}, 3, 8, c.mode, c.reference, 99};
        auto packets = run([&](RenderResourceContext &rc) { rc.allocate(&d); });
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].kind, CREATE_VERTEX_BUFFER);
        // The 24-byte header, which size counts and payload leaves out, then a 48-byte prefix,
        // then 3 vertices of 8 bytes. The prefix is the description's first 40 bytes with the data
        // offset at byte 40.
        EXPECT_EQ(packets[0].size, 24u + 48 + 24);
        EXPECT_EQ(std::memcmp(packets[0].payload.data(), &d, 40), 0);
        u32 offset;
        std::memcpy(&offset, packets[0].payload.data() + 40, 4);
        EXPECT_EQ(offset, 48u);
        for (u32 i = 0; i < 24; ++i)
            EXPECT_EQ(packets[0].payload[48 + i], c.from_bytes ? bytes[i] : 0) << "mode " << c.mode << " byte " << i;
        EXPECT_EQ(d.handle >> 24, u32(HANDLE_VERTEX_BUFFER));
        EXPECT_NE(d.handle & 0xffffff, 0xffffffu);
    }

    for (u32 wide : {0u, 1u}) {
        IndexBufferDescription d{HANDLE_INDEX_BUFFER << 24, {0, 0}, 100, wide, 1, reinterpret_cast<u64>(bytes)};
        auto packets = run([&](RenderResourceContext &rc) { rc.allocate(&d); });
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].kind, CREATE_INDEX_BUFFER);
        u32 data = wide ? 400 : 200;
        EXPECT_EQ(packets[0].size, 24u + 40 + data);
        EXPECT_EQ(std::memcmp(packets[0].payload.data() + 40, bytes, data), 0);
    }

    {
        TextureDescription t{HANDLE_TEXTURE << 24, {1, 2, 3, 4, 5, 6, 7}, Array<const void *>(*default_allocator())};
        for (u32 i = 0; i < 3; ++i)
            t.data.push_back(bytes + i);
        auto packets = run([&](RenderResourceContext &rc) { rc.allocate(&t); });
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].kind, CREATE_TEXTURE);
        // A texture packet carries the data pointers, not what they point to: three of 8 bytes
        // each after a 40-byte prefix, so the second one sits at payload byte 48.
        EXPECT_EQ(packets[0].size, 24u + 40 + 3 * 8);
        u32 n, offset;
        std::memcpy(&n, packets[0].payload.data() + 32, 4);
        std::memcpy(&offset, packets[0].payload.data() + 36, 4);
        EXPECT_EQ(n, 3u);
        EXPECT_EQ(offset, 40u);
        const void *second;
        std::memcpy(&second, packets[0].payload.data() + 48, 8);
        EXPECT_EQ(second, bytes + 1);
    }

    for (const void *data : {static_cast<const void *>(bytes), static_cast<const void *>(nullptr)}) {
        RawBufferDescription r{HANDLE_RAW_BUFFER << 24, 20, 8, data};
        auto packets = run([&](RenderResourceContext &rc) { rc.allocate(&r); });
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].kind, CREATE_RAW_BUFFER);
        EXPECT_EQ(packets[0].size, 24u + 40 + 20);
        for (u32 i = 0; i < 20; ++i)
            EXPECT_EQ(packets[0].payload[40 + i], data ? bytes[i] : 0);
    }

    {
        ConstantBufferDescription c{HANDLE_CONSTANT_BUFFER << 24, {64, 1, 2, 3, 4}};
        auto packets = run([&](RenderResourceContext &rc) { rc.allocate(&c); });
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].kind, CREATE_CONSTANT_BUFFER);
        EXPECT_EQ(packets[0].size, 24u + 24);
        EXPECT_EQ(std::memcmp(packets[0].payload.data() + 4, &c.fields, 20), 0);
    }

    // Targets that belong to a swap chain are not registered; their prefix depends on the type.
    for (u32 type : {1u, 2u}) {
        RenderResource target(type);
        target.alias_map = 0;
        target.width = 64;
        auto packets = run([&](RenderResourceContext &rc) { rc.allocate(&target); });
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].kind, CREATE_RENDER_TARGET);
        EXPECT_EQ(packets[0].size, 24u + (type == 1 ? 72 : 96));
        EXPECT_EQ(std::memcmp(packets[0].payload.data(), &target, packets[0].size - 24), 0);

        packets = run([&](RenderResourceContext &rc) { rc.release(&target); });
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].kind, RELEASE_RENDER_TARGET);
        EXPECT_EQ(packets[0].size, 28u);
    }

    // Every release is 28 bytes and carries the handle as it was.
    VertexBufferDescription v{HANDLE_VERTEX_BUFFER << 24, {0, 0}, 0, 0, 2, 0, 0};
    IndexBufferDescription i{HANDLE_INDEX_BUFFER << 24, {0, 0}, 0, 0, 2, 0};
    RawBufferDescription r{HANDLE_RAW_BUFFER << 24, 0, 8, nullptr};
    ConstantBufferDescription c{HANDLE_CONSTANT_BUFFER << 24, {0, 0, 0, 0, 0}};
    TextureDescription t{HANDLE_TEXTURE << 24, {}, Array<const void *>(*default_allocator())};
    // The void pointers work because each of these structures starts with its u32 handle, whose
    // top byte tells the context which kind it has been given.
    void *descriptions[] = {&v, &i, &r, &c, &t};
    const u32 kinds[] = {RELEASE_VERTEX_BUFFER, RELEASE_INDEX_BUFFER, RELEASE_RAW_BUFFER, RELEASE_CONSTANT_BUFFER,
                         RELEASE_TEXTURE};
    run([&](RenderResourceContext &rc) {
        for (void *d : descriptions)
            rc.allocate(d);
    });
    u32 handles[5];
    // Saved before the release, which overwrites the low 24 bits: a handle ending in 000003 would
    // end in ffffff afterwards.
    for (u32 k = 0; k < 5; ++k)
        handles[k] = *static_cast<u32 *>(descriptions[k]);
    auto packets = run([&](RenderResourceContext &rc) {
        for (void *d : descriptions)
            rc.release(d);
    });
    ASSERT_EQ(packets.size(), 5u);
    for (u32 k = 0; k < 5; ++k) {
        EXPECT_EQ(packets[k].kind, kinds[k]);
        EXPECT_EQ(packets[k].size, 28u);
        EXPECT_EQ(packets[k].handle(), handles[k]);
        EXPECT_EQ(*static_cast<u32 *>(descriptions[k]), (handles[k] & 0xff000000) | 0xffffff);
    }
}

TEST_F(ResourceContextTest, UpdateTextureOnlyForTextures)
{
    char level[4];
    TextureDescription texture{HANDLE_TEXTURE << 24 | 5, {1}, Array<const void *>(*default_allocator())};
    TextureDescription update{0, {2}, Array<const void *>(*default_allocator())};
    update.data.push_back(level);
    auto packets = run([&](RenderResourceContext &rc) { rc.update_texture(texture, update); });
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].kind, UPDATE_TEXTURE);
    // 72 bytes of prefix, with the first 32 bytes of update at byte 32, then one 8-byte level
    // pointer. The texture is not allocated first: its handle with index 5 is enough.
    EXPECT_EQ(packets[0].size, 24u + 72 + 8);
    EXPECT_EQ(std::memcmp(packets[0].payload.data() + 32, &update, 32), 0);
    // Only the type byte changes and the index stays 5, so it is the type that makes
    // update_texture record nothing.
    texture.handle = HANDLE_RAW_BUFFER << 24 | 5;
    EXPECT_TRUE(run([&](RenderResourceContext &rc) { rc.update_texture(texture, update); }).empty());
}

TEST_F(ResourceContextTest, IndicesReturnOnlyWhenTheReleasingContextIsDestroyed)
{
    RenderHandlePool &pool = device.handle_pool();
    ConstantBufferDescription a{HANDLE_CONSTANT_BUFFER << 24, {}};
    run([&](RenderResourceContext &rc) { rc.allocate(&a); });
    u32 index = a.handle & 0xffffff;

    RenderResourceContext *releasing = device.new_resource_context();
    releasing->release(&a);
    releasing->release(&a); // the second release has nothing to release
    ConstantBufferDescription b{HANDLE_CONSTANT_BUFFER << 24, {}};
    // Allocating while the releasing context is still alive shows that the index is held back.
    // Were it reused at once, a release packet still waiting in that context and the new buffer
    // would share one index.
    run([&](RenderResourceContext &rc) { rc.allocate(&b); });
    EXPECT_NE(b.handle & 0xffffff, index);
    EXPECT_EQ(pool.free_count(), 0u);

    device.release_resource_context(releasing);
    // Exactly one index comes back although release was called twice, and it comes back without
    // the context having been executed.
    EXPECT_EQ(pool.free_count(), 1u);
    u32 handle_after = pool.allocate_index(HANDLE_VERTEX_DESCRIPTION);
    // The pool reuses the index under another type: indices are shared between types, and the top
    // byte alone says which type a handle has.
    EXPECT_EQ(handle_after, HANDLE_VERTEX_DESCRIPTION << 24 | index);
    EXPECT_EQ(pool.free_count(), 0u);
}

TEST_F(ResourceContextTest, ContextAllocatorFreesWhatIsLeftAtDestruction)
{
    RenderResourceContext *context = device.new_resource_context();
    MemoryBlock kept = context->allocator().allocate(100, 8);
    MemoryBlock returned = context->allocator().allocate(50, 8);
    ASSERT_NE(kept.pointer, nullptr);
    context->allocator().deallocate(returned.pointer);
    device.release_resource_context(context);
    // The device's proxy counts nothing left behind by the context (ASan would also report a leak).
    EXPECT_EQ(static_cast<ProxyAllocator &>(device.allocator()).live_blocks(), 2u); // handle pool, back-buffer proxy
}

// With the pool spent, a creation is refused at the context: no packet (a device would make an object under the
// none index that nothing releases), an error, the handle left without an index and nothing to release later.
TEST_F(ResourceContextTest, CreationsAreRefusedOnceThePoolIsSpent)
{
    RenderHandlePool &pool = device.handle_pool();
    set_log_silenced(true);
    // Takes indices until the pool answers 0xffffff, which means none is left; with 24-bit indices
    // that is up to about 16.7 million calls.
    while ((pool.allocate_index(HANDLE_NONE) & 0xffffff) != 0xffffff) {
    }
    set_log_silenced(false);
    char bytes[64] = {};
    TextureDescription texture{HANDLE_TEXTURE << 24 | 0xffffff, {}, Array<const void *>(backing), 0, 0};
    texture.core.width = texture.core.height = texture.core.layers = texture.core.mip_levels = 4;
    VertexBufferDescription vertices{HANDLE_VERTEX_BUFFER << 24 | 0xffffff, {0, 0}, 2, 8, 1,
                                     reinterpret_cast<u64>(bytes), 0};
    IndexBufferDescription indices{HANDLE_INDEX_BUFFER << 24, {0, 0}, 3, 0, 1, reinterpret_cast<u64>(bytes)};
    ConstantBufferDescription constants{HANDLE_CONSTANT_BUFFER << 24, {0, 0, 0, 64, 0}};
    RawBufferDescription raw;
    raw.size = 16;
    RenderResource target(HANDLE_RENDER_TARGET);
    target.width = target.height = 8;
    void *descriptions[] = {&texture, &vertices, &indices, &constants, &raw, &target};
    for (void *d : descriptions) {
        const u32 type = *static_cast<u32 *>(d) >> 24;
        test::LogLines log;
        auto packets = run([&](RenderResourceContext &rc) {
            rc.allocate(d);
            rc.release(d);
        });
        EXPECT_TRUE(packets.empty()) << "type " << type;
        // The index bits must read as none even for handles that came in with zeros there, such as
        // the index and constant buffers: zero is a valid index and would name some other object.
        EXPECT_EQ(*static_cast<u32 *>(d), type << 24 | 0xffffff) << "type " << type;
        bool said = false;
        for (const std::string &e : log.errors)
            said |= e.find("no render resource handle is left") != std::string::npos;
        EXPECT_TRUE(said) << "type " << type;
    }
    EXPECT_EQ(pool.free_count(), 0u);
}

TEST(RenderHandlePool, ExhaustionFailsCleanlyAndNoneIsNeverFreed)
{
    RenderHandlePool pool(*default_allocator());
    // A new pool hands out 0, 1, 2 and so on up to 0xfffffe; 0xffffff is kept as the none index.
    for (u32 i = 0; i < 0xffffff; ++i)
        ASSERT_EQ(pool.allocate_index(7) & 0xffffff, i);
    set_log_silenced(true);
    EXPECT_EQ(pool.allocate_index(7), 7u << 24 | 0xffffff);
    set_log_silenced(false);
    // Freeing the none index must leave the free list empty, or a later allocation would hand out
    // 0xffffff as if it were real.
    pool.free_index(0xffffff);
    EXPECT_EQ(pool.free_count(), 0u);
    pool.free_index(42);
    EXPECT_EQ(pool.allocate_index(1), 1u << 24 | 42);
}

} // namespace render_resource_context_test
} // namespace ironfern
