/*
 * Passes commands between two threads through one byte buffer. try_push writes at m_write;
 * try_take follows the link word at m_read and leaves m_read just behind the command, where the
 * next link word goes. A wrapped command's link stays at that old position, so the taker needs no
 * wrap test of its own. Positions, count and events change together under m_lock, so they agree
 * whenever the lock is free.
 */
#include "render/render_command_ring.h"

#include "render/render_command.h"

#include <cstdint>
#include <cstring>

namespace ironfern {

RenderCommandRing::RenderCommandRing(Allocator &owner, u32 capacity, const char *name)
    : m_owner(&owner), m_start(nullptr), m_capacity(capacity), m_write(nullptr), m_read(nullptr),
      m_lock(CriticalSection::DEFAULT_SPIN_COUNT), m_empty(true, true, name), m_has_data(true, false, name)
{
    // Summed in 64 bits so that a capacity near the u32 maximum cannot wrap to a tiny request.
    const u64 bytes = u64(capacity) + LINK_SIZE;
    MemoryBlock block = owner.allocate(bytes, 4);
    if (!block.pointer)
        allocation_failed(owner, bytes, 4);
    m_start = static_cast<char *>(block.pointer);
    m_write = m_start;
    m_read = m_start;
}

RenderCommandRing::~RenderCommandRing()
{
    m_owner->deallocate(m_start);
}

bool RenderCommandRing::try_push(const void *command)
{
    const RenderCommandHeader header = read_render_command_header(command);
    if (header.size < RENDER_COMMAND_HEADER_SIZE || header.size > MAX_RENDER_COMMAND_SIZE)
        return false;
    const u64 needed = u64(header.size) + LINK_SIZE;

    ScopedCriticalSection guard(m_lock);
    // Equal positions mean either empty or full; the count tells which.
    if (m_read == m_write && m_count != 0)
        return false;
    char *link = nullptr;
    if (m_write < m_read) {
        if (u64(m_read - m_write) < needed)
            return false;
    } else {
        const u64 to_end = m_capacity - u64(m_write - m_start);
        if (to_end < needed) {
            // The whole entry is asked for before the read position too, though only the command goes there: the
            // link word stays behind at the old write position.
            if (u64(m_read - m_start) < needed)
                return false;
            // With capacity 64 and 16-byte commands (24 with the link), two entries fill offsets 0
            // to 48 and the third finds 16 bytes left. Once the first is taken (read offset 24),
            // the third's link goes to 48 and its command to 0.
            link = m_write;
            m_write = m_start;
        }
    }
    // A taker woken here cannot see a half-written entry: try_take needs m_lock, which is held
    // until the copy is done.
    if (m_count == 0) {
        m_empty.reset();
        m_has_data.set();
    }
    ++m_count;
    if (!link) {
        link = m_write;
        m_write += LINK_SIZE;
    }
    std::memcpy(m_write, command, header.size);
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(m_write);
    static_assert(sizeof address == LINK_SIZE, "a link word holds an address");
    std::memcpy(link, &address, LINK_SIZE);
    m_write += header.size;
    return true;
}

bool RenderCommandRing::try_take(void *destination)
{
    ScopedCriticalSection guard(m_lock);
    if (m_count == 0)
        return false;
    --m_count;
    std::uintptr_t address;
    std::memcpy(&address, m_read, LINK_SIZE);
    m_read = reinterpret_cast<char *>(address);
    const RenderCommandHeader header = read_render_command_header(m_read);
    std::memcpy(destination, m_read, header.size);
    m_read += header.size;
    if (m_count == 0) {
        m_has_data.reset();
        m_empty.set();
    }
    return true;
}

// The queued bytes are abandoned, not executed, and nothing their payloads point to is freed.
void RenderCommandRing::reset()
{
    ScopedCriticalSection guard(m_lock);
    m_write = m_start;
    m_read = m_start;
    m_count = 0;
    m_has_data.reset();
    m_empty.set();
}

// An empty ring can still refuse a command because its free space is split: with capacity 64 and
// both positions at 40, a 40-byte command needs 48 but finds 24 bytes after and 40 before.
bool RenderCommandRing::rewind_if_empty()
{
    ScopedCriticalSection guard(m_lock);
    if (m_count != 0)
        return false;
    m_write = m_start;
    m_read = m_start;
    return true;
}

u32 RenderCommandRing::count()
{
    ScopedCriticalSection guard(m_lock);
    return m_count;
}

u32 RenderCommandRing::write_offset()
{
    ScopedCriticalSection guard(m_lock);
    return u32(m_write - m_start);
}

u32 RenderCommandRing::read_offset()
{
    ScopedCriticalSection guard(m_lock);
    return u32(m_read - m_start);
}

} // namespace ironfern
