// Records render commands for one thread as packets with 64-bit sort keys: the device gathers the sort entries of all
// contexts of a frame, sorts them by key and executes their packets in that order, so only the key decides where a
// command lands. Made, handed out and reset by the RenderDevice's pool (under the device lock); filled by one thread
// at a time, no lock of its own. Packets come from the frame's packet allocator and are never freed one by one; the
// entry array grows on the locked "RenderContext" allocator. What a packet needs later is copied from the caller.
// A packet that gets no memory is not recorded and is logged (recorders that return an area then return null).
// Outside a command stream each recorder adds its own entries; inside one (begin_commands ... end_commands) packets
// are chained to the stream and nothing may add entries.
#pragma once

#include "foundation/array.h"
#include "foundation/proxy_allocator.h"
#include "render/render_packet.h"

namespace ironfern {

class RenderCamera;
class RenderDevice;
class RenderResourceSet;
struct DrawRecord;
struct Layer;
struct LayerConfigSetEntry;
struct RenderResource;
struct ShaderInstanceLayer;
struct TextureDescription;
class TaggedHeapAllocator;
namespace render_context_detail {
struct RenderJobRecorder;
// The widest move render jobs are copied with: 32 bytes when the processor has AVX2 (set before main), else 16;
// tests lower it to check the 16-byte moves on such a processor too.
extern u32 g_move_bytes;
} // namespace render_context_detail

// Packet kinds; payload layouts are in render_context.cpp beside their recorders.
enum RenderContextPacketKind : u32 {
    PACKET_UPDATE_VERTEX_BUFFER = 0,
    PACKET_UPDATE_INDEX_BUFFER = 1,
    PACKET_UPDATE_VERTEX_DESCRIPTION = 2,
    PACKET_UPDATE_TEXTURE = 3,
    PACKET_UPDATE_RAW_BUFFER = 4,
    PACKET_UPDATE_CONSTANT_BUFFER = 5,
    PACKET_COPY_RESOURCE = 6,
    PACKET_WRITE_VERTEX_BUFFER_RANGE = 7,
    PACKET_WRITE_INDEX_BUFFER_RANGE = 8,
    PACKET_WRITE_RAW_BUFFER_RANGE = 9,
    PACKET_UPDATE_TEXTURE_REGION = 10,
    PACKET_SET_RENDER_TARGET = 11,
    PACKET_SET_DEPTH_STENCIL_TARGET = 12,
    PACKET_SET_VIEWPORTS = 13,
    PACKET_SET_SCISSOR_RECTS = 14,
    PACKET_CLEAR = 15,
    PACKET_INVALIDATE_TARGETS_MARKER = 16,
    PACKET_RENDER_JOB = 17,
    PACKET_MAX_RESOLVE_COUNT = 18,
    PACKET_GENERATE_MIPS = 19,
    PACKET_CALLBACK = 20,
    PACKET_FENCE = 21,
    PACKET_VIEW_COUNT = 22,
    PACKET_FLUSH = 23,
    PACKET_SET_VALUE_PAIR = 24,
    PACKET_SINGLE_PASS_STEREO_MODE = 25,
};

// Entry flags. Bits 24 to 31 are the GPU mask (bit 24 + n: GPU n).
enum RenderContextEntryFlags : u32 {
    ENTRY_SINGLE_COMMAND = 0x01,
    ENTRY_COMMAND_STREAM = 0x02,
    ENTRY_RESOURCE_UPDATE = 0x04,
    ENTRY_RENDER_JOB = 0x08,
    ENTRY_FENCE = 0x10,
    QUEUE_GRAPHICS = 0x20,
    QUEUE_COMPUTE = 0x40,
    QUEUE_COPY = 0x80,
    GPU_0 = 0x01000000,
    GPU_ALL = 0xff000000,
};

// Sort key bits the context itself writes: the depth of a render job, and the bit that lets the device merge jobs.
inline constexpr u32 SORT_KEY_DEPTH_SHIFT = 3;
inline constexpr u64 SORT_KEY_MERGEABLE = u64(1) << 19;

// Clear flags of the clear packet.
enum RenderContextClearFlags : u32 { CLEAR_SURFACE = 1, CLEAR_DEPTH = 2, CLEAR_STENCIL = 4 };

struct RenderContextEntry {
    u64 sort_key;
    RenderPacket *packet; // first packet of the entry's work; null: nothing to execute
    u32 flags;
};
static_assert(sizeof(RenderContextEntry) == 24);

// Fractions of the bound target's size.
struct NormalizedViewport {
    f32 x, y, width, height, min_depth, max_depth;
};
struct NormalizedRect {
    f32 x, y, width, height;
};

struct CopyRegion {
    u32 left, top, front, right, bottom, back;
};
struct TexturePosition {
    u32 x, y, z;
};
struct TextureExtent {
    u32 width, height, depth;
};
struct TextureSubresource {
    u32 array_slice, unused, mip_level;
};

// Called by the device with its device context, two zero words and the packet's copy of the data.
using RenderCallbackFunction = u64 (*)(void *device_context, u64 zero0, u64 zero1, void *data);

// Contexts of one device sit side by side and are filled by different threads at once: each takes whole cache lines
// so their stream and entry counters do not share one.
class alignas(64) RenderContext {
public:
    static constexpr u32 CALLBACK_DATA_SIZE = 128;
    // Bytes a context takes from a frame's tagged heap at a time for its packets.
    static constexpr u64 PACKET_WINDOW = 8192;

    explicit RenderContext(Allocator &device_allocator);
    RenderContext(const RenderContext &) = delete;
    RenderContext &operator=(const RenderContext &) = delete;

    // The layer config's index selects the per-layer-config slot of shader passes; without a config (or with an
    // index past the slots) no pass is drawn.
    void set_layer_config(const LayerConfigSetEntry *config, RenderResourceSet *resources);
    const LayerConfigSetEntry *layer_config() const { return m_layer_config; }
    RenderResourceSet *resource_set() const { return m_resource_set; }

    // Opens a command stream with an entry {key, no packet, flags | 0x22}; packets recorded until end_commands are
    // chained to it. Opening a stream while one is open closes the open one first.
    void begin_commands(u64 key, u32 flags);
    // Gives the stream's first packet to its entry and closes it; does nothing when no stream is open.
    void end_commands();
    // end_commands on that context (null: nothing): the closing half of set_stereo_viewports.
    static void end_commands_ref(RenderContext *context);

    // destination and source are descriptions that begin with their handle word. Without a region the whole source
    // is copied; without a position it lands at 0, 0, 0. Entry flags: flags | more_flags | 0x01.
    void copy_resource(const void *destination, const void *source, u64 key, const CopyRegion *region,
                       const TexturePosition *position, u32 flags, u32 more_flags, u32 source_gpu_mask,
                       u32 destination_gpu_mask);
    void generate_mips(const RenderResource *target, u64 key, u32 flags);
    // Room for extent width x height pixels in the texture's format. With a binding, one entry per pass drawn in
    // the context's layer config (without depth), else one with the key; flags | 0x24. Returns the area to fill.
    void *update_texture_region(const TextureDescription &texture, const TextureSubresource &subresource, u64 key,
                                const TexturePosition *position, const TextureExtent &extent,
                                const ShaderInstanceLayer *binding, u64 pass_mask, u32 flags);
    // A range of a vertex (type 5), index (6) or raw (7) buffer: size 0xffffffff is the whole buffer, size 0 and
    // other types record nothing and return null. Entries as update_texture_region. Returns the area to fill.
    void *reserve_buffer_update(const void *description, u64 key, u32 byte_offset, u32 size,
                                const ShaderInstanceLayer *binding, u64 pass_mask, u32 flags);
    // The whole resource from its CPU data, by handle type (texture, constant, vertex, index and raw buffers,
    // vertex descriptions; others record nothing), with one entry {0, packet, flags | 0x24}: updates go first.
    void update_resource(const void *description, u32 flags);
    // Called after filling an area returned above; nothing to do here.
    void unmap(void *) {}
    // One render job for every pass of the binding's template drawn in the context's layer config and admitted by
    // pass_mask, all entries sharing one packet: the draw record, then the block's data image at the next multiple
    // of 16. Returns the job (the copied record) or null when no pass is drawn (nothing recorded).
    DrawRecord *render(const DrawRecord &record, const ShaderInstanceLayer *binding, u64 key, u64 pass_mask, f32 depth,
                       u32 flags);
    // Appends the keys render would give the entries, records nothing.
    void pass_sort_keys(Array<u64> &out_keys, const ShaderInstanceLayer *binding, u64 key, u64 pass_mask,
                        f32 depth) const;
    // The function and a copy of size bytes of data (the rest of the 128 zeroed), entry flags | 0x21. More than 128
    // bytes are refused with an error; false when nothing was recorded.
    bool callback(u64 key, RenderCallbackFunction function, const void *data, u32 size, u32 flags);
    void signal_fence(u32 name, u64 key, u32 queue, u32 gpu_mask);
    void wait_fence(u32 name, u64 key, u32 queue, u32 gpu_mask);
    void set_viewports(u32 n, const NormalizedViewport *viewports);
    void set_scissor_rects(u32 n, const NormalizedRect *rects);
    // Opens a command stream set up for the device's stereo mode: 1 and 3 one viewport, 2 (single-pass stereo) the
    // two halves with single-pass stereo switched on at key and off at end_key (bit 19 cleared); other modes
    // record nothing. The caller closes the stream with end_commands_ref.
    void set_stereo_viewports(u32 mode, u64 key, u64 end_key, const NormalizedViewport &viewport);

    // Per layer: opens its commands at the layer's sort key (stereo: the device's stereo viewports, unless the layer
    // runs a resource generator), records the view count, binds the leading named targets of its eight slots
    // (resolved through the device's alias map) and unbinds the rest, the depth-stencil target, the resolve count,
    // the invalidation marker and the clear, and closes. viewport null: the whole target with depth range 0, 0.
    // A target name the set lacks is bound as none and logged once per name; a stereo layer whose mode opens no
    // stream records nothing.
    void record_layer_setup(RenderDevice &device, const RenderResourceSet &resources, const Array<Layer> &layers,
                            const NormalizedViewport *viewport, bool stereo, u32 view_count);
    // The same for a view: the viewport rectangle the view left in the camera, stereo and the view count as the
    // camera and the device's stereo mode give them.
    void record_layer_setup(RenderDevice &device, const RenderResourceSet &resources, const Array<Layer> &layers,
                            const RenderCamera &camera);

    // Commands recorded inside a command stream by layer set-up, modifiers and kernels.
    void set_render_target(u32 slot, const RenderResource *target, u32 array_slice, u32 mip_level);
    void set_depth_stencil_target(const RenderResource *target, u32 array_slice, u32 mip_level);
    void clear(u32 clear_flags);
    void mark_invalidate_targets(u32 value);
    void set_max_resolve_count(i32 count);
    void set_view_count(u32 count);
    void set_single_pass_stereo_mode(u32 num_views, u32 render_target_index_offset, u8 independent_viewport_mask);
    // The same as a single command of its own: entry {key, packet, flags | 0x21}.
    void set_single_pass_stereo_mode(u64 key, u32 flags, u32 num_views, u32 render_target_index_offset,
                                     u8 independent_viewport_mask);

    // Open stream and sort entries cleared, render layer index back to -1; layer config and resource set stay.
    void reset();

    Array<RenderContextEntry> &entries() { return m_entries; }
    Allocator *packet_allocator() const { return m_packet_allocator; }
    void set_packet_allocator(Allocator *allocator);
    i32 render_layer_index() const { return m_render_layer_index; }
    void set_render_layer_index(i32 index) { m_render_layer_index = index; }
    bool in_command_stream() const { return m_chain != 0; }

private:
    friend struct render_context_detail::RenderJobRecorder;

    // Links a new packet to the open stream, if any.
    void chain(RenderPacket *packet)
    {
        if (m_chain) {
            if (m_last)
                m_last->next = packet;
            else
                m_first = packet;
            m_last = packet;
        }
    }
    // Header filled and chained to an open stream; the payload, or null when no memory could be had (logged).
    char *record_packet(u32 kind, u64 payload_size);
    // A packet the window cannot hold, with its header, from the tagged heap or else the allocator's interface; null
    // when neither has the memory (logged).
    [[gnu::noinline]] RenderPacket *allocate_packet(u32 kind, u64 payload_size);
    // Memory for a packet of size bytes (total before rounding) that the window cannot hold, from the tagged heap.
    char *take_packet_memory(u64 size, u64 total);
    void add_entry(u64 key, char *payload, u32 flags);
    // Entries {pass key | key (| depth bits), packet of payload, flags} for the binding's drawn passes.
    void add_pass_entries(const ShaderInstanceLayer *binding, u64 key, u64 pass_mask, const f32 *depth, char *payload,
                          u32 flags);
    void fence(u32 operation, u32 name, u64 key, u32 queue, u32 gpu_mask);
    char *record_stereo_mode(u32 num_views, u32 render_target_index_offset, u8 independent_viewport_mask);

    ProxyAllocator m_allocator;
    Allocator *m_packet_allocator = nullptr;
    TaggedHeapAllocator *m_tagged_packets = nullptr; // the packet allocator when it is a frame's tagged heap
    // Room taken from m_tagged_packets for this context's packets (8-aligned; both null: none, and always none
    // without a tagged heap). Dropped with the allocator and by reset, so it never outlives the frame's tag.
    char *m_window_next = nullptr;
    char *m_window_end = nullptr;
    u32 m_chain = 0;
    RenderPacket *m_last = nullptr;
    RenderPacket *m_first = nullptr;
    u32 m_stream_entry = 0; // the entry begin_commands added
    Array<RenderContextEntry> m_entries;
    const LayerConfigSetEntry *m_layer_config = nullptr;
    RenderResourceSet *m_resource_set = nullptr;
    i32 m_render_layer_index = -1;
};

} // namespace ironfern
