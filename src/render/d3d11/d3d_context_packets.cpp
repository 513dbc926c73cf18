// The executor's reading of one packet. A packet's payload is read only within the size its header states; what a
// kind needs beyond that (a short payload, inline data or a list past the packet's end) skips the packet.
#include "render/d3d11/d3d_context_executor.h"

#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "render/d3d11/d3d_pixel_formats.h"
#include "render/d3d11/d3d_render_job.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/render_resource_context.h"

#include <cstring>

namespace ironfern {

namespace context_packets_detail {

const char CATEGORY[] = "D3DContextExecutor";

class Payload {
public:
    explicit Payload(const RenderPacket &packet)
    {
        // The offset counts from the start of the packet. One that points into the header or past
        // the recorded size leaves a null payload of size 0, which fails each holds() test for one
        // or more bytes.
        if (packet.payload_offset >= sizeof(RenderPacket) && packet.payload_offset <= packet.size) {
            m_data = reinterpret_cast<const char *>(&packet) + packet.payload_offset;
            m_size = packet.size - packet.payload_offset;
        }
    }
    // Written as a subtraction so that a huge offset or size cannot wrap: with a payload of 100,
    // at 96 and bytes 8 compares 8 with the 4 that are left and fails.
    bool holds(u64 at, u64 bytes) const { return at <= m_size && bytes <= m_size - at; }
    template <class T> T at(u32 offset) const
    {
        // A value that does not fit reads as zero. The memcpy lets it lie at any alignment in the
        // packet.
        T value{};
        if (holds(offset, sizeof(T)))
            std::memcpy(&value, m_data + offset, sizeof(T));
        return value;
    }
    const char *data() const { return m_data; }
    u32 size() const { return m_size; }

private:
    const char *m_data = nullptr;
    u32 m_size = 0;
};

void skipped(u32 kind, const char *why)
{
    log_warning(CATEGORY, format_message("Packet of kind %u skipped: %s", kind, why));
}

// Bytes of the handle's own description that a buffer update reads from the payload's start.
u32 description_size(u32 handle)
{
    // The top byte of a handle is its type. For other types only the four bytes of the handle
    // itself are required.
    switch (handle >> 24) {
    case HANDLE_VERTEX_BUFFER: return sizeof(VertexBufferDescription);
    case HANDLE_INDEX_BUFFER: return sizeof(IndexBufferDescription);
    case HANDLE_RAW_BUFFER: return sizeof(RawBufferDescription);
    default: return 4;
    }
}

} // namespace context_packets_detail

namespace cpd = context_packets_detail;

void D3DContextExecutor::execute_packet(const RenderPacket &packet, u64 sort_key)
{
    const cpd::Payload p(packet);
    const u32 kind = packet.kind;
    // Render jobs leave before the size table is used, so execute_render_job() receives the raw
    // data and size, which are null and 0 when the payload offset was bad.
    if (kind == 17)
        return execute_render_job(*this, p.data(), p.size(), sort_key);
    // Kinds whose payload is shorter than their fixed part are skipped as a whole.
    static constexpr u32 k_fixed[26] = {48, 40, 4, 40, 36, 28, 56, 52, 44, 44, 72, 28, 20,
                                        8,  8,  4, 0, 0,  4,  4,  8,  0,  4,  0,  12, 9};
    // This has to precede the table lookup, which has entries for kinds 0 to 25 only. These kinds
    // are dropped without a warning.
    if (kind > 25 || kind == 16 || kind == 17 || kind == 21)
        return;
    // Past this point the fixed fields can be read without further tests; only offsets, counts and
    // sizes taken from the payload still need checking.
    if (!p.holds(0, k_fixed[kind]))
        return cpd::skipped(kind, "shorter than its kind");
    // The first word is a handle for many kinds, but a count for 13 and 14, the argument of
    // clear() for 15 and the multiplier for 22. For kind 12 it is part of a pointer and is not
    // used.
    const u32 handle = p.at<u32>(0);
    auto buffer_update = [&](u32 first, u64 size, const void *data) {
        // update_resource() is given the payload start as the description, and a description may
        // be longer than the fixed part of the packet's kind.
        if (!p.holds(0, cpd::description_size(handle)))
            return cpd::skipped(kind, "the description does not fit");
        // Sizes arrive as 64-bit products: 65536 × 65536 is refused here instead of wrapping to 0.
        if (size > 0xffffffffull)
            return cpd::skipped(kind, "the size does not fit 32 bits");
        m_manager->update_resource(*this, p.data(), first, u32(size), data);
    };
    auto inline_update = [&](u32 first, u32 size, u32 data_offset) {
        // data_offset counts from the start of the payload, not of the packet. The range is
        // checked before a pointer to it is formed.
        if (!p.holds(data_offset, size))
            return cpd::skipped(kind, "inline data past the packet's end");
        buffer_update(first, size, p.data() + data_offset);
    };

    switch (kind) {
    case 0: // The data pointers of kinds 0 and 1 are the recorders' own CPU copies.
        return buffer_update(0, u64(p.at<u32>(12)) * p.at<u32>(16), p.at<const void *>(40));
    case 1:
        // The word at 16 selects the index width: six indices take 24 bytes when it is nonzero and
        // 12 when it is zero.
        return buffer_update(0, u64(p.at<u32>(12)) * (p.at<u32>(16) ? 4 : 2), p.at<const void *>(32));
    // Only the description is passed on, with size 0 and no data.
    case 2: return buffer_update(0, 0, nullptr);
    case 3: {
        const u32 count = p.at<u32>(32), offset = p.at<u32>(36);
        // Checked before the array is sized, so a false count cannot cause a huge allocation. The
        // product is 64-bit because 0x20000000 × 8 would wrap to 0 in 32 bits.
        if (!p.holds(offset, u64(count) * 8))
            return cpd::skipped(kind, "data pointers past the packet's end");
        TempAllocator temp;
        Array<const void *> pointers(temp);
        pointers.resize(count);
        if (count)
            std::memcpy(pointers.data(), p.data() + offset, u64(count) * 8);
        TextureHeader header;
        std::memcpy(&header, p.data(), sizeof header);
        m_manager->update_resource(m_context, header, pointers);
        return;
    }
    case 4: return inline_update(0, p.at<u32>(4), p.at<u32>(32));
    case 5: return inline_update(0, p.at<u32>(16), p.at<u32>(24));
    case 6: {
        // The box fills bytes 8 to 31 and the byte at 32 tells whether it applies; without it a
        // null box is passed.
        D3D11_BOX box = p.at<D3D11_BOX>(8);
        u32 point[3];
        std::memcpy(point, p.data() + 36, sizeof point);
        m_manager->copy_resource(m_context, handle, p.at<u32>(4), p.at<u8>(32) ? &box : nullptr, point,
                                 p.at<u32>(48), p.at<u32>(52));
        return;
    }
    case 7: return inline_update(p.at<u32>(40), p.at<u32>(44), p.at<u32>(48));
    case 8:
    case 9: return inline_update(p.at<u32>(32), p.at<u32>(36), p.at<u32>(40));
    case 10: {
        TextureHeader header;
        std::memcpy(&header, p.data(), sizeof header);
        const auto extent = p.at<TextureRegionExtent>(56);
        const u32 offset = p.at<u32>(68);
        // The packet does not state its data size, so it is derived from format and extent: a row
        // pitch of 256 with 64 rows needs 16384 bytes from the offset on.
        const D3DLevelPitch pitch = d3d_level_pitch(header.core.format, extent.width, extent.height);
        if (!p.holds(offset, u64(pitch.row_pitch) * pitch.rows))
            return cpd::skipped(kind, "region data past the packet's end");
        m_manager->update_texture_region(m_context, header, p.at<TextureSubresourceSelector>(32),
                                         p.at<TextureRegionOrigin>(44), extent, p.data() + offset);
        return;
    }
    case 11:
        return m_output_merger.set_render_target(handle, p.at<const RenderResource *>(8),
                                                 p.at<TargetSpecification>(16));
    case 12:
        return m_output_merger.set_depth_stencil(p.at<const RenderResource *>(0), p.at<TargetSpecification>(8));
    case 13:
    case 14: {
        const u32 count = handle, offset = p.at<u32>(4);
        const u32 element = kind == 13 ? sizeof(NormalizedViewport) : sizeof(NormalizedRect);
        // The count must be checked before the copies below, whose local arrays hold six elements;
        // the same test in the setters would come too late.
        if (count > MAX_VIEWPORTS)
            return cpd::skipped(kind, "more than six viewports or rectangles");
        if (!p.holds(offset, u64(count) * element))
            return cpd::skipped(kind, "the list runs past the packet's end");
        if (kind == 13) {
            NormalizedViewport viewports[MAX_VIEWPORTS];
            std::memcpy(viewports, p.data() + offset, u64(count) * element);
            set_viewports(count, viewports);
        } else {
            NormalizedRect rects[MAX_VIEWPORTS];
            std::memcpy(rects, p.data() + offset, u64(count) * element);
            set_scissor_rects(count, rects);
        }
        return;
    }
    case 15: return m_output_merger.clear(handle);
    case 18: m_copy_allowance = p.at<i32>(0); return;
    case 19: {
        const u32 type = handle >> 24;
        // The comparison relies on the handle types from HANDLE_RENDER_TARGET to
        // HANDLE_BACK_BUFFER being consecutive, with both ends accepted.
        if (type < HANDLE_RENDER_TARGET || type > HANDLE_BACK_BUFFER)
            return cpd::skipped(kind, "mips are generated for render targets only");
        const RenderTargetRecord *record = m_manager->render_target(handle);
        // A handle without a record or a view is passed over silently.
        if (record && record->view && m_context)
            m_context->GenerateMips(record->view.get());
        return;
    }
    case 20: {
        auto function = p.at<RenderCallbackFunction>(0);
        // The callback always sees its full 128 bytes; what the packet lacks reads as zero.
        alignas(16) char data[RenderContext::CALLBACK_DATA_SIZE] = {};
        // The size table guarantees 8 bytes for this kind, so the subtraction cannot wrap. A
        // payload of 48 bytes copies 40 and leaves the other 88 zero.
        const u32 available = p.size() - 8;
        std::memcpy(data, p.data() + 8, available < sizeof data ? available : sizeof data);
        m_output_merger.apply(false, nullptr);
        if (function)
            function(m_context, 0, 0, data);
        // The callback gets the raw context and may change state behind the caches, so both are
        // cleared. Packets after it have to bind targets, viewports and scissors again.
        reset();
        return;
    }
    case 22: m_instance_multiplier = handle; return;
    case 23:
        if (m_context)
            m_context->Flush();
        return;
    case 24: return m_output_merger.set_stream_output(handle, p.at<u32>(4), p.at<u32>(8));
    case 25: // The single-pass stereo call belongs to the vendor library, which this platform does not offer.
        return;
    default: return;
    }
}

} // namespace ironfern
