// The blocks of one parsed config tree: payloads are carved from chunks taken from a backing allocator, and the
// whole arena goes back to it at once when the tree's root is released, without visiting the tree. Blocks freed
// while the tree lives (edits, released subtrees, grown tables) are kept on free lists by size and handed out again;
// blocks above 4 KiB go to the backing allocator one by one. The arena lives in its first chunk, is owned by the root
// value that records it (ConfigValue) and is not listed by name. One thread at a time, like the tree. A block
// the backing allocator refuses answers {nullptr, 0}.
#pragma once

#include "foundation/allocator.h"

namespace ironfern {

class ConfigTreeArena final : public Allocator {
public:
    // A new arena drawing from backing; null when backing refuses its first chunk.
    static ConfigTreeArena *create(Allocator &backing);
    // Frees every block the arena handed out and the arena itself.
    static void destroy(ConfigTreeArena *arena);
    // allocator when it is a ConfigTreeArena, else null.
    static ConfigTreeArena *from(Allocator *allocator) { return dynamic_cast<ConfigTreeArena *>(allocator); }

    MemoryBlock allocate(u64 size, u32 alignment) override;
    u64 deallocate(void *pointer) override;
    u64 allocated_size(void *pointer) override;
    // Bytes of chunks and large blocks held from the backing allocator.
    u64 total_allocated() override { return m_held; }
    void collect_backing(Array<Allocator *> &out_backing) override;

    Allocator &backing() const { return *m_backing; }

private:
    static constexpr u64 SMALL_LIMIT = 4096;
    static constexpr u32 GRANULE = 16;
    static constexpr u32 CLASSES = SMALL_LIMIT / GRANULE + 1;

    struct Chunk {
        Chunk *next;
        u64 size;
    };
    struct Large {
        Large *previous;
        Large *next;
        u64 size;
        u64 offset;
    };

    ConfigTreeArena(Allocator &backing, Chunk *first, u64 first_size);
    ~ConfigTreeArena() override = default;
    MemoryBlock allocate_large(u64 size, u32 alignment);
    bool add_chunk(u64 at_least);

    Allocator *m_backing;
    Chunk *m_chunks;
    char *m_cursor;
    char *m_limit;
    u64 m_next_chunk_size;
    u64 m_held;
    Large *m_large = nullptr;
    void *m_free[CLASSES] = {};
};

} // namespace ironfern
