#include "render/render_context.h"

#include "foundation/assert.h"
#include "foundation/log.h"
#include "foundation/tagged_heap.h"
#include "render/draw_record.h"
#include "render/layer_config.h"
#include "render/pixel_format.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"
#include "render/shader_instance.h"
#include "render/shader_template.h"
#include "render/shader_template_desc.h"
#include "render/texture_description.h"

#include <cstddef>
#include <cstring>
#include <immintrin.h>

namespace ironfern {

// Payload layouts (offsets from the payload start, which follows the 24-byte packet header). Payloads recorded
// with a variable tail say where it starts in their own offset field, as the device expects.
namespace render_context_detail {

struct CopyResourcePayload {
    u32 destination;
    u32 source;
    CopyRegion region;
    u8 has_region;
    u8 padding[3];
    TexturePosition position;
    u32 source_gpu_mask;
    u32 destination_gpu_mask;
};
static_assert(offsetof(CopyResourcePayload, region) == 8 && offsetof(CopyResourcePayload, has_region) == 32);
static_assert(offsetof(CopyResourcePayload, position) == 36 && offsetof(CopyResourcePayload, source_gpu_mask) == 48);
static_assert(sizeof(CopyResourcePayload) == 56);

struct TextureRegionPayload {
    char texture[32];
    TextureSubresource subresource;
    TexturePosition position;
    TextureExtent extent;
    u32 data_offset;
};
static_assert(offsetof(TextureRegionPayload, position) == 44 && offsetof(TextureRegionPayload, extent) == 56);
static_assert(sizeof(TextureRegionPayload) == 72);

struct SetRenderTargetPayload {
    u32 slot;
    u32 padding;
    const RenderResource *target;
    u32 zero;
    u32 array_slice;
    u32 mip_level;
};
static_assert(offsetof(SetRenderTargetPayload, target) == 8 && offsetof(SetRenderTargetPayload, mip_level) == 24);
constexpr u32 SET_RENDER_TARGET_SIZE = 28;

struct SetDepthStencilPayload {
    const RenderResource *target;
    u32 zero;
    u32 array_slice;
    u32 mip_level;
};
static_assert(offsetof(SetDepthStencilPayload, mip_level) == 16);
constexpr u32 SET_DEPTH_STENCIL_SIZE = 20;

struct ListPayload {
    u32 count;
    u32 list_offset; // 8
};

struct FencePayload {
    u32 operation; // 0 signal, 1 wait
    u32 name;
};

struct StereoModePayload {
    u32 num_views;
    u32 render_target_index_offset;
    u8 independent_viewport_mask;
    u8 padding[7];
};
constexpr u32 STEREO_MODE_SIZE = 9;

RenderPacket *packet_of(char *payload)
{
    return payload ? reinterpret_cast<RenderPacket *>(payload - sizeof(RenderPacket)) : nullptr;
}

u32 handle_type(const void *description)
{
    u32 handle;
    std::memcpy(&handle, description, 4);
    return handle >> 24;
}

// A job's depth bits in both orders, converted once for all its passes: depth x 65536 truncated toward zero as a
// 32-bit conversion gives it. Values that conversion cannot hold (NaN, beyond +-2^31) read as 0x80000000, whose low
// 16 bits are 0, rather than being undefined: the processor's truncating conversion answers exactly that, without the
// range tests a C++ cast would need.
struct DepthKeys {
    u64 front_to_back;
    u64 back_to_front;

    explicit DepthKeys(f32 depth)
    {
        u32 v = u32(_mm_cvttss_si32(_mm_set_ss(depth * 65536.0f)));
        front_to_back = u64(v & 0xffff) << SORT_KEY_DEPTH_SHIFT;
        back_to_front = u64(~v & 0xffff) << SORT_KEY_DEPTH_SHIFT;
    }
    u64 bits(u32 sort_mode) const
    {
        u64 b = sort_mode == LAYER_SORT_BACK_FRONT ? back_to_front : front_to_back;
        return sort_mode == LAYER_SORT_EXPLICIT ? 0 : b;
    }
};

// Calls f(key) for every pass of the template drawn in layer config slot `slot` (below MAX_LAYER_CONFIGS) and
// admitted by pass_mask; depth (when given) adds each pass's depth bits. Forced inline: on the recorder's hot path,
// building and passing a closure object (a store-forwarding stall) cost more than the loop.
template <class F>
[[gnu::always_inline]] inline void for_each_drawn_pass(const ShaderTemplateDesc &desc, u32 slot, u64 key, u64 pass_mask,
                                                       const DepthKeys *depth, F &&f)
{
    const ShaderPassDesc *passes = desc.passes.data();
    const u32 count = desc.passes.size();
    for (u32 i = 0; i < count; ++i) {
        const ShaderPassSlot &s = passes[i].slots[slot];
        if (s.sort_key == 0 || (s.pass_mask != 0 && (s.pass_mask & pass_mask) == 0))
            continue;
        f(s.sort_key | (depth ? depth->bits(s.layer_value) : 0) | key);
    }
}

// The same for a binding and a layer config, either of which may be missing (nothing is drawn then).
template <class F>
[[gnu::always_inline]] inline void for_each_pass_key(const ShaderInstanceLayer *binding,
                                                     const LayerConfigSetEntry *config, u64 key, u64 pass_mask,
                                                     const f32 *depth, F &&f)
{
    const ShaderTemplate *shader = binding ? binding->shader_template : nullptr;
    if (!shader || !shader->desc || !config || config->index >= MAX_LAYER_CONFIGS)
        return;
    if (depth) {
        const DepthKeys keys(*depth);
        for_each_drawn_pass(*shader->desc, config->index, key, pass_mask, &keys, f);
    } else {
        for_each_drawn_pass(*shader->desc, config->index, key, pass_mask, nullptr, f);
    }
}

// The data a whole-buffer update points at: mode 0 reads through an Array (none for a null reference), mode 1 is
// the data itself, any other mode has none. The device skips an update without data.
const void *buffer_data(u32 mode, u64 reference)
{
    if (mode == 0)
        return reference ? reinterpret_cast<const Array<char> *>(reference)->data() : nullptr;
    if (mode == 1)
        return reinterpret_cast<const void *>(reference);
    return nullptr;
}

// 16 and 32 bytes through a vector register: one store each (W 32: only where the caller is compiled for AVX2;
// without it a 32-byte vector would make a round trip through the stack, so two 16-byte moves are made instead).
using Bytes32 = long long __attribute__((vector_size(32), aligned(1)));
using Bytes16 = long long __attribute__((vector_size(16), aligned(1)));
[[gnu::always_inline]] inline void move16(char *to, const char *from)
{
    Bytes16 v;
    __builtin_memcpy(&v, from, 16);
    __builtin_memcpy(to, &v, 16);
}
alignas(16) constexpr char ZEROES[16] = {};
template <u32 W> [[gnu::always_inline]] inline void move32(char *to, const char *from)
{
    if constexpr (W >= 32) {
        Bytes32 v;
        __builtin_memcpy(&v, from, 32);
        __builtin_memcpy(to, &v, 32);
    } else {
        move16(to, from);
        move16(to + 16, from + 16);
    }
}
template <u32 W> [[gnu::always_inline]] inline void move64(char *to, const char *from)
{
    move32<W>(to, from);
    move32<W>(to + 32, from + 32);
}

// n bytes in moves of up to W bytes, inline: the sizes copied per render job (a record's handles, a shader's data
// image) are small and vary, and a library call costs about as much as such a copy. Past 64 bytes, 64 at a time and
// the last 64 ending at n; below, two overlapping moves of the largest size that fits (either way some bytes may be
// copied twice).
template <u32 W> [[gnu::always_inline]] inline void copy_bytes(char *to, const char *from, u64 n)
{
    if (n > 64) {
        for (u64 i = 0; i + 64 < n; i += 64)
            move64<W>(to + i, from + i);
        move64<W>(to + n - 64, from + n - 64);
    } else if (n >= 32) {
        move32<W>(to, from);
        move32<W>(to + n - 32, from + n - 32);
    } else if (n >= 16) {
        move16(to, from);
        move16(to + n - 16, from + n - 16);
    } else if (n >= 8) {
        __builtin_memcpy(to, from, 8);
        __builtin_memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        __builtin_memcpy(to, from, 4);
        __builtin_memcpy(to + n - 4, from + n - 4, 4);
    } else {
        for (u64 i = 0; i < n; ++i)
            to[i] = from[i];
    }
}

void record_word(char *p, u32 value)
{
    if (p)
        std::memcpy(p, &value, 4);
}

} // namespace render_context_detail

namespace rcd = render_context_detail;

RenderContext::RenderContext(Allocator &device_allocator)
    : m_allocator("RenderContext", device_allocator, 1), m_entries(m_allocator)
{}

void RenderContext::set_layer_config(const LayerConfigSetEntry *config, RenderResourceSet *resources)
{
    m_layer_config = config;
    m_resource_set = resources;
}

namespace render_context_detail {

[[gnu::cold, gnu::noinline]] void report_no_packet(u32 kind, u64 payload_size)
{
    log_error("RenderContext", format_message("could not record a packet of kind %u (%llu bytes)", kind,
                                              static_cast<unsigned long long>(sizeof(RenderPacket) + payload_size)));
}

} // namespace render_context_detail

void RenderContext::set_packet_allocator(Allocator *allocator)
{
    m_packet_allocator = allocator;
    m_tagged_packets = dynamic_cast<TaggedHeapAllocator *>(allocator);
    m_window_next = m_window_end = nullptr;
}

// The window is spent: a packet of up to a quarter of a window starts a new one (what is left of the old one is
// abandoned, as a block's tail is), a larger one is taken from the tagged heap on its own. Null when the heap has
// no memory for it or the size cannot be said in a packet header; the caller then asks the allocator's interface,
// as for any other allocator.
char *RenderContext::take_packet_memory(u64 size, u64 total)
{
    if (total > 0xffffffffull)
        return nullptr;
    if (size <= PACKET_WINDOW / 4) {
        char *window = m_tagged_packets->try_allocate_in_block(PACKET_WINDOW, 7);
        if (!window)
            window = static_cast<char *>(m_tagged_packets->allocate(PACKET_WINDOW, 8).pointer);
        if (window) {
            m_window_next = window + size;
            m_window_end = window + PACKET_WINDOW;
            return window;
        }
    }
    return m_tagged_packets->try_allocate_in_block(size, 7);
}

RenderPacket *RenderContext::allocate_packet(u32 kind, u64 payload_size)
{
    const u64 total = sizeof(RenderPacket) + payload_size;
    RenderPacket *packet = nullptr;
    if (m_tagged_packets)
        packet = start_render_packet(take_packet_memory((total + 7) & ~u64(7), total), kind, total);
    if (!packet)
        packet = allocate_render_packet(m_packet_allocator, kind, payload_size);
    if (!packet)
        rcd::report_no_packet(kind, payload_size);
    return packet;
}

// Inlined into every recorder: a call per packet shows on the render-job path. With a frame's tagged heap, packets
// are bumped inline through a window of it that the context holds, so the heap's per-thread checks are made once
// per window rather than per packet; everything else (a spent window, other allocators, whose window is always
// empty) takes one call.
[[gnu::always_inline]] inline char *RenderContext::record_packet(u32 kind, u64 payload_size)
{
    RenderPacket *packet;
    const u64 total = sizeof(RenderPacket) + payload_size;
    const u64 size = (total + 7) & ~u64(7);
    char *memory = m_window_next;
    if (size <= u64(m_window_end - memory)) [[likely]] {
        // A window that holds the packet is not the empty one (both ends null).
        if (!memory)
            __builtin_unreachable();
        m_window_next = memory + size;
        packet = start_render_packet(memory, kind, total);
    } else {
        packet = allocate_packet(kind, payload_size);
        if (!packet)
            return nullptr;
    }
    chain(packet);
    return packet->payload();
}

void RenderContext::add_entry(u64 key, char *payload, u32 flags)
{
    m_entries.push_back({key, rcd::packet_of(payload), flags});
}

void RenderContext::add_pass_entries(const ShaderInstanceLayer *binding, u64 key, u64 pass_mask, const f32 *depth,
                                     char *payload, u32 flags)
{
    RenderPacket *packet = rcd::packet_of(payload);
    rcd::for_each_pass_key(binding, m_layer_config, key, pass_mask, depth, [&](u64 k) {
        m_entries.push_back({k, packet, flags});
    });
}

void RenderContext::begin_commands(u64 key, u32 flags)
{
    IRONFERN_ASSERT(!m_chain, "RenderContext", "a command stream was opened while another was open");
    if (m_chain)
        end_commands();
    m_chain = 1;
    m_first = m_last = nullptr;
    m_stream_entry = m_entries.size();
    m_entries.push_back({key, nullptr, flags | ENTRY_COMMAND_STREAM | QUEUE_GRAPHICS});
}

void RenderContext::end_commands()
{
    // Without an open stream there is no entry of ours: the last entry belongs to someone else and keeps its packet.
    if (!m_chain)
        return;
    IRONFERN_ASSERT(m_stream_entry + 1 == m_entries.size(), "RenderContext",
                    "sort entries were added while a command stream was open");
    if (m_stream_entry < m_entries.size())
        m_entries[m_stream_entry].packet = m_first;
    m_first = m_last = nullptr;
    m_chain = 0;
}

void RenderContext::end_commands_ref(RenderContext *context)
{
    if (context)
        context->end_commands();
}

void RenderContext::copy_resource(const void *destination, const void *source, u64 key, const CopyRegion *region,
                                  const TexturePosition *position, u32 flags, u32 more_flags, u32 source_gpu_mask,
                                  u32 destination_gpu_mask)
{
    IRONFERN_ASSERT(destination && source, "RenderContext", "a copy needs both descriptions");
    if (!destination || !source)
        return;
    char *p = record_packet(PACKET_COPY_RESOURCE, sizeof(rcd::CopyResourcePayload));
    if (!p)
        return;
    rcd::CopyResourcePayload payload{};
    std::memcpy(&payload.destination, destination, 4);
    std::memcpy(&payload.source, source, 4);
    if (region) {
        payload.region = *region;
        payload.has_region = 1;
        if (position)
            payload.position = *position;
    }
    payload.source_gpu_mask = source_gpu_mask;
    payload.destination_gpu_mask = destination_gpu_mask;
    std::memcpy(p, &payload, sizeof(payload));
    add_entry(key, p, flags | more_flags | ENTRY_SINGLE_COMMAND);
}

void RenderContext::generate_mips(const RenderResource *target, u64 key, u32 flags)
{
    IRONFERN_ASSERT(target, "RenderContext", "generate_mips needs a render target");
    if (!target)
        return;
    char *p = record_packet(PACKET_GENERATE_MIPS, 4);
    if (!p)
        return;
    std::memcpy(p, &target->handle, 4);
    add_entry(key, p, flags | ENTRY_SINGLE_COMMAND | QUEUE_GRAPHICS);
}

void *RenderContext::update_texture_region(const TextureDescription &texture, const TextureSubresource &subresource,
                                           u64 key, const TexturePosition *position, const TextureExtent &extent,
                                           const ShaderInstanceLayer *binding, u64 pass_mask, u32 flags)
{
    u64 data_size = pixel_format_surface_size(texture.core.format, extent.width, extent.height);
    char *p = record_packet(PACKET_UPDATE_TEXTURE_REGION, sizeof(rcd::TextureRegionPayload) + data_size);
    if (!p)
        return nullptr;
    rcd::TextureRegionPayload payload{};
    static_assert(offsetof(TextureDescription, core) + sizeof(TextureDescriptionCore) == 32);
    std::memcpy(payload.texture, &texture.handle, 4);
    std::memcpy(payload.texture + 4, &texture.core, sizeof(TextureDescriptionCore));
    payload.subresource = subresource;
    if (position)
        payload.position = *position;
    payload.extent = extent;
    payload.data_offset = sizeof(rcd::TextureRegionPayload);
    std::memcpy(p, &payload, sizeof(payload));
    u32 entry_flags = flags | ENTRY_RESOURCE_UPDATE | QUEUE_GRAPHICS;
    if (binding)
        add_pass_entries(binding, key, pass_mask, nullptr, p, entry_flags);
    else
        add_entry(key, p, entry_flags);
    return p + sizeof(rcd::TextureRegionPayload);
}

void *RenderContext::reserve_buffer_update(const void *description, u64 key, u32 byte_offset, u32 size,
                                           const ShaderInstanceLayer *binding, u64 pass_mask, u32 flags)
{
    if (size == 0 || !description)
        return nullptr;
    u32 kind, prefix;
    u64 whole;
    switch (rcd::handle_type(description)) {
    case HANDLE_VERTEX_BUFFER: {
        auto &d = *static_cast<const VertexBufferDescription *>(description);
        kind = PACKET_WRITE_VERTEX_BUFFER_RANGE;
        prefix = 40;
        whole = u64(d.count) * d.stride;
        break;
    }
    case HANDLE_INDEX_BUFFER: {
        auto &d = *static_cast<const IndexBufferDescription *>(description);
        kind = PACKET_WRITE_INDEX_BUFFER_RANGE;
        prefix = 32;
        whole = u64(d.count) * (d.wide ? 4 : 2);
        break;
    }
    case HANDLE_RAW_BUFFER:
        kind = PACKET_WRITE_RAW_BUFFER_RANGE;
        prefix = 32;
        whole = static_cast<const RawBufferDescription *>(description)->size;
        break;
    default: return nullptr;
    }
    u64 bytes = size == 0xffffffffu ? whole : size;
    if (bytes == 0)
        return nullptr;
    // The size field is 32 bits: a whole buffer that does not fit it cannot be described.
    if (bytes > 0xffffffffull) {
        log_error("RenderContext", format_message("buffer update of %llu bytes is larger than a packet can say",
                                                  static_cast<unsigned long long>(bytes)));
        return nullptr;
    }
    u32 header = prefix + 16; // byte offset, size, data offset, padding
    char *p = record_packet(kind, header + bytes);
    if (!p)
        return nullptr;
    u32 fields[4] = {byte_offset, u32(bytes), header, 0};
    std::memcpy(p, description, prefix);
    std::memcpy(p + prefix, fields, sizeof(fields));
    u32 entry_flags = flags | ENTRY_RESOURCE_UPDATE | QUEUE_GRAPHICS;
    if (binding)
        add_pass_entries(binding, key, pass_mask, nullptr, p, entry_flags);
    else
        add_entry(key, p, entry_flags);
    return p + header;
}

void RenderContext::update_resource(const void *description, u32 flags)
{
    if (!description)
        return;
    char *p = nullptr;
    switch (rcd::handle_type(description)) {
    case HANDLE_TEXTURE: {
        auto &d = *static_cast<const TextureDescription *>(description);
        u32 n = d.data.size();
        p = record_packet(PACKET_UPDATE_TEXTURE, 40 + u64(n) * 8);
        if (!p)
            return;
        u32 fields[2] = {n, 40};
        std::memcpy(p, &d.handle, 4);
        std::memcpy(p + 4, &d.core, sizeof(TextureDescriptionCore));
        std::memcpy(p + 32, fields, 8);
        if (n)
            std::memcpy(p + 40, d.data.data(), u64(n) * 8);
        break;
    }
    case HANDLE_CONSTANT_BUFFER: {
        // The buffer reference: handle, a zero word, the address of its CPU data, its size.
        u64 data;
        u32 size;
        std::memcpy(&data, static_cast<const char *>(description) + 8, 8);
        std::memcpy(&size, static_cast<const char *>(description) + 16, 4);
        p = record_packet(PACKET_UPDATE_CONSTANT_BUFFER, 32 + u64(size));
        if (!p)
            return;
        u32 fields[2] = {32, 0};
        std::memcpy(p, description, 24);
        std::memcpy(p + 24, fields, 8);
        if (data)
            std::memcpy(p + 32, reinterpret_cast<const void *>(data), size);
        else
            std::memset(p + 32, 0, size);
        break;
    }
    case HANDLE_VERTEX_BUFFER: {
        auto &d = *static_cast<const VertexBufferDescription *>(description);
        p = record_packet(PACKET_UPDATE_VERTEX_BUFFER, 48);
        if (!p)
            return;
        const void *data = rcd::buffer_data(d.data_mode, d.data);
        std::memcpy(p, &d, 40);
        std::memcpy(p + 40, &data, 8);
        break;
    }
    case HANDLE_INDEX_BUFFER: {
        auto &d = *static_cast<const IndexBufferDescription *>(description);
        p = record_packet(PACKET_UPDATE_INDEX_BUFFER, 40);
        if (!p)
            return;
        const void *data = rcd::buffer_data(d.data_mode, d.data);
        std::memcpy(p, &d, 32);
        std::memcpy(p + 32, &data, 8);
        break;
    }
    case HANDLE_RAW_BUFFER: {
        auto &d = *static_cast<const RawBufferDescription *>(description);
        p = record_packet(PACKET_UPDATE_RAW_BUFFER, 40 + u64(d.size));
        if (!p)
            return;
        u32 fields[2] = {40, 0};
        std::memcpy(p, &d, 32);
        std::memcpy(p + 32, fields, 8);
        if (d.data)
            std::memcpy(p + 40, d.data, d.size);
        else
            std::memset(p + 40, 0, d.size);
        break;
    }
    case HANDLE_VERTEX_DESCRIPTION:
        p = record_packet(PACKET_UPDATE_VERTEX_DESCRIPTION, VERTEX_DESCRIPTION_SIZE);
        if (!p)
            return;
        std::memcpy(p, description, VERTEX_DESCRIPTION_SIZE);
        break;
    default: return;
    }
    add_entry(0, p, flags | ENTRY_RESOURCE_UPDATE | QUEUE_GRAPHICS);
}

namespace render_context_detail {

// A render job's packet is mostly copies (its record and its data image): written with 32-byte stores where the
// processor has them (AVX2), else 16-byte ones. Both are the same code; only the moves the compiler picks differ.
u32 g_move_bytes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? 32u : 16u;
}();

struct RenderJobRecorder {
    // Everything after the header: the record, the recorder's three fields, the record's tail, zeroes up to the data
    // image at constants_at, the image. Few and wide moves, overlapping where that saves one: the padding before the
    // image is zeroed by 16 bytes that end at it, and the record (at least 88 bytes) then overwrites whatever part of
    // those is its own. Its tail goes first, by moves that end at the record's end and so may take in part of the
    // header (a tail of up to 16 bytes, a few geometry handles, is one move of the record's last 16); the header is
    // then copied up to its size field and the three fields after it are written with the padding word between.
    template <u32 W>
    [[gnu::always_inline]] static void write_job(char *p, const DrawRecord &record, u64 record_size, u64 constants_at,
                                                 const ShaderTemplate *shader, const void *data, u64 constant_size)
    {
        const char *from = reinterpret_cast<const char *>(&record);
        move16(p + constants_at - 16, ZEROES);
        static_assert(DrawRecord::HEADER_SIZE >= 64);
        if (record_size <= DrawRecord::HEADER_SIZE + 16) {
            move16(p + record_size - 16, from + record_size - 16);
        } else if (record_size <= DrawRecord::HEADER_SIZE + 32) {
            move32<W>(p + record_size - 32, from + record_size - 32);
        } else {
            for (u64 i = DrawRecord::HEADER_SIZE; i + 64 < record_size; i += 64)
                move64<W>(p + i, from + i);
            move64<W>(p + record_size - 64, from + record_size - 64);
        }
        move64<W>(p, from);
        move16(p + 64, from + 64);
        static_assert(offsetof(DrawRecord, size) == 64 && offsetof(DrawRecord, shader_handle) == 72);
        // The packet exists, so its size (and constants_at below it) fits the header's 32 bits.
        u64 offset_and_handle = (constant_size ? constants_at : 0) | u64(shader->handle) << 32;
        std::memcpy(p + offsetof(DrawRecord, constants_offset), &offset_and_handle, 8);
        std::memcpy(p + offsetof(DrawRecord, shader_template), &shader, 8);
        copy_bytes<W>(p + constants_at, static_cast<const char *>(data), constant_size);
    }

    // The description of the binding's template when a job of it can be recorded in the layer config; null when
    // there is no template or no layer config to record for.
    [[gnu::always_inline]] static const ShaderTemplateDesc *recordable_template(const ShaderInstanceLayer *binding,
                                                                                const LayerConfigSetEntry *config)
    {
        ShaderTemplate *shader = binding ? binding->shader_template : nullptr;
        const ShaderTemplateDesc *desc = shader ? shader->desc : nullptr;
        return desc && config && config->index < MAX_LAYER_CONFIGS ? desc : nullptr;
    }

    // The job for a template of one pass, the common case, without the pass walk; others go to `passes`. Memory
    // through calls: the packet from record_packet, room for the entry from grow.
    template <u32 W, auto passes>
    [[gnu::always_inline]] static DrawRecord *record_job(RenderContext &c, const DrawRecord &record,
                                                         const ShaderInstanceLayer *binding, u64 key, u64 pass_mask,
                                                         f32 depth, u32 flags)
    {
        const LayerConfigSetEntry *config = c.m_layer_config;
        const ShaderTemplateDesc *desc = recordable_template(binding, config);
        if (!desc)
            return nullptr;
        if (desc->passes.size() != 1)
            return passes(c, record, binding, key, pass_mask, depth, flags);
        const u32 first = c.m_entries.size();
        if (first == c.m_entries.capacity()) [[unlikely]]
            c.m_entries.grow(first + 1);
        const ShaderPassSlot &s = desc->passes.data()->slots[config->index];
        if (s.sort_key == 0 || (s.pass_mask != 0 && (s.pass_mask & pass_mask) == 0))
            return nullptr;
        const u64 sort_key = s.sort_key | DepthKeys(depth).bits(s.layer_value) | key;

        u32 record_size = record.size;
        if (record_size < DrawRecord::HEADER_SIZE) [[unlikely]] {
            IRONFERN_ASSERT(false, "RenderContext", "a draw record is at least its header");
            record_size = DrawRecord::HEADER_SIZE;
        }
        const u64 constants_at = (u64(record_size) + 15) & ~u64(15);
        const ShaderDataBlock *block = binding->block;
        const u32 constant_size = block && block->data ? block->data_size() : 0;
        char *p = c.record_packet(PACKET_RENDER_JOB, constants_at + constant_size);
        if (!p)
            return nullptr;
        // The entry first, while its values are at hand (the entry's padding word is zeroed with its flags).
        static_assert(offsetof(RenderContextEntry, flags) + 8 == sizeof(RenderContextEntry));
        const u64 entry_flags = flags | ENTRY_RENDER_JOB | (record.compute ? QUEUE_COMPUTE : QUEUE_GRAPHICS);
        RenderPacket *packet = packet_of(p);
        char *entry = reinterpret_cast<char *>(c.m_entries.data() + first);
        // The room was made above: the size grows without a second capacity test.
        if (first + 1 > c.m_entries.capacity())
            __builtin_unreachable();
        c.m_entries.resize(first + 1);
        std::memcpy(entry + offsetof(RenderContextEntry, sort_key), &sort_key, 8);
        std::memcpy(entry + offsetof(RenderContextEntry, packet), &packet, 8);
        std::memcpy(entry + offsetof(RenderContextEntry, flags), &entry_flags, 8);
        write_job<W>(p, record, record_size, constants_at, binding->shader_template,
                     constant_size ? block->data : ZEROES, constant_size);
        return reinterpret_cast<DrawRecord *>(p);
    }

    // The same with a frame's tagged heap, without any call, so that no value has to be kept across one: the packet
    // is bumped from the context's window and the entry added to room the array has. A job this cannot record (no
    // tagged heap, a full entry array, a record shorter than its header) is handed to `allocating` before anything
    // is written. The entry's key and flags are then written past the array's size, where they are kept once the
    // packet exists: the arguments they come from are no longer needed, and a job the window cannot hold goes on
    // to `spent` with three of them.
    template <u32 W, auto allocating, auto spent, auto passes>
    [[gnu::always_inline]] static DrawRecord *bump_job(RenderContext &c, const DrawRecord &record,
                                                       const ShaderInstanceLayer *binding, u64 key, u64 pass_mask,
                                                       f32 depth, u32 flags)
    {
        if (!c.m_tagged_packets)
            return allocating(c, record, binding, key, pass_mask, depth, flags);
        const LayerConfigSetEntry *config = c.m_layer_config;
        const ShaderTemplateDesc *desc = recordable_template(binding, config);
        if (!desc)
            return nullptr;
        if (desc->passes.size() != 1)
            return passes(c, record, binding, key, pass_mask, depth, flags);
        // The entry's flags at once, in place of the caller's: `allocating` adds the same bits again.
        flags |= ENTRY_RENDER_JOB | (record.compute ? QUEUE_COMPUTE : QUEUE_GRAPHICS);
        const u32 first = c.m_entries.size();
        if (first == c.m_entries.capacity() || record.size < DrawRecord::HEADER_SIZE) [[unlikely]]
            return allocating(c, record, binding, key, pass_mask, depth, flags);
        static_assert(offsetof(RenderContextEntry, flags) + 8 == sizeof(RenderContextEntry));
        char *entry = reinterpret_cast<char *>(c.m_entries.data() + first);
        const u64 entry_flags = flags;
        std::memcpy(entry + offsetof(RenderContextEntry, flags), &entry_flags, 8);
        const ShaderPassSlot &s = desc->passes.data()->slots[config->index];
        if (s.sort_key == 0 || (s.pass_mask != 0 && (s.pass_mask & pass_mask) == 0))
            return nullptr;
        const u64 sort_key = s.sort_key | DepthKeys(depth).bits(s.layer_value) | key;
        std::memcpy(entry + offsetof(RenderContextEntry, sort_key), &sort_key, 8);
        std::memcpy(entry + offsetof(RenderContextEntry, packet), &c.m_window_next, 8);
        return place_job<W, true, spent>(c, record, binding);
    }

    // The entry written past the array's size, its packet included, is kept.
    [[gnu::always_inline]] static void keep_entry(RenderContext &c)
    {
        const u32 first = c.m_entries.size();
        // The room was made before: the size grows without a second capacity test.
        if (first + 1 > c.m_entries.capacity())
            __builtin_unreachable();
        c.m_entries.resize(first + 1);
    }

    // The packet of a job whose entry waits past the array's size, with its record at least its header: bumped
    // (BUMP, handed to `spent` when the window cannot hold it) or through record_packet. The entry is kept then.
    template <u32 W, bool BUMP, auto spent>
    [[gnu::always_inline]] static DrawRecord *place_job(RenderContext &c, const DrawRecord &record,
                                                        const ShaderInstanceLayer *binding)
    {
        const u64 record_size = record.size;
        const u64 constants_at = (record_size + 15) & ~u64(15);
        const ShaderDataBlock *block = binding->block;
        const char *data = block ? static_cast<const char *>(block->data) : nullptr;
        const u64 constant_size = data ? block->data_size() : 0;
        char *p;
        if constexpr (BUMP) {
            // The window's end compared with where the packet would end (sizes are far below 2^63, so the sum
            // cannot wrap; an empty window is two nulls): one value fewer to keep than the room left.
            const u64 total = sizeof(RenderPacket) + constants_at + constant_size;
            const u64 after = reinterpret_cast<u64>(c.m_window_next) + ((total + 7) & ~u64(7));
            if (after > reinterpret_cast<u64>(c.m_window_end)) [[unlikely]]
                return spent(c, record, binding);
            p = c.m_window_next;
            c.m_window_next = reinterpret_cast<char *>(after);
            if (!p)
                __builtin_unreachable();
            keep_entry(c);
            start_render_packet(p, PACKET_RENDER_JOB, total);
            p += sizeof(RenderPacket);
            c.chain(packet_of(p));
        } else {
            p = c.record_packet(PACKET_RENDER_JOB, constants_at + constant_size);
            if (!p)
                return nullptr;
            RenderPacket *packet = packet_of(p);
            std::memcpy(reinterpret_cast<char *>(c.m_entries.data() + c.m_entries.size()) +
                            offsetof(RenderContextEntry, packet),
                        &packet, 8);
            keep_entry(c);
        }
        write_job<W>(p, record, record_size, constants_at, binding->shader_template, data, constant_size);
        return reinterpret_cast<DrawRecord *>(p);
    }

    // Any number of passes: an entry for each drawn one, all sharing the packet.
    template <u32 W>
    [[gnu::always_inline]] static DrawRecord *record_passes(RenderContext &c, const DrawRecord &record,
                                                            const ShaderInstanceLayer *binding, u64 key, u64 pass_mask,
                                                            f32 depth, u32 flags)
    {
        ShaderTemplate *shader = binding->shader_template;
        const ShaderTemplateDesc *desc = shader->desc;
        const LayerConfigSetEntry *config = c.m_layer_config;
        // Entries are written in place past the size and kept only once the packet exists, so a job without a drawn
        // pass or without memory leaves the array as it was.
        u32 pass_count = desc->passes.size();
        u32 first = c.m_entries.size();
        if (pass_count > c.m_entries.capacity() - first) [[unlikely]]
            c.m_entries.grow(first + pass_count);
        RenderContextEntry *entries = c.m_entries.data() + first;
        const DepthKeys depth_keys(depth);
        u32 drawn = 0;
        for_each_drawn_pass(*desc, config->index, key, pass_mask, &depth_keys,
                            [&](u64 k) { entries[drawn++].sort_key = k; });
        if (drawn == 0)
            return nullptr;

        IRONFERN_ASSERT(record.size >= DrawRecord::HEADER_SIZE, "RenderContext",
                        "a draw record is at least its header");
        u32 record_size = record.size < DrawRecord::HEADER_SIZE ? DrawRecord::HEADER_SIZE : record.size;
        u64 constants_at = (u64(record_size) + 15) & ~u64(15);
        const ShaderDataBlock *block = binding->block;
        u32 constant_size = block && block->data ? block->data_size() : 0;
        char *p = c.record_packet(PACKET_RENDER_JOB, constants_at + constant_size);
        if (!p)
            return nullptr;
        write_job<W>(p, record, record_size, constants_at, shader, constant_size ? block->data : ZEROES, constant_size);
        // Packet and flags of an entry side by side, stored at once (the entry's padding word zeroed). The entries
        // are found again from the array rather than kept across the packet's writing, which needs every register.
        static_assert(offsetof(RenderContextEntry, flags) == offsetof(RenderContextEntry, packet) + 8);
        u32 entry_flags = flags | ENTRY_RENDER_JOB | (record.compute ? QUEUE_COMPUTE : QUEUE_GRAPHICS);
        Bytes16 packet_and_flags = {i64(packet_of(p)), i64(entry_flags)};
        first = c.m_entries.size();
        entries = c.m_entries.data() + first;
        for (u32 i = 0; i < drawn; ++i)
            std::memcpy(&entries[i].packet, &packet_and_flags, 16);
        // The room was made above: the size grows without a second capacity test.
        if (first + drawn > c.m_entries.capacity())
            __builtin_unreachable();
        c.m_entries.resize(first + drawn);
        return reinterpret_cast<DrawRecord *>(p);
    }

    // Variants for each move width, each compiled for the instructions it may use: all passes, the single pass with
    // memory through calls, the single pass bumped.
    [[gnu::target("avx2"), gnu::noinline, gnu::flatten]] static DrawRecord *
    passes_wide(RenderContext &c, const DrawRecord &record, const ShaderInstanceLayer *binding, u64 key, u64 pass_mask,
                f32 depth, u32 flags)
    {
        return record_passes<32>(c, record, binding, key, pass_mask, depth, flags);
    }
    [[gnu::target("avx2"), gnu::noinline, gnu::flatten]] static DrawRecord *
    allocating_wide(RenderContext &c, const DrawRecord &record, const ShaderInstanceLayer *binding, u64 key,
                    u64 pass_mask, f32 depth, u32 flags)
    {
        return record_job<32, passes_wide>(c, record, binding, key, pass_mask, depth, flags);
    }
    [[gnu::target("avx2"), gnu::noinline, gnu::flatten]] static DrawRecord *
    spent_wide(RenderContext &c, const DrawRecord &record, const ShaderInstanceLayer *binding)
    {
        return place_job<32, false, nullptr>(c, record, binding);
    }
    [[gnu::target("avx2"), gnu::noinline, gnu::flatten]] static DrawRecord *
    record_wide(RenderContext &c, const DrawRecord &record, const ShaderInstanceLayer *binding, u64 key, u64 pass_mask,
                f32 depth, u32 flags)
    {
        return bump_job<32, allocating_wide, spent_wide, passes_wide>(c, record, binding, key, pass_mask, depth, flags);
    }
    [[gnu::noinline, gnu::flatten]] static DrawRecord *passes_narrow(RenderContext &c, const DrawRecord &record,
                                                                     const ShaderInstanceLayer *binding, u64 key,
                                                                     u64 pass_mask, f32 depth, u32 flags)
    {
        return record_passes<16>(c, record, binding, key, pass_mask, depth, flags);
    }
    [[gnu::noinline, gnu::flatten]] static DrawRecord *allocating_narrow(RenderContext &c, const DrawRecord &record,
                                                                         const ShaderInstanceLayer *binding, u64 key,
                                                                         u64 pass_mask, f32 depth, u32 flags)
    {
        return record_job<16, passes_narrow>(c, record, binding, key, pass_mask, depth, flags);
    }
    [[gnu::noinline, gnu::flatten]] static DrawRecord *spent_narrow(RenderContext &c, const DrawRecord &record,
                                                                    const ShaderInstanceLayer *binding)
    {
        return place_job<16, false, nullptr>(c, record, binding);
    }
    [[gnu::noinline, gnu::flatten]] static DrawRecord *record_narrow(RenderContext &c, const DrawRecord &record,
                                                                     const ShaderInstanceLayer *binding, u64 key,
                                                                     u64 pass_mask, f32 depth, u32 flags)
    {
        return bump_job<16, allocating_narrow, spent_narrow, passes_narrow>(c, record, binding, key, pass_mask, depth,
                                                                            flags);
    }
};

} // namespace render_context_detail

DrawRecord *RenderContext::render(const DrawRecord &record, const ShaderInstanceLayer *binding, u64 key, u64 pass_mask,
                                  f32 depth, u32 flags)
{
    if (rcd::g_move_bytes == 32)
        return rcd::RenderJobRecorder::record_wide(*this, record, binding, key, pass_mask, depth, flags);
    return rcd::RenderJobRecorder::record_narrow(*this, record, binding, key, pass_mask, depth, flags);
}

void RenderContext::pass_sort_keys(Array<u64> &out_keys, const ShaderInstanceLayer *binding, u64 key, u64 pass_mask,
                                   f32 depth) const
{
    rcd::for_each_pass_key(binding, m_layer_config, key, pass_mask, &depth, [&](u64 k) { out_keys.push_back(k); });
}

bool RenderContext::callback(u64 key, RenderCallbackFunction function, const void *data, u32 size, u32 flags)
{
    // The packet is a fixed 160 bytes: more data would be written past it.
    if (size > CALLBACK_DATA_SIZE) {
        log_error("RenderContext", format_message("Callback data of %u bytes is more than the %u bytes a callback "
                                                  "command holds; the callback is not recorded",
                                                  size, CALLBACK_DATA_SIZE));
        return false;
    }
    IRONFERN_ASSERT(function, "RenderContext", "a callback needs a function");
    if (!function)
        return false;
    char *p = record_packet(PACKET_CALLBACK, 8 + CALLBACK_DATA_SIZE);
    if (!p)
        return false;
    std::memcpy(p, &function, 8);
    u32 copied = data ? size : 0;
    if (copied)
        std::memcpy(p + 8, data, copied);
    std::memset(p + 8 + copied, 0, CALLBACK_DATA_SIZE - copied);
    add_entry(key, p, flags | ENTRY_SINGLE_COMMAND | QUEUE_GRAPHICS);
    return true;
}

void RenderContext::fence(u32 operation, u32 name, u64 key, u32 queue, u32 gpu_mask)
{
    char *p = record_packet(PACKET_FENCE, sizeof(rcd::FencePayload));
    if (!p)
        return;
    rcd::FencePayload payload{operation, name};
    std::memcpy(p, &payload, sizeof(payload));
    add_entry(key, p, queue | gpu_mask | ENTRY_FENCE);
}

void RenderContext::signal_fence(u32 name, u64 key, u32 queue, u32 gpu_mask)
{
    fence(0, name, key, queue, gpu_mask);
}

void RenderContext::wait_fence(u32 name, u64 key, u32 queue, u32 gpu_mask)
{
    fence(1, name, key, queue, gpu_mask);
}

void RenderContext::set_viewports(u32 n, const NormalizedViewport *viewports)
{
    if (!viewports)
        n = 0;
    char *p = record_packet(PACKET_SET_VIEWPORTS, sizeof(rcd::ListPayload) + u64(n) * sizeof(NormalizedViewport));
    if (!p)
        return;
    rcd::ListPayload head{n, sizeof(rcd::ListPayload)};
    std::memcpy(p, &head, sizeof(head));
    if (n)
        std::memcpy(p + sizeof(head), viewports, u64(n) * sizeof(NormalizedViewport));
}

void RenderContext::set_scissor_rects(u32 n, const NormalizedRect *rects)
{
    if (!rects)
        n = 0;
    char *p = record_packet(PACKET_SET_SCISSOR_RECTS, sizeof(rcd::ListPayload) + u64(n) * sizeof(NormalizedRect));
    if (!p)
        return;
    rcd::ListPayload head{n, sizeof(rcd::ListPayload)};
    std::memcpy(p, &head, sizeof(head));
    if (n)
        std::memcpy(p + sizeof(head), rects, u64(n) * sizeof(NormalizedRect));
}

void RenderContext::set_stereo_viewports(u32 mode, u64 key, u64 end_key, const NormalizedViewport &viewport)
{
    const NormalizedViewport &v = viewport;
    if (mode == 1 || mode == 3) {
        begin_commands(key, GPU_ALL);
        set_viewports(1, &v);
        NormalizedRect rect{v.x, v.y, v.width, v.height};
        set_scissor_rects(1, &rect);
    } else if (mode == 2) {
        // On before the stream, off after the range; the off key must not merge with the jobs it follows.
        set_single_pass_stereo_mode(key, GPU_ALL, 2, 0, 1);
        set_single_pass_stereo_mode(end_key & ~SORT_KEY_MERGEABLE, GPU_ALL, 1, 1, 0);
        begin_commands(key, GPU_ALL);
        f32 half = v.width / 2;
        NormalizedViewport halves[2] = {{v.x, v.y, half, v.height, v.min_depth, v.max_depth},
                                        {v.x + half, v.y, half, v.height, v.min_depth, v.max_depth}};
        set_viewports(2, halves);
        NormalizedRect rects[2] = {{v.x, v.y, half, v.height}, {v.x + half, v.y, half, v.height}};
        set_scissor_rects(2, rects);
    }
}

void RenderContext::set_render_target(u32 slot, const RenderResource *target, u32 array_slice, u32 mip_level)
{
    // The device keeps eight colour slots.
    IRONFERN_ASSERT(slot < 8, "RenderContext", "render target slots are 0 to 7");
    if (slot >= 8)
        return;
    char *p = record_packet(PACKET_SET_RENDER_TARGET, rcd::SET_RENDER_TARGET_SIZE);
    if (!p)
        return;
    rcd::SetRenderTargetPayload payload{slot, 0, target, 0, array_slice, mip_level};
    std::memcpy(p, &payload, rcd::SET_RENDER_TARGET_SIZE);
}

void RenderContext::set_depth_stencil_target(const RenderResource *target, u32 array_slice, u32 mip_level)
{
    char *p = record_packet(PACKET_SET_DEPTH_STENCIL_TARGET, rcd::SET_DEPTH_STENCIL_SIZE);
    if (!p)
        return;
    rcd::SetDepthStencilPayload payload{target, 0, array_slice, mip_level};
    std::memcpy(p, &payload, rcd::SET_DEPTH_STENCIL_SIZE);
}

void RenderContext::clear(u32 clear_flags)
{
    rcd::record_word(record_packet(PACKET_CLEAR, 4), clear_flags);
}

void RenderContext::mark_invalidate_targets(u32 value)
{
    rcd::record_word(record_packet(PACKET_INVALIDATE_TARGETS_MARKER, 4), value);
}

void RenderContext::set_max_resolve_count(i32 count)
{
    rcd::record_word(record_packet(PACKET_MAX_RESOLVE_COUNT, 4), u32(count));
}

void RenderContext::set_view_count(u32 count)
{
    rcd::record_word(record_packet(PACKET_VIEW_COUNT, 4), count);
}

char *RenderContext::record_stereo_mode(u32 num_views, u32 render_target_index_offset, u8 independent_viewport_mask)
{
    char *p = record_packet(PACKET_SINGLE_PASS_STEREO_MODE, rcd::STEREO_MODE_SIZE);
    if (p) {
        rcd::StereoModePayload payload{num_views, render_target_index_offset, independent_viewport_mask, {}};
        std::memcpy(p, &payload, rcd::STEREO_MODE_SIZE);
    }
    return p;
}

void RenderContext::set_single_pass_stereo_mode(u32 num_views, u32 render_target_index_offset,
                                                u8 independent_viewport_mask)
{
    record_stereo_mode(num_views, render_target_index_offset, independent_viewport_mask);
}

void RenderContext::set_single_pass_stereo_mode(u64 key, u32 flags, u32 num_views, u32 render_target_index_offset,
                                                u8 independent_viewport_mask)
{
    if (char *p = record_stereo_mode(num_views, render_target_index_offset, independent_viewport_mask))
        add_entry(key, p, flags | ENTRY_SINGLE_COMMAND | QUEUE_GRAPHICS);
}

void RenderContext::reset()
{
    // The window's memory goes with the frame's tag.
    m_window_next = m_window_end = nullptr;
    m_chain = 0;
    m_last = m_first = nullptr;
    m_entries.clear();
    m_render_layer_index = -1;
}

} // namespace ironfern
