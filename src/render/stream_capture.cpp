/*
 * Copies a render target into a small ring of textures on each run and lets a reader fetch the
 * copies later, with separate rings and counters for each swap chain. parse must succeed first, as
 * it sets the target; begin_capture then builds a ring, capture writes to it, read_frame reads
 * from it and end_capture frees it. A ring size of zero marks a slot as idle, and capturing_slot
 * turns idle slots and unknown ids into null, which its callers test. A table of atomic pointers
 * makes the captures findable by name id or index.
 */
#include "render/stream_capture.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/modifier_keys.h"
#include "render/render_context.h"
#include "render/render_device.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"
#include "render/render_resource_set.h"
#include "render/resource_generator.h"
#include "render/resource_generator_context.h"

#include <atomic>
#include <cstring>

namespace ironfern {

namespace stream_capture_detail {

// Written by the parse and destruction of captures, read by plug-in threads too.
std::atomic<StreamCapture *> g_registry[MAX_STREAM_CAPTURES];

bool is_render_target(const RenderResource &resource)
{
    const u32 type = resource.type();
    return type == HANDLE_RENDER_TARGET || type == HANDLE_RELATIVE_RENDER_TARGET || type == HANDLE_BACK_BUFFER;
}

// Both frame_size and frame_description are derived from this, so the size a reader works out
// matches the length read_frame asks for.
TextureDescriptionCore description_of(const RenderResource &resource)
{
    TextureDescriptionCore core;
    core.format = PixelFormat(resource.format);
    core.image_type = resource.image_type;
    core.updatable = resource.further;
    core.width = resource.width;
    core.height = resource.height;
    core.layers = resource.layers;
    core.mip_levels = resource.mip_levels;
    return core;
}

} // namespace stream_capture_detail

namespace scd = stream_capture_detail;

StreamCapture::StreamCapture(Allocator &allocator)
    : Modifier(MODIFIER_STREAM_CAPTURE), m_allocator(&allocator), m_slots(allocator), m_name(allocator)
{}

StreamCapture::~StreamCapture()
{
    // After an earlier destroy this finds only idle slots and no table entry, so nothing is freed
    // twice.
    destroy(nullptr);
}

bool StreamCapture::parse(ConstConfigValue entry, const ModifierParseArgs &args)
{
    ConstConfigValue name = entry.member("name");
    const u32 target_name = name_id_of(entry.member("capture_target"));
    // The type is tested before the string is read. Both this check and the target check come
    // before any member is written, so a rejected entry leaves the capture unchanged and
    // unregistered.
    if (name.blob_type() != ConfigBlobType::String || !*name.string_value()) {
        log_modifier_left_out("stream_capture", args.generator_name, "names no capture (\"name\")");
        return false;
    }
    void *target = args.global_resources && target_name != 0 ? args.global_resources->find(target_name) : nullptr;
    if (!target || !scd::is_render_target(*static_cast<RenderResource *>(target))) {
        log_modifier_left_out("stream_capture", args.generator_name,
                              format_message("names no render target of the global resources as \"capture_target\" "
                                             "(%s)",
                                             format_id32(IdString32::from_id(target_name))));
        return false;
    }
    m_target = static_cast<RenderResource *>(target);
    m_name.init_from_c_string(name.string_value());
    m_name_id = IdString32(name.string_value()).id;
    m_abgr_to_argb = entry.member("abgr_to_argb").bool_value(false);
    m_device = args.device;
    // Entering the table comes last: other threads can find the capture from then on, so its name
    // id must already be set.
    for (std::atomic<StreamCapture *> &entry_slot : scd::g_registry) {
        // Set anew for each entry, because a failed exchange stores the pointer it found here, and
        // the next one would then look for that capture instead of an empty entry.
        StreamCapture *empty = nullptr;
        if (entry_slot.compare_exchange_strong(empty, this))
            break;
    }
    return true;
}

// The result points into m_slots, so it must not be kept across a begin_capture, which may grow
// the array.
StreamCaptureSlot *StreamCapture::capturing_slot(i32 swap_chain)
{
    if (swap_chain < 0 || u32(swap_chain) >= m_slots.size())
        return nullptr;
    StreamCaptureSlot &slot = m_slots[u32(swap_chain)];
    return slot.ring_size != 0 ? &slot : nullptr;
}

const StreamCaptureSlot *StreamCapture::capturing_slot(i32 swap_chain) const
{
    // The cast is sound because the other overload changes nothing and its result becomes const
    // again here.
    return const_cast<StreamCapture *>(this)->capturing_slot(swap_chain);
}

void StreamCapture::begin_capture(i32 swap_chain, RenderResourceContext &context)
{
    if (swap_chain < 0 || !m_target)
        return;
    const u32 id = u32(swap_chain);
    if (id >= m_slots.size()) {
        const u32 old = m_slots.size();
        m_slots.resize(id + 1);
        // Ids that were skipped must read as idle too: going from one slot to id 3 clears slots 1
        // to 3.
        std::memset(m_slots.data() + old, 0, sizeof(StreamCaptureSlot) * (id + 1 - old));
    } else if (m_slots[id].ring_size != 0) {
        return;
    }
    RenderResource *source = m_device ? m_device->resolve_render_target(m_target, swap_chain) : m_target;
    StreamCaptureSlot &slot = m_slots[id];
    std::memset(&slot, 0, sizeof slot);
    if (!source || !scd::is_render_target(*source))
        return; // the swap chain has no instance of the target to copy
    // Set only once a source is known, so a failed start leaves the slot idle and a later
    // begin_capture can try again.
    slot.ring_size = RING_SIZE;
    for (u32 i = 0; i < RING_SIZE; ++i) {
        auto *texture = m_allocator->make_new<RenderResource>(u32(HANDLE_RENDER_TARGET));
        texture->format = source->format;
        texture->image_type = source->image_type;
        texture->further = source->further;
        texture->width = source->width;
        texture->height = source->height;
        texture->layers = source->layers;
        texture->mip_levels = source->mip_levels;
        texture->alias_map = swap_chain;
        // A staging texture the CPU reads.
        texture->creation_flags[0] = texture->creation_flags[1] = texture->creation_flags[2] = 1;
        context.allocate(texture);
        slot.textures[i] = texture;
    }
}

void StreamCapture::end_capture(i32 swap_chain, RenderResourceContext *context)
{
    StreamCaptureSlot *slot = capturing_slot(swap_chain);
    if (!slot)
        return;
    for (RenderResource *texture : slot->textures) {
        // The ring is filled from entry 0 without gaps, so the first null ends it.
        if (!texture)
            break;
        // The release is given the texture object itself, so it has to come before the delete.
        if (context)
            context->release(texture);
        m_allocator->make_delete(texture);
    }
    // Makes the slot idle and drops the dangling pointers; a second end_capture then returns
    // early.
    std::memset(slot, 0, sizeof *slot);
}

void StreamCapture::capture(RenderContext &render_context, u64 key, ResourceGeneratorContext &context)
{
    RenderDevice *device = context.device ? context.device : m_device;
    // Without a device the id is -1, which gives no slot, so device is not null past the test
    // below.
    const i32 swap_chain = device ? device->current_row() : -1;
    StreamCaptureSlot *slot = capturing_slot(swap_chain);
    if (!slot)
        return;
    RenderResource *source = device->resolve_render_target(m_target, swap_chain);
    if (!source)
        return;
    // Moving the read position on keeps the ring at one waiting frame. After runs 2 and 3 with
    // only the first read, write is 0 and read is 1; run 4 moves read to 2 and write to 1, so the
    // next read takes entry 0, the newest.
    if (frame_ready(swap_chain))
        slot->read_position = (slot->read_position + 1) % slot->ring_size; // nobody read it: drop it
    // Picked before write_position moves on, as the copy at the end must go into this entry.
    RenderResource *texture = slot->textures[slot->write_position];
    slot->frame_size = u32(scd::description_of(*texture).mip_size(0));
    slot->frames_captured += 1;
    slot->write_position = (slot->write_position + 1) % slot->ring_size;
    render_context.copy_resource(texture, source, key, nullptr, nullptr, QUEUE_GRAPHICS, GPU_ALL, 0, 0);
}

bool StreamCapture::frame_ready(i32 swap_chain) const
{
    const StreamCaptureSlot *slot = capturing_slot(swap_chain);
    // Both positions start at 0. After run 1 write is 1, and 2 is not 0; after run 2 write is 2,
    // and (2 + 1) % 3 = 0 equals the read position, so a frame is ready.
    return slot && (slot->write_position + 1) % slot->ring_size == slot->read_position;
}

StreamCaptureRead StreamCapture::read_frame(i32 swap_chain, void *destination, u32 length)
{
    StreamCaptureSlot *slot = capturing_slot(swap_chain);
    if (!slot || !m_device || !destination || length < slot->frame_size)
        return {false, 0};
    // Advances before reading, since read_position names the entry read last: the first read moves
    // from 0 to 1 and gets the copy of run 2.
    slot->read_position = (slot->read_position + 1) % slot->ring_size;
    m_device->read_back(slot->textures[slot->read_position], destination, length, m_abgr_to_argb ? 0 : 1, 0, 0, 0);
    // With a ring of 3, a read after run 2 gives 2 - 3 + 1 = 0 and one after run 3 gives 1.
    // Dropped frames count as well, so a reader sees them as jumps in the number.
    return {true, i32(slot->frames_captured - slot->ring_size + 1)};
}

TextureDescriptionCore StreamCapture::frame_description(i32 swap_chain) const
{
    const StreamCaptureSlot *slot = capturing_slot(swap_chain);
    if (!slot || !slot->textures[0]) {
        TextureDescriptionCore none;
        std::memset(static_cast<void *>(&none), 0, sizeof none); // no format, type or size at all
        return none;
    }
    return scd::description_of(*slot->textures[0]);
}

void StreamCapture::destroy(RenderResourceContext *context)
{
    // Visits idle slots too, which end_capture skips.
    for (u32 i = 0; i < m_slots.size(); ++i)
        end_capture(i32(i), context);
    unregister();
}

// Empties the entry without shifting the later ones, so other captures keep their index and a
// later parse can fill the gap. A capture that found the table full matches nothing here.
void StreamCapture::unregister()
{
    for (std::atomic<StreamCapture *> &entry : scd::g_registry) {
        // A failed exchange overwrites this, so it is set again for each entry.
        StreamCapture *self = this;
        if (entry.compare_exchange_strong(self, nullptr))
            return;
    }
}

StreamCapture *find_stream_capture(u32 name_id)
{
    // Goes on past empty entries, since a capture that left may have made a gap in front of
    // others.
    for (std::atomic<StreamCapture *> &entry : scd::g_registry) {
        // Loaded once, so that the null test and the name comparison use the same pointer even if
        // the entry changes meanwhile.
        StreamCapture *capture = entry.load();
        if (capture && capture->name_id() == name_id)
            return capture;
    }
    return nullptr;
}

u32 stream_capture_count()
{
    u32 n = 0;
    // The bound is tested before the load, so a full table ends the loop without reading past it.
    // With entries 0 and 2 taken the result is 1.
    while (n < MAX_STREAM_CAPTURES && scd::g_registry[n].load())
        ++n;
    return n;
}

StreamCapture *stream_capture_at(u32 index)
{
    // The entry is loaded afresh, so an index below an earlier stream_capture_count can still give
    // null if that capture has left since.
    return index < MAX_STREAM_CAPTURES ? scd::g_registry[index].load() : nullptr;
}

u32 stream_capture_ring_size()
{
    return StreamCapture::RING_SIZE;
}

} // namespace ironfern
