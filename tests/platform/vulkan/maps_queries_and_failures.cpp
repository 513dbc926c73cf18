// Map types, event queries and failures of the Vulkan device. DISCARD and NO_OVERWRITE are held to the CPU device's
// results: work recorded before a DISCARD still sees the old bytes.
#include "device_pair.h"

namespace ironfern::test {
namespace {

// Runs short sequences of buffer, texture and query calls on a Vulkan device and judges them by
// the bytes and result codes that come back. The helpers create a buffer, fill part of one through
// Map, and read a staging buffer; mapping a staging buffer after a copy into it waits for the
// queue, so the query tests also use a read-back to complete earlier submissions. Where the CPU
// device is the reference, the same calls run on both and the results are compared. Tests that
// watch the validation layer take its message count before their work and check it after releasing
// the device.
ID3D11Buffer *buffer(RenderDevice &d, UINT size, D3D11_USAGE usage, UINT cpu_access, UINT binds)
{
    D3D11_BUFFER_DESC desc{size, usage, binds, cpu_access, 0, 0};
    ID3D11Buffer *b = nullptr;
    EXPECT_EQ(d.device->CreateBuffer(&desc, nullptr, &b), S_OK) << d.name;
    return d.keep(b);
}

// Map returns the start of the buffer, so the offset is added by hand, and offset + size must stay
// within it. A failed ASSERT leaves this helper only; the calling test goes on and fails later on
// the bytes it reads.
void write(RenderDevice &d, ID3D11Buffer *b, D3D11_MAP type, UINT offset, UINT size, std::uint8_t value)
{
    D3D11_MAPPED_SUBRESOURCE mapped{};
    ASSERT_EQ(d.context->Map(b, 0, type, 0, &mapped), S_OK) << d.name;
    std::memset(static_cast<std::uint8_t *>(mapped.pData) + offset, value, size);
    d.context->Unmap(b, 0);
}

// Map without flags waits until the queued copies into the staging buffer are done. A failed map
// gives an empty vector, which then fails the caller's comparison. The size must not exceed the
// buffer's.
std::vector<std::uint8_t> read(RenderDevice &d, ID3D11Buffer *staging, UINT size)
{
    D3D11_MAPPED_SUBRESOURCE mapped{};
    EXPECT_EQ(d.context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK) << d.name;
    if (!mapped.pData)
        return {};
    std::vector<std::uint8_t> bytes(static_cast<std::uint8_t *>(mapped.pData),
                                    static_cast<std::uint8_t *>(mapped.pData) + size);
    d.context->Unmap(staging, 0);
    return bytes;
}

// Copies recorded between maps read what the buffer held when they were recorded.
std::vector<std::uint8_t> discard_then_no_overwrite(RenderDevice &d)
{
    ID3D11Buffer *dynamic = buffer(d, 16, D3D11_USAGE_DYNAMIC, D3D11_CPU_ACCESS_WRITE, D3D11_BIND_VERTEX_BUFFER);
    ID3D11Buffer *first = buffer(d, 16, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ, 0);
    ID3D11Buffer *second = buffer(d, 16, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ, 0);
    ID3D11Buffer *third = buffer(d, 16, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ, 0);
    if (!dynamic || !first || !second || !third)
        return {};
    write(d, dynamic, D3D11_MAP_WRITE_DISCARD, 0, 16, 1);
    d.context->CopyResource(first, dynamic);
    write(d, dynamic, D3D11_MAP_WRITE_DISCARD, 0, 8, 2); // fresh memory: the copy above keeps its 1s
    d.context->CopyResource(second, dynamic);
    write(d, dynamic, D3D11_MAP_WRITE_NO_OVERWRITE, 8, 8, 3); // same memory: the first half stays 2s
    d.context->CopyResource(third, dynamic);
    std::vector<std::uint8_t> all = read(d, first, 16);
    // Only 8 bytes of the second copy are compared: the DISCARD before it wrote bytes 0 to 7 and
    // left the rest undefined. The result is thus 16 + 8 + 16 = 40 bytes: sixteen 1s, eight 2s,
    // then eight 2s and eight 3s.
    const std::vector<std::uint8_t> b = read(d, second, 8), c = read(d, third, 16);
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
    return all;
}

TEST(VulkanMaps, discard_renames_and_no_overwrite_keeps_as_on_the_cpu_device)
{
    RenderDevice cpu;
    ASSERT_TRUE(make_cpu_device(cpu));
    RenderDevice vulkan;
    IRONFERN_VULKAN_DEVICE_OR_SKIP(vulkan);
    const std::uint64_t messages = vulkan_validation_messages();
    const std::vector<std::uint8_t> expected = discard_then_no_overwrite(cpu);
    // The CPU result is checked at the edges of its runs first, so that two devices agreeing on
    // wrong bytes cannot pass. Offset 16 begins the second copy, 24 the third, and 39 is the last
    // byte written with NO_OVERWRITE.
    ASSERT_EQ(expected.size(), 40u);
    EXPECT_EQ(expected[0], 1);
    EXPECT_EQ(expected[16], 2);
    EXPECT_EQ(expected[24], 2);
    EXPECT_EQ(expected[39], 3);
    EXPECT_EQ(discard_then_no_overwrite(vulkan), expected);
    // Released before the count is compared, so that messages raised while objects are destroyed
    // are counted too.
    vulkan.release();
    expect_validation_silent(messages);
}

// Each round fills a buffer with 0xab, proves the bytes arrived, releases it and creates another
// of the same description without data. Memory handed out again would show 0xab unless creation
// clears it. 256 bytes are 64 whole words; 255 are 63 words and 3 bytes over.
TEST(VulkanMaps, buffers_made_without_data_read_zeros_where_released_buffers_held_bytes)
{
    RenderDevice d;
    IRONFERN_VULKAN_DEVICE_OR_SKIP(d);
    const std::uint64_t messages = vulkan_validation_messages();
    struct Case {
        D3D11_USAGE usage;
        UINT cpu_access, binds, size;
    };
    // Device-local and host-resident memory, a size of whole words and one with a tail the fill cannot reach.
    for (const Case &c : {Case{D3D11_USAGE_DEFAULT, 0, D3D11_BIND_VERTEX_BUFFER, 256},
                          Case{D3D11_USAGE_DEFAULT, 0, D3D11_BIND_VERTEX_BUFFER, 255},
                          Case{D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ, 0, 256}}) {
        SCOPED_TRACE(testing::Message() << "usage " << c.usage << ", " << c.size << " bytes");
        ID3D11Buffer *staging = buffer(d, c.size, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ, 0);
        ASSERT_TRUE(staging);
        for (int round = 0; round < 3; ++round) {
            const std::vector<std::uint8_t> junk(c.size, 0xab);
            const D3D11_SUBRESOURCE_DATA data{junk.data(), 0, 0};
            D3D11_BUFFER_DESC desc{c.size, c.usage, c.binds, c.cpu_access, 0, 0};
            ID3D11Buffer *old = nullptr;
            ASSERT_EQ(d.device->CreateBuffer(&desc, &data, &old), S_OK);
            d.context->CopyResource(staging, old);
            EXPECT_EQ(read(d, staging, c.size), junk); // waits: the old buffer's memory is free once released
            // The release and the flush come before the next creation: while the old buffer is
            // alive, the new one cannot be given its memory.
            old->Release();
            d.context->Flush();
            ID3D11Buffer *fresh = nullptr;
            ASSERT_EQ(d.device->CreateBuffer(&desc, nullptr, &fresh), S_OK);
            d.context->CopyResource(staging, fresh);
            EXPECT_EQ(read(d, staging, c.size), std::vector<std::uint8_t>(c.size, 0)) << "round " << round;
            fresh->Release();
        }
    }
    d.release();
    expect_validation_silent(messages);
}

// The same reuse check as for buffers, on images. Subresource 3 of the array with 2 mips and 2
// slices is mip 1 of slice 1 (1 + 1 * 2), the last one, so clearing only the first level or layer
// would be noticed.
TEST(VulkanMaps, textures_made_without_data_read_zeros_where_released_textures_held_bytes)
{
    RenderDevice d;
    IRONFERN_VULKAN_DEVICE_OR_SKIP(d);
    const std::uint64_t messages = vulkan_validation_messages();
    struct Case {
        DXGI_FORMAT format;
        UINT mips, slices, read; // the subresource read back
    };
    // Cleared by Vulkan, every level and layer of an array, and compressed blocks (copied in).
    for (const Case &c : {Case{DXGI_FORMAT_R8G8B8A8_UNORM, 1, 1, 0}, Case{DXGI_FORMAT_R8G8B8A8_UNORM, 2, 2, 3},
                          Case{DXGI_FORMAT_BC1_UNORM, 1, 1, 0}}) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << ", subresource " << c.read);
        // 1024 bytes are enough for the largest level of either format. The row pitch differs: 16
        // texels take 64 bytes as RGBA8 but 32 as BC1, which stores four 8-byte blocks per row of
        // blocks.
        const std::vector<std::uint8_t> junk(16 * 16 * 4, 0xab);
        const D3D11_SUBRESOURCE_DATA level{junk.data(), UINT(format_row_bytes(c.format, 16)), 0};
        // Creation with data needs one entry per subresource, mips times slices; they can all
        // point at the same junk because every byte of it is equal.
        const std::vector<D3D11_SUBRESOURCE_DATA> data(c.mips * c.slices, level);
        const D3D11_TEXTURE2D_DESC desc{16, 16, c.mips, c.slices, c.format, {1, 0}, D3D11_USAGE_DEFAULT,
                                        D3D11_BIND_SHADER_RESOURCE, 0, 0};
        for (int round = 0; round < 3; ++round) {
            ID3D11Texture2D *old = nullptr;
            ASSERT_EQ(d.device->CreateTexture2D(&desc, data.data(), &old), S_OK);
            const std::vector<std::uint8_t> held = d.read(old, c.read);
            ASSERT_FALSE(held.empty());
            EXPECT_EQ(held, std::vector<std::uint8_t>(held.size(), 0xab));
            old->Release();
            d.context->Flush();
            ID3D11Texture2D *fresh = nullptr;
            ASSERT_EQ(d.device->CreateTexture2D(&desc, nullptr, &fresh), S_OK);
            EXPECT_EQ(d.read(fresh, c.read), std::vector<std::uint8_t>(held.size(), 0)) << "round " << round;
            fresh->Release();
        }
    }
    d.release();
    expect_validation_silent(messages);
}

TEST(VulkanMaps, refuses_map_types_the_usage_does_not_allow_like_the_cpu_device)
{
    RenderDevice cpu;
    ASSERT_TRUE(make_cpu_device(cpu));
    RenderDevice vulkan;
    IRONFERN_VULKAN_DEVICE_OR_SKIP(vulkan);
    struct Case {
        const char *what;
        D3D11_USAGE usage;
        UINT cpu_access, binds;
        D3D11_MAP type;
    };
    const Case cases[] = {
        {"READ of a write-only staging buffer", D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_WRITE, 0, D3D11_MAP_READ},
        {"DISCARD of a staging buffer", D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_WRITE, 0, D3D11_MAP_WRITE_DISCARD},
        {"READ of a dynamic buffer", D3D11_USAGE_DYNAMIC, D3D11_CPU_ACCESS_WRITE, D3D11_BIND_VERTEX_BUFFER,
         D3D11_MAP_READ},
        {"any map of a default buffer", D3D11_USAGE_DEFAULT, 0, D3D11_BIND_VERTEX_BUFFER, D3D11_MAP_WRITE_DISCARD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        D3D11_MAPPED_SUBRESOURCE mapped{};
        ID3D11Buffer *on_cpu = buffer(cpu, 64, c.usage, c.cpu_access, c.binds);
        ID3D11Buffer *on_vulkan = buffer(vulkan, 64, c.usage, c.cpu_access, c.binds);
        const HRESULT expected = cpu.context->Map(on_cpu, 0, c.type, 0, &mapped);
        // The CPU device has to refuse as well; otherwise both devices accepting the map would
        // count as agreement.
        EXPECT_NE(expected, S_OK);
        EXPECT_EQ(vulkan.context->Map(on_vulkan, 0, c.type, 0, &mapped), expected);
        // One structure serves both calls, so this also shows that neither refusal left a pointer
        // behind.
        EXPECT_EQ(mapped.pData, nullptr);
    }
}

// Follows one event through its states: never ended is an invalid call, ended but unsubmitted
// gives S_FALSE, and completed gives S_OK with the value 1. A wrong data size is refused even
// while the event is pending.
TEST(VulkanQueries, an_event_completes_with_its_submission_and_get_data_never_blocks)
{
    RenderDevice vulkan;
    IRONFERN_VULKAN_DEVICE_OR_SKIP(vulkan);
    const std::uint64_t messages = vulkan_validation_messages();
    const D3D11_QUERY_DESC desc{D3D11_QUERY_EVENT, 0};
    ID3D11Query *query = nullptr;
    ASSERT_EQ(vulkan.device->CreateQuery(&desc, &query), S_OK);
    vulkan.keep(query);
    BOOL done = 0;
    EXPECT_EQ(vulkan.context->GetData(query, &done, sizeof done, 0), E_INVALIDARG) << "never ended";
    vulkan.context->End(query);
    // Not submitted and told not to: pending, answered at once.
    EXPECT_EQ(vulkan.context->GetData(query, &done, sizeof done, D3D11_ASYNC_GETDATA_DONOTFLUSH), S_FALSE);
    EXPECT_EQ(vulkan.context->GetData(query, &done, 3, 0), E_INVALIDARG);
    // A read-back recorded later waits for a later submission, so the event's is complete after it.
    ID3D11Buffer *source = buffer(vulkan, 16, D3D11_USAGE_DEFAULT, 0, D3D11_BIND_VERTEX_BUFFER);
    ID3D11Buffer *staging = buffer(vulkan, 16, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ, 0);
    // Puts the event in a submission of its own, ahead of the copy. Waiting for the copy's bytes
    // then implies that the event's submission has finished, and GetData can be asked once without
    // polling.
    vulkan.context->Flush();
    vulkan.context->CopyResource(staging, source);
    read(vulkan, staging, 16);
    EXPECT_EQ(vulkan.context->GetData(query, &done, sizeof done, 0), S_OK);
    EXPECT_EQ(done, 1);
    vulkan.release();
    expect_validation_silent(messages);
}

// A disjoint query brackets two timestamps with a 64 KiB copy between them. Timestamps take no
// Begin; End alone marks the point. They are compared only when the disjoint query reports a
// steady clock.
TEST(VulkanQueries, timestamps_come_from_the_queue_in_order_with_the_rate_of_the_disjoint_query)
{
    RenderDevice vulkan;
    IRONFERN_VULKAN_DEVICE_OR_SKIP(vulkan);
    const std::uint64_t messages = vulkan_validation_messages();
    ID3D11Query *queries[3] = {};
    const D3D11_QUERY kinds[3] = {D3D11_QUERY_TIMESTAMP_DISJOINT, D3D11_QUERY_TIMESTAMP, D3D11_QUERY_TIMESTAMP};
    for (int i = 0; i < 3; ++i) {
        const D3D11_QUERY_DESC d{kinds[i], 0};
        ASSERT_EQ(vulkan.device->CreateQuery(&d, &queries[i]), S_OK);
        vulkan.keep(queries[i]);
    }
    ID3D11Buffer *source = buffer(vulkan, 1 << 16, D3D11_USAGE_DEFAULT, 0, D3D11_BIND_VERTEX_BUFFER);
    ID3D11Buffer *staging = buffer(vulkan, 1 << 16, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ, 0);
    vulkan.context->Begin(queries[0]);
    vulkan.context->End(queries[1]);
    vulkan.context->CopyResource(staging, source);
    vulkan.context->End(queries[2]);
    vulkan.context->End(queries[0]);
    UINT64 first = 0, second = 0;
    // Starts as frequency 0 and disjoint, so a GetData that reported success without writing would
    // fail the frequency check below.
    D3D11_QUERY_DATA_TIMESTAMP_DISJOINT disjoint{0, 1};
    EXPECT_EQ(vulkan.context->GetData(queries[1], &first, sizeof first, D3D11_ASYNC_GETDATA_DONOTFLUSH), S_FALSE);
    EXPECT_EQ(vulkan.context->GetData(queries[1], &first, sizeof(BOOL), 0), E_INVALIDARG) << "an event's size";
    // A read-back recorded after them completes their submission.
    ID3D11Buffer *later = buffer(vulkan, 16, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ, 0);
    // A buffer box counts bytes from left to right, with the other two axes spanning 0 to 1.
    // CopyResource would not do here, as it needs equal sizes and the source holds 65536 bytes.
    const D3D11_BOX sixteen{0, 0, 0, 16, 1, 1};
    vulkan.context->CopySubresourceRegion(later, 0, 0, 0, 0, source, 0, &sixteen);
    read(vulkan, later, 16);
    ASSERT_EQ(vulkan.context->GetData(queries[1], &first, sizeof first, 0), S_OK);
    ASSERT_EQ(vulkan.context->GetData(queries[2], &second, sizeof second, 0), S_OK);
    ASSERT_EQ(vulkan.context->GetData(queries[0], &disjoint, sizeof disjoint, 0), S_OK);
    EXPECT_GT(disjoint.Frequency, 0u);
    if (!disjoint.Disjoint) {
        EXPECT_GT(first, 0u);
        EXPECT_GE(second, first);
    }
    // Ending one again takes a new time.
    vulkan.context->End(queries[1]);
    vulkan.context->CopySubresourceRegion(later, 0, 0, 0, 0, source, 0, &sixteen);
    read(vulkan, later, 16);
    UINT64 again = 0;
    ASSERT_EQ(vulkan.context->GetData(queries[1], &again, sizeof again, 0), S_OK);
    if (!disjoint.Disjoint)
        EXPECT_GE(again, second);
    vulkan.release();
    expect_validation_silent(messages);
}

// Feeds result codes to the device's failure handler by hand, since a real loss cannot be produced
// on demand. Running out of memory is reported for that call only; a lost device is remembered,
// and later calls answer with it.
TEST(VulkanFailures, a_lost_device_answers_device_removed_from_then_on)
{
    RenderDevice vulkan;
    IRONFERN_VULKAN_DEVICE_OR_SKIP(vulkan);
    VulkanDevice *device = vulkan_device_of(vulkan.device);
    ASSERT_NE(device, nullptr);
    // Made before the loss, so that Map is also tried on an object that was created while the
    // device still worked.
    ID3D11Buffer *staging = buffer(vulkan, 16, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ, 0);
    EXPECT_EQ(device->fail("vkQueueSubmit", VK_ERROR_OUT_OF_DEVICE_MEMORY), E_OUTOFMEMORY);
    EXPECT_FALSE(device->removed());
    EXPECT_EQ(device->fail("vkQueueSubmit", VK_ERROR_DEVICE_LOST), DXGI_ERROR_DEVICE_REMOVED);
    D3D11_BUFFER_DESC desc{16, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    ID3D11Buffer *b = nullptr;
    EXPECT_EQ(vulkan.device->CreateBuffer(&desc, nullptr, &b), DXGI_ERROR_DEVICE_REMOVED);
    EXPECT_EQ(b, nullptr);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    EXPECT_EQ(vulkan.context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), DXGI_ERROR_DEVICE_REMOVED);
    vulkan.context->Flush(); // nothing aborts
}

} // namespace
} // namespace ironfern::test
