// The byte ring through which the main thread hands commands (render_command.h) to the renderer thread. Each entry
// is an 8-byte link word holding the command's address, then the command, packed with no alignment; a command that
// does not fit before the end goes to the buffer's start and its link word stays at the old write position (up to
// 8 bytes past the capacity, which is why the buffer has 8 spare bytes). The reader only ever follows link words.
// The ring owns its buffer (from the owner allocator, freed through it), its lock and two manual-reset events that
// change only on the empty/non-empty transitions: "empty" is set exactly while no command is queued, "has data"
// exactly while one is. One poster and one taker at a time; every operation takes the ring's lock, waits happen
// outside it. A full ring answers false; it never blocks. A refused buffer allocation ends the process.
#pragma once

#include "foundation/allocator.h"
#include "foundation/event.h"
#include "os/critical_section.h"

namespace ironfern {

class RenderCommandRing {
public:
    static constexpr u32 LINK_SIZE = 8;
    static constexpr u32 RENDER_INTERFACE_CAPACITY = 0x40000;
    static constexpr const char *RENDER_INTERFACE_NAME = "render interface ring buffer";

    // name must outlive the ring (both events carry it).
    RenderCommandRing(Allocator &owner, u32 capacity, const char *name);
    ~RenderCommandRing();
    RenderCommandRing(const RenderCommandRing &) = delete;
    RenderCommandRing &operator=(const RenderCommandRing &) = delete;

    // Copies the command (its size read from its header) into the ring. False, with nothing changed, when there is
    // no room under the ring's rule, or when the command is shorter than its header or longer than
    // MAX_RENDER_COMMAND_SIZE (it could never be taken).
    bool try_push(const void *command);
    // Copies the oldest command into destination (MAX_RENDER_COMMAND_SIZE bytes suffice) and removes it; false when
    // the ring is empty.
    bool try_take(void *destination);
    // Drops every queued command: both positions back to the start, count 0, the events as for an empty ring.
    void reset();
    // An empty ring starts over at the buffer's start; a non-empty one is left alone. True when it was empty.
    // A command of up to capacity - 8 bytes always fits an empty ring once it is rewound.
    bool rewind_if_empty();

    Event &empty_event() { return m_empty; }
    Event &has_data_event() { return m_has_data; }

    u32 capacity() const { return m_capacity; }
    u32 count();
    // Inspection: the positions as offsets from the buffer's start, and the buffer (capacity + 8 bytes).
    u32 write_offset();
    u32 read_offset();
    const char *buffer() const { return m_start; }

private:
    Allocator *m_owner;
    char *m_start;
    u32 m_capacity;
    char *m_write;
    char *m_read;
    CriticalSection m_lock;
    Event m_empty;
    Event m_has_data;
    u32 m_count = 0;
};

} // namespace ironfern
