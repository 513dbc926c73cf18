/*
 * Brings the larger mips of textures in and out over several frames. Adding, removing and
 * requesting only post a copied command, which a method ending in _now carries out. Each texture
 * has a slot, one index shared by the parallel arrays, and its state names the list it is in.
 * update moves slots along: start_load reserves staging and opens the file range, poll_open and
 * poll_read fetch the bytes, finish_load hands them to the context. release_staging has to follow
 * once that context has executed, and gives the ranges back.
 */
#include "render/texture_streamer.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/render_interface.h"
#include "render/render_resource_context.h"
#include "render/texture_resource.h"
#include "resource/async_file.h"
#include "resource/stream_reader.h"

#include <algorithm>
#include <cstring>

namespace ironfern {
namespace texture_streamer_detail {

constexpr const char *CATEGORY = "TextureStreamer";

// Holds all that add_now needs by value, since the description and the header may be gone when it
// runs. The streamer itself is a raw pointer here and in the other commands, so it must outlive
// those still queued.
struct AddCommand {
    TextureStreamer *streamer;
    u64 resource_name;
    TextureStreamingHeader header;
    u32 handle;
    TextureDescriptionCore core;
    u32 category;
};
struct RemoveCommand {
    TextureStreamer *streamer;
    u32 handle;
};
struct LevelCommand {
    TextureStreamer *streamer;
    u64 resource_name;
    i32 level;
};

// T must survive a bytewise copy, so the commands hold plain values and raw pointers, no Array.
template <class T> T read_command(const void *data)
{
    // Ring payloads are packed without alignment.
    T value;
    std::memcpy(static_cast<void *>(&value), data, sizeof value);
    return value;
}

HeapAllocatorSettings heap_settings(Allocator &owner)
{
    HeapAllocatorSettings settings;
    settings.backing = &owner;
    settings.first_region_size = 0x200000;
    settings.locked = 1;
    return settings;
}

} // namespace texture_streamer_detail

TextureStreamer::TextureStreamer(Allocator &owner, RenderInterface *render_interface, u64 staging_size,
                                 OpenStreamRange open, void *open_user)
    : m_heap("texture_streamer_allocator", texture_streamer_detail::heap_settings(owner)),
      m_render_interface(render_interface), m_open(open), m_open_user(open_user), m_in_use(m_heap), m_slots(m_heap),
      m_streamable(m_heap), m_current(m_heap), m_list_position(m_heap), m_mip_tables(m_heap), m_records(m_heap), m_free_slots(m_heap), m_slot_by_index(m_heap),
      m_lists{SlotList(m_heap), SlotList(m_heap), SlotList(m_heap), SlotList(m_heap), SlotList(m_heap)},
      m_order(m_heap), m_staging(m_heap, staging_size)
{
}

// A record's open request and reader are raw pointers into m_heap, so they are deleted here, while
// the heap still exists. Slots not in use hold none, as remove_now went through leave_list.
TextureStreamer::~TextureStreamer()
{
    for (u32 slot = 0; slot < m_in_use.size(); ++slot)
        if (m_in_use[slot])
            drop_load_resources(slot);
}

// --- Commands -----------------------------------------------------------------------------------------------------

bool TextureStreamer::post(void (*function)(void *), const void *data, u32 size)
{
    // With an interface, the function may run later than this call; without one, it has run by the
    // time post returns.
    if (m_render_interface)
        return m_render_interface->run_callback(function, data, size);
    // The payload is copied as the ring would, so the callee reads it the same way.
    alignas(8) char copy[256];
    // size must not exceed the 256 bytes of copy. add_texture asserts this for its command; the
    // others are a few words long.
    std::memcpy(copy, data, size);
    function(copy);
    return true;
}

void TextureStreamer::add_texture(u64 resource_name, const TextureDescription &description,
                                  const TextureResourceHeader &header)
{
    using namespace texture_streamer_detail;
    const TextureStreamingHeader streaming = read_texture_streaming_header(header);
    if (!streaming.streamable)
        return;
    // Checked before anything is reserved: the header is outside data.
    if (const char *refusal = texture_streaming_refusal(streaming, description)) {
        log_warning(CATEGORY, format_message("Texture `%s` does not stream and stays at its resident mips: %s",
                                             format_id64(IdString64::from_id(resource_name)), refusal));
        return;
    }
    static_assert(sizeof(AddCommand) <= 256, "a callback carries at most 256 bytes");
    const AddCommand command{this, resource_name, streaming, description.handle, description.core,
                             description.category};
    post(
        [](void *data) {
            const AddCommand c = read_command<AddCommand>(data);
            c.streamer->add_now(c.resource_name, c.header, c.handle, c.core, c.category);
        },
        &command, sizeof command);
}

void TextureStreamer::remove_texture(const TextureDescription &description)
{
    using namespace texture_streamer_detail;
    const RemoveCommand command{this, description.handle};
    post(
        [](void *data) {
            const RemoveCommand c = read_command<RemoveCommand>(data);
            c.streamer->remove_now(c.handle);
        },
        &command, sizeof command);
}

void TextureStreamer::flush()
{
    TextureStreamer *self = this;
    post([](void *data) { texture_streamer_detail::read_command<TextureStreamer *>(data)->flush_now(); }, &self,
         sizeof self);
}

void TextureStreamer::request_highest_mip_levels()
{
    TextureStreamer *self = this;
    post([](void *data) { texture_streamer_detail::read_command<TextureStreamer *>(data)->request_highest_now(); },
         &self, sizeof self);
}

void TextureStreamer::set_requested_mip_level(u64 resource_name, i32 level)
{
    using namespace texture_streamer_detail;
    const LevelCommand command{this, resource_name, level};
    post(
        [](void *data) {
            const LevelCommand c = read_command<LevelCommand>(data);
            c.streamer->set_requested_now(c.resource_name, c.level);
        },
        &command, sizeof command);
}

// --- Slots and lists ----------------------------------------------------------------------------------------------

void TextureStreamer::reset_record(StreamedTexture &record)
{
    // Overwrites the open request, reader and range without freeing them, so a used record must go
    // through drop_load_resources first.
    record = {};
    record.full.handle = TextureDescription::NO_HANDLE;
    record.current.handle = TextureDescription::NO_HANDLE;
    record.range = {0, NONE, NONE};
}

// Reuses the slot freed last, else grows the parallel arrays together by one. Growing may move
// them, so no reference into them should be held across this call.
u32 TextureStreamer::take_slot()
{
    if (!m_free_slots.empty()) {
        const u32 slot = m_free_slots.back();
        m_free_slots.pop_back();
        return slot;
    }
    const u32 slot = m_in_use.size();
    const u32 n = slot + 1;
    m_in_use.resize(n);
    m_slots.resize(n);
    m_streamable.resize(n);
    m_current.resize(n);
    m_list_position.resize(n);
    m_mip_tables.resize(n);
    m_records.resize(n);
    m_in_use[slot] = 0;
    m_slots[slot] = {};
    m_slots[slot].state = NONE;
    m_list_position[slot] = NONE;
    reset_record(m_records[slot]);
    return slot;
}

// Expects a slot that is in no list. It fills a hole left by unlink if there is one and otherwise
// appends, so other slots keep their positions. In each list items.size() equals live plus the
// number of free positions.
void TextureStreamer::join_list(u32 slot, ListState state)
{
    // Counts list joins here and copied chunks in poll_read: an unchanged value means that no slot
    // joined a list and no bytes arrived in between.
    ++m_progress;
    SlotList &list = m_lists[state];
    u32 position;
    if (!list.free_positions.empty()) {
        position = list.free_positions.back();
        list.free_positions.pop_back();
        list.items[position] = slot;
    } else {
        position = list.items.size();
        list.items.push_back(slot);
    }
    ++list.live;
    m_slots[slot].state = state;
    m_list_position[slot] = position;
}

// Gives back what a load holds: open request, reader and staging range. Each field is cleared
// afterwards, so a second call does nothing. The slot's state and list position are left alone.
void TextureStreamer::drop_load_resources(u32 slot)
{
    StreamedTexture &record = m_records[slot];
    if (record.open) {
        record.open->release();
        m_heap.make_delete(record.open);
        record.open = nullptr;
    }
    if (record.reader) {
        m_heap.make_delete(record.reader);
        record.reader = nullptr;
    }
    if (record.range.first != NONE)
        m_staging.release(record.range.first, record.range.end);
    record.range = {0, NONE, NONE};
    record.staging = nullptr;
    record.bytes_read = 0;
    record.bytes_to_read = 0;
}

// Abandons the load along with the list place; steps where the load goes on call unlink instead.
// For a slot in no list it returns at once and frees nothing, which start_load has to allow for.
void TextureStreamer::leave_list(u32 slot)
{
    if (m_slots[slot].state == NONE)
        return;
    drop_load_resources(slot);
    unlink(slot);
}

// Marks the place NONE instead of closing the gap, because m_list_position of the other slots, and
// loops walking the list, depend on fixed positions.
void TextureStreamer::unlink(u32 slot)
{
    const u32 state = m_slots[slot].state;
    if (state == NONE)
        return;
    SlotList &list = m_lists[state];
    const u32 position = m_list_position[slot];
    list.items[position] = NONE;
    list.free_positions.push_back(position);
    --list.live;
    m_slots[slot].state = NONE;
    m_list_position[slot] = NONE;
}

// Gives up any load under way, even when the slot goes back into the list it was in.
void TextureStreamer::move_to(u32 slot, ListState state)
{
    leave_list(slot);
    join_list(slot, state);
}

// The mip table runs from the largest level down with the streamable ones first, so the mips the
// texture was added with start at entry m_streamable.
u64 TextureStreamer::base_memory(u32 slot) const
{
    return texture_mip_span(m_mip_tables[slot].mips, m_streamable[slot], m_slots[slot].total);
}

u32 TextureStreamer::pending_count() const
{
    // live, not items.size(), since the item arrays keep holes. Resident slots are not counted.
    return m_lists[QUEUED].live + m_lists[OPENING].live + m_lists[READING].live + m_lists[READY].live;
}

// Sums the full size of each load being read, including the part already copied; loads still
// opening are left out.
u64 TextureStreamer::reading_bytes() const
{
    u64 sum = 0;
    for (u32 slot : m_lists[READING].items)
        if (slot != NONE)
            sum += m_records[slot].bytes_to_read;
    return sum;
}

// One flag serves all messages: after a first warning, a different one for the same texture is
// silent too, until its record is reset.
void TextureStreamer::warn_once(u32 slot, const char *message)
{
    StreamedTexture &record = m_records[slot];
    if (record.warned)
        return;
    record.warned = 1;
    log_warning(texture_streamer_detail::CATEGORY,
                format_message("Texture `%s`: %s", format_id64(IdString64::from_id(record.resource_name)), message));
}

// Ends a load without a retry: target 0 keeps queue_changed_targets from queueing the slot again.
// move_to frees the open request, reader and staging, so a caller must not touch them afterwards.
void TextureStreamer::drop_request(u32 slot, const char *reason)
{
    warn_once(slot, format_message("%s; it stays at %u of %u mips", reason, m_current[slot], m_slots[slot].total));
    move_to(slot, RESIDENT);
    m_slots[slot].target = 0;
}

// --- What the commands do -----------------------------------------------------------------------------------------

void TextureStreamer::add_now(u64 resource_name, const TextureStreamingHeader &header, u32 handle,
                              const TextureDescriptionCore &core, u32 category)
{
    const u32 slot = take_slot();
    m_in_use[slot] = 1;
    m_slots[slot].priority = 0.0f;
    m_slots[slot].timer = SEEN_TIME;
    StreamedTexture &record = m_records[slot];
    reset_record(record);
    record.full = {handle, core};
    record.current = record.full;
    record.category = category;
    record.resource_name = resource_name;
    // The mips the texture arrived with are its floor. With 4 of them and 6 streamable ones, base
    // and current are 4 and total is 10.
    m_slots[slot].base = m_current[slot] = core.mip_levels;
    m_streamable[slot] = header.streamable_mips;
    m_slots[slot].total = header.streamable_mips + core.mip_levels;
    m_slots[slot].target = 0;
    m_slots[slot].width = header.width;
    m_slots[slot].height = header.height;
    std::memcpy(m_mip_tables[slot].mips, header.mips, sizeof header.mips);
    // The low 24 bits of the handle index the lookup table. 0xffffff stands for no GPU object and
    // gets no entry; remove_now finds such a texture by its search.
    const u32 index = handle & 0xffffff;
    if (index != 0xffffff) {
        if (index >= m_slot_by_index.size()) {
            const u32 old = m_slot_by_index.size();
            m_slot_by_index.resize(index + 1);
            // New entries must be NONE, as a 0 would name slot 0.
            for (u32 i = old; i <= index; ++i)
                m_slot_by_index[i] = NONE;
        }
        m_slot_by_index[index] = slot;
    }
    join_list(slot, RESIDENT);
}

void TextureStreamer::remove_now(u32 handle)
{
    const u32 index = handle & 0xffffff;
    u32 slot = slot_of_texture_index(index);
    // The table entry may belong to another texture by now, so the whole handle is compared; on a
    // mismatch the slots in use are searched one by one.
    if (slot == NONE || !m_in_use[slot] || m_records[slot].full.handle != handle) {
        slot = NONE;
        for (u32 i = 0; i < m_in_use.size() && slot == NONE; ++i)
            if (m_in_use[i] && m_records[i].full.handle == handle)
                slot = i;
    }
    if (slot == NONE)
        return;
    // Has to run before reset_record, which would lose the pointers and the staging range without
    // freeing them.
    leave_list(slot);
    // If a newer texture with the same index has taken the entry over, it stays.
    if (index < m_slot_by_index.size() && m_slot_by_index[index] == slot)
        m_slot_by_index[index] = NONE;
    reset_record(m_records[slot]);
    m_in_use[slot] = 0;
    m_slots[slot].target = 0;
    m_free_slots.push_back(slot);
}

void TextureStreamer::flush_now()
{
    // Takes each texture in use back to its base mips and abandons loads under way. At the next
    // load a slot already at base returns to RESIDENT, and one above it goes through READY to an
    // update without pixel data.
    for (u32 slot = 0; slot < m_in_use.size(); ++slot) {
        if (!m_in_use[slot])
            continue;
        leave_list(slot);
        m_slots[slot].target = m_slots[slot].base;
        join_list(slot, QUEUED);
    }
}

void TextureStreamer::request_highest_now()
{
    // Loads under way start over with the new target; start_load sends a slot that already has all
    // its mips back to RESIDENT.
    for (u32 slot = 0; slot < m_in_use.size(); ++slot) {
        if (!m_in_use[slot])
            continue;
        m_slots[slot].target = m_slots[slot].total;
        move_to(slot, QUEUED);
    }
}

void TextureStreamer::set_requested_now(u64 resource_name, i32 level)
{
    // Acts on the first slot with that resource name; an unknown name changes nothing.
    for (u32 slot = 0; slot < m_in_use.size(); ++slot) {
        if (!m_in_use[slot] || m_records[slot].resource_name != resource_name)
            continue;
        const i64 low = m_streamable[slot], high = m_slots[slot].total;
        m_slots[slot].target = u32(std::clamp<i64>(level, low, high));
        move_to(slot, QUEUED);
        return;
    }
}

// --- The frame step -----------------------------------------------------------------------------------------------

void TextureStreamer::update(RenderResourceContext &context)
{
    // Comes first so that a target changed since the last frame starts loading in this same call.
    queue_changed_targets();
    load(context);
}

void TextureStreamer::queue_changed_targets()
{
    // move_to leaves a hole in this list and adds to another one, so the array being walked does
    // not change size. Target 0 means that nothing is requested.
    for (u32 slot : m_lists[RESIDENT].items) {
        if (slot == NONE)
            continue;
        if (m_slots[slot].target == m_current[slot])
            m_slots[slot].target = 0;
        else if (m_slots[slot].target != 0)
            move_to(slot, QUEUED);
    }
}

// target, base and current count mips from the smallest up, while the table starts at the largest:
// having k of n mips means entries n - k .. n - 1. With n = 10, going from c = 4 to k = 7 loads
// entries 3, 4 and 5. Answers false when the staging has no room for the range; the slot then
// stays queued with its target and is tried again at the next load.
bool TextureStreamer::start_load(u32 slot)
{
    const u32 n = m_slots[slot].total;
    u32 k = std::clamp(m_slots[slot].target, m_slots[slot].base, n);
    const u32 c = m_current[slot];
    const TextureMipRange *mips = m_mip_tables[slot].mips;
    if (k > c) {
        // A range the whole staging buffer cannot hold would never load and keep immediate streaming waiting.
        if (texture_mip_span(mips, n - k, n - c) > m_staging.size()) {
            // Each round gives up the largest mip still wanted. This may end at k == c, and the
            // slot then returns to RESIDENT below.
            while (k > c && texture_mip_span(mips, n - k, n - c) > m_staging.size())
                --k;
            warn_once(slot, format_message("its mips do not fit the %llu-byte streaming buffer; it streams up to "
                                           "%u of %u mips",
                                           (unsigned long long)m_staging.size(), k, n));
        }
    }
    m_slots[slot].target = k;
    if (k == c) {
        m_slots[slot].target = 0;
        move_to(slot, RESIDENT);
        return true;
    }
    // Dropping mips needs no file data, so the slot skips opening and reading.
    if (k < c) {
        move_to(slot, READY);
        return true;
    }
    const u64 offset = mips[n - k].offset;
    const u64 size = texture_mip_span(mips, n - k, n - c);
    const StreamingStaging::Range range = m_staging.allocate(size);
    if (range.first == NONE)
        return false;
    StreamedTexture &record = m_records[slot];
    // Must come before the assignments below, because it clears the record's range and staging.
    leave_list(slot);
    record.open = m_open ? m_open(m_open_user, record.resource_name, u32(offset), u32(size), m_heap) : nullptr;
    record.range = range;
    record.staging = m_staging.data() + range.offset;
    record.bytes_read = 0;
    record.bytes_to_read = size;
    // The slot joins even when the open failed: drop_request frees the range through leave_list,
    // which does nothing for a slot in no list.
    join_list(slot, OPENING);
    if (!record.open)
        drop_request(slot, "its stream data could not be opened");
    return true;
}

void TextureStreamer::poll_open(u32 slot)
{
    StreamedTexture &record = m_records[slot];
    if (!record.open->is_done())
        return;
    // The reader takes the stream over, after which the open request is no longer needed. On the
    // failures below, drop_request deletes the reader.
    record.reader = m_heap.make_new<StreamReader>(m_heap);
    record.open->take_stream(*record.reader);
    record.open->release();
    m_heap.make_delete(record.open);
    record.open = nullptr;
    if (record.reader->failed() || !record.reader->stream()) {
        drop_request(slot, "its stream data could not be opened");
        return;
    }
    // Checked before any byte is read, so a stream that is too short does not occupy the staging
    // over further frames.
    if (record.reader->remaining() < record.bytes_to_read) {
        drop_request(slot, "its stream data ends early");
        return;
    }
    record.reader->sync_position();
    InputStream *stream = record.reader->stream();
    stream->set_read_ahead(READ_CHUNK_SIZE);
    stream->refill(0);
    // Notes that a refill was issued and has not brought bytes yet; poll_read uses it to tell a
    // first empty refill from a second.
    record.fill_outstanding = 1;
    // The load goes on: the reader and the staging stay with the slot.
    unlink(slot);
    join_list(slot, READING);
}

void TextureStreamer::poll_read(u32 slot)
{
    StreamedTexture &record = m_records[slot];
    InputStream *stream = record.reader->stream();
    // Takes bytes straight out of the stream's window, at most as many as the load still lacks,
    // and moves the reader's position by the same amount to keep the two in step. Any byte that
    // arrives clears fill_outstanding.
    const auto copy_available = [&] {
        const u64 left = record.bytes_to_read - record.bytes_read;
        const u32 n = u32(std::min<u64>(stream->available(), left));
        if (n) {
            std::memcpy(record.staging + record.bytes_read, stream->cursor(), n);
            stream->advance(n);
            record.bytes_read += n;
            ++m_progress;
            record.reader->set_position(record.reader->position() + n);
            record.fill_outstanding = 0;
        }
    };
    copy_available();
    if (record.bytes_read < record.bytes_to_read && stream->ready()) {
        // A finished background read's bytes join the window only at a refill, which also starts the next read.
        const bool waited = record.fill_outstanding != 0;
        // The first refill without a byte just sets fill_outstanding. If the stream is ready again
        // on a later visit and another refill brings nothing, the request is dropped; a stream
        // already at its end is given up at once.
        const u64 before = record.bytes_read;
        stream->refill(0);
        copy_available();
        if (record.bytes_read == before) {
            // A fill that has finished without bringing a byte: the data ended (the file shrank, or a device
            // failed) and waiting longer would hold the staging for ever.
            if (waited || stream->position() >= stream->size()) {
                drop_request(slot, "its stream data ends early");
                return;
            }
            record.fill_outstanding = 1;
        }
    }
    if (record.bytes_read < record.bytes_to_read)
        return;
    // All bytes are in the staging, so the reader can go. unlink, not leave_list, keeps the
    // staging for finish_load.
    m_heap.make_delete(record.reader);
    record.reader = nullptr;
    unlink(slot);
    join_list(slot, READY);
}

void TextureStreamer::finish_load(u32 slot, RenderResourceContext &context)
{
    StreamedTexture &record = m_records[slot];
    const u32 n = m_slots[slot].total, k = m_slots[slot].target, c = m_current[slot];
    const HeaderWords old = record.current;
    // Starts from the full description to carry over handle and format; just the size and the mip
    // count are replaced. The previous one was saved in old because the update needs both.
    record.current = record.full;
    // A 1024 x 512 texture with 11 mips that goes to 8 is shifted by 3 and becomes 128 x 64. The
    // lines below raise a dimension shifted to 0 back to 1.
    const u32 w = m_slots[slot].width >> (n - k), h = m_slots[slot].height >> (n - k);
    record.current.core.width = w ? w : 1;
    record.current.core.height = h ? h : 1;
    record.current.core.mip_levels = k;

    TextureDescription before{old.handle, old.core, Array<const void *>(m_heap)};
    TextureDescription after{record.current.handle, record.current.core, Array<const void *>(m_heap)};
    if (k > c) {
        const TextureMipRange *mips = m_mip_tables[slot].mips;
        after.data.resize(k - c);
        // The staging begins with entry n - k, so that entry's file offset is subtracted from
        // each. Going from 4 to 7 of 10 mips fills data[0] to data[2] with entries 3 to 5, largest
        // first.
        for (u32 j = n - k; j < n - c; ++j)
            after.data[j - (n - k)] = record.staging + (mips[j].offset - mips[n - k].offset);
    }
    context.update_texture(before, after);
    m_current[slot] = k;
    m_slots[slot].target = 0;
    // The staging stays held until the context has executed (release_staging).
    unlink(slot);
    join_list(slot, RESIDENT);
}

// The lists are visited in the order a load passes through them, so a slot whose data is there
// already can go through several stages in one call. start_load's answer is ignored on purpose:
// when one slot finds no staging, a later and smaller one may still fit.
void TextureStreamer::load(RenderResourceContext &context)
{
    // 1. The queued slots, most recently and most prominently seen first.
    m_order.clear();
    // Copied out because the queue is sorted here and start_load takes slots out of it; the list
    // itself has to keep its positions.
    for (u32 slot : m_lists[QUEUED].items)
        if (slot != NONE)
            m_order.push_back(slot);
    std::sort(m_order.begin(), m_order.end(), [this](u32 a, u32 b) {
        if (m_slots[a].timer != m_slots[b].timer)
            return m_slots[a].timer > m_slots[b].timer;
        return m_slots[a].priority > m_slots[b].priority;
    });
    // 2.
    for (u32 slot : m_order)
        start_load(slot);
    // 3. Lists only gain entries at free positions or at the end, and the end is not read here.
    SlotList &opening = m_lists[OPENING];
    for (u32 i = 0, n = opening.items.size(); i < n; ++i)
        if (opening.items[i] != NONE)
            poll_open(opening.items[i]);
    // 4.
    SlotList &reading = m_lists[READING];
    for (u32 i = 0, n = reading.items.size(); i < n; ++i)
        if (reading.items[i] != NONE)
            poll_read(reading.items[i]);
    // 5.
    SlotList &ready = m_lists[READY];
    for (u32 i = 0, n = ready.items.size(); i < n; ++i)
        if (ready.items[i] != NONE)
            finish_load(ready.items[i], context);
}

// --- Staging ---------------------------------------------------------------------------------------------------

void TextureStreamer::release_staging()
{
    // To be called after the context has executed, since finish_load gave it pointers into these
    // ranges. Slots in other lists are passed over: their staging is still being filled or waits
    // for finish_load. A slot that only dropped mips has no staging to give back.
    for (u32 slot : m_lists[RESIDENT].items) {
        if (slot == NONE || !m_records[slot].staging)
            continue;
        StreamedTexture &record = m_records[slot];
        m_staging.release(record.range.first, record.range.end);
        record.range = {0, NONE, NONE};
        record.staging = nullptr;
        record.bytes_read = 0;
        record.bytes_to_read = 0;
    }
    // load sorts by priority among equal timers, so the reset belongs after the frame's load.
    for (SlotView &view : m_slots)
        view.priority = 0.0f;
}

} // namespace ironfern
