// On the CPU device only (the other tests run on both devices, on_each_device.h):
// - two_uploads_in_one_deferred_list_give_a_draw_between_them_the_first: reads the draw log.
#include "buffer_bench.h"
#include "on_each_device.h"

#include "platform/d3d11/cpu_device_context.h"

namespace ironfern {
namespace {

using test::ramp;

// Uploads known byte ramps into constant buffers and reads back which Direct3D buffer holds them.
// One test goes through the resource manager by handle and records on a deferred context, where
// the draw log shows the bytes each draw saw. The other calls the constant buffer manager directly
// on its own slot and steers it with the executor's GPU mask. A slot starts with gpu0 and gpu1
// naming the same holder and counts as split once gpu1 has a holder of its own.
class D3DConstantBufferManagerOnEachDevice : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(D3DConstantBufferManagerOnEachDevice);

// Both uploads go to one buffer within one command list. Had they reached its memory while
// recording, both draws would see the second ramp; the list has to carry each upload in its place
// between the draws.
TEST(D3DConstantBufferManager, two_uploads_in_one_deferred_list_give_a_draw_between_them_the_first)
{
    test::BufferBench b;
    ID3D11DeviceContext *deferred = nullptr;
    ASSERT_EQ(b.device.device()->CreateDeferredContext(0, &deferred), S_OK);
    {
        // The enclosing block destroys the executor before the deferred context it records on is
        // released.
        test::ExecutorFixture fixture(b, deferred);
        test::ConstantBufferPacket d = test::constant_description(0, 16);
        b.manager->create_resource(&d, nullptr);
        ConstantBufferSlot &slot = *b.manager->constant_buffer(d.handle);
        D3D11_BUFFER_DESC desc = test::buffer_desc(slot.gpu0->resource());
        EXPECT_EQ(desc.ByteWidth, 16u);
        EXPECT_EQ(desc.Usage, D3D11_USAGE_DYNAMIC);
        EXPECT_EQ(desc.BindFlags, u32(D3D11_BIND_CONSTANT_BUFFER));
        EXPECT_EQ(desc.CPUAccessFlags, u32(D3D11_CPU_ACCESS_WRITE));

        // The ramps run 1 to 16 and 50 to 65 and share no value, so a mixed or stale upload cannot
        // pass for either.
        std::vector<u8> first = ramp(16, 1), second = ramp(16, 50);
        ID3D11Buffer *buffer = static_cast<ID3D11Buffer *>(slot.gpu0->resource());
        // Bound once, before the uploads. An update that swapped in a different buffer object
        // would leave the draws reading this one.
        deferred->VSSetConstantBuffers(0, 1, &buffer);
        b.manager->update_resource(fixture.executor, &d, 0, 16, first.data());
        deferred->Draw(3, 0);
        b.manager->update_resource(fixture.executor, &d, 0, 16, second.data());
        deferred->Draw(3, 0);
        ID3D11CommandList *list = nullptr;
        ASSERT_EQ(deferred->FinishCommandList(0, &list), S_OK);
        // The draws enter the immediate context's log when the list is played, not when they are
        // recorded.
        b.device.immediate_context()->ExecuteCommandList(list, 0);
        list->Release();

        const CpuDrawLog &draws = cpu_context_of(b.device.immediate_context())->draw_log();
        ASSERT_EQ(draws.size(), 2u);
        const std::vector<u8> *expected[2] = {&first, &second};
        for (u32 i = 0; i < 2; ++i) {
            ASSERT_EQ(draws[i].constant_buffers.count, 1u) << i;
            const CpuLoggedConstants &c = draws[i].constant_buffers[0];
            EXPECT_EQ(std::vector<u8>(c.bytes, c.bytes + c.size), *expected[i]) << i;
        }
        EXPECT_EQ(b.read_resource(buffer, 0), second);
        // A shorter upload fills the rest with zeros rather than reading past its data.
        std::vector<u8> short_data = ramp(4, 9), padded = short_data;
        // The expected bytes are 9, 10, 11, 12 and then twelve zeros.
        padded.resize(16, 0);
        // On the immediate context the update takes effect without a command list, so the buffer
        // can be read right after it.
        fixture.executor.set_context(b.device.immediate_context());
        b.manager->update_resource(fixture.executor, &d, 0, 4, short_data.data());
        EXPECT_EQ(b.read_resource(buffer, 0), padded);
    }
    deferred->Release();
}

// Each row puts the old ramp in a slot, optionally splits it, then uploads the fresh ramp under
// the row's mask. In the row that splits with 2 and then uses mask 1, gpu0 becomes fresh while
// gpu1 keeps its own bytes.
TEST_P(D3DConstantBufferManagerOnEachDevice, gpu_masks_split_a_slot_once_and_select_the_buffers_written)
{
    struct Case {
        const char *what;
        u8 split_first_with; // 0: the slot starts unsplit
        // Bit 0 selects GPU 0's buffer and bit 1 GPU 1's; 0 writes both. Mask 4 has neither bit,
        // so the slot splits by a copy and no fresh bytes land.
        u8 mask;
        bool split_after;
        // CopyResource calls made by the last update alone.
        u64 copies;
        bool gpu0_written, gpu1_written;
    };
    const Case cases[] = {
        {"mask 2 splits without a copy", 0, 2, true, 0, false, true},
        {"mask 1 does not split", 0, 1, false, 0, true, true},
        {"mask 0 on an unsplit slot", 0, 0, false, 0, true, true},
        {"mask 0 on a split slot writes both", 2, 0, true, 0, true, true},
        {"mask 3 on a split slot writes both", 2, 3, true, 0, true, true},
        {"mask 1 on a split slot", 2, 1, true, 0, true, false},
        {"a mask without GPU 1 copies GPU 0's buffer", 0, 4, true, 1, false, false},
    };
    for (const Case &c : cases) {
        test::BufferBench b;
        test::ExecutorFixture fixture(b);
        D3DConstantBufferManager &manager = b.manager->constant_buffer_manager();
        ConstantBufferSlot slot;
        manager.create(slot, 16);
        std::vector<u8> old = ramp(16, 1), fresh = ramp(16, 100);
        manager.update(fixture.executor, slot, old.data(), 16);
        if (c.split_first_with) {
            fixture.executor.set_gpu_mask(c.split_first_with);
            manager.update(fixture.executor, slot, old.data(), 16);
        }
        CpuDeviceContext *logged = cpu_context_of(b.device.immediate_context()); // the stand-in's call log
        // Emptied after the optional first split so that its calls do not count towards the row.
        if (logged)
            logged->clear_logs();
        fixture.executor.set_gpu_mask(c.mask);
        manager.update(fixture.executor, slot, fresh.data(), 16);

        EXPECT_EQ(slot.gpu1 != slot.gpu0, c.split_after) << c.what;
        if (logged)
            EXPECT_EQ(logged->call_log().count(CpuContextCall::CopyResource), c.copies) << c.what;
        EXPECT_EQ(b.bytes(slot.gpu0), c.gpu0_written ? fresh : old) << c.what;
        // On an unsplit slot this is gpu0's holder again, which is why mask 1 there counts as
        // writing both.
        std::vector<u8> gpu1 = b.bytes(slot.gpu1);
        if (c.gpu1_written)
            EXPECT_EQ(gpu1, fresh) << c.what;
        else if (c.copies)
            EXPECT_EQ(gpu1, old) << c.what;
        else
            EXPECT_NE(gpu1, fresh) << c.what;
        EXPECT_EQ(b.live_buffers(), c.split_after ? 2u : 1u) << c.what;

        // The fall in live blocks counts the holders freed: one when both GPUs share it, two after
        // a split. A shared holder must not be released twice.
        u64 holders = manager.allocator().live_blocks();
        manager.release(slot);
        EXPECT_EQ(holders - manager.allocator().live_blocks(), c.split_after ? 2u : 1u) << c.what;
        EXPECT_EQ(slot.owned, 0) << c.what;
        EXPECT_EQ(b.live_buffers(), 0u) << c.what;
    }
}

} // namespace
} // namespace ironfern
