// Inflates the stored blocks of a compressed stream into slots (input: stored bytes, output: one block, a state);
// decompress(slot) runs to completion. A stored size equal to the block size is a raw block, copied. Corrupt data
// (not a zlib stream, not exactly one block once inflated, more stored bytes than a block): in CorruptDataMode::Fatal
// (game data) the process ends through fatal_data_error with "Corrupt game data in block: <slot>, size: <stored
// size>.\nError: <zlib code>.\nTry reinstalling the game."; in CorruptDataMode::Report (user data such as saves) the
// slot ends Failed and the caller decides. Buffers and zlib's memory come from the allocator; refused buffers leave
// valid() false. One thread at a time.
#pragma once

#include "resource/block_state.h"

namespace ironfern {

class Allocator;

enum class CorruptDataMode : u32 { Fatal, Report };

class BlockInflater {
public:
    BlockInflater(Allocator &allocator, u32 block_size, u32 slot_count, CorruptDataMode mode);
    ~BlockInflater();
    BlockInflater(const BlockInflater &) = delete;
    BlockInflater &operator=(const BlockInflater &) = delete;

    bool valid() const { return m_input != nullptr; }
    // Decodes stored_size bytes of the slot's input into its output: Done, or corrupt data.
    void decompress(u32 slot, u32 stored_size);
    // Corrupt data found before decoding (an oversize or missing block): Failed, or the end of the process in
    // Fatal mode. code is the zlib code the message shows.
    void corrupt(u32 slot, u32 stored_size, i32 code);
    u8 *block_input(u32 slot) { return m_input + u64(slot) * m_block_size; }
    const u8 *block_output(u32 slot) const { return m_output + u64(slot) * m_block_size; }
    void free_slot(u32 slot) { m_states[slot] = BlockState::Free; }
    BlockState state(u32 slot) const { return m_states[slot]; }
    u32 block_size() const { return m_block_size; }
    CorruptDataMode mode() const { return m_mode; }
    // zlib's code for the last block found corrupt (0 while none was).
    i32 last_error() const { return m_last_error; }

private:
    bool prepare_zlib();

    Allocator *m_allocator;
    u32 m_block_size;
    u32 m_slot_count;
    CorruptDataMode m_mode;
    i32 m_last_error = 0;
    u8 *m_input = nullptr;
    u8 *m_output = nullptr;
    BlockState *m_states = nullptr;
    // zlib's z_stream, kept here so zlib.h stays in the source file; live once m_zlib_live.
    alignas(8) u8 m_zlib[128];
    bool m_zlib_live = false;
    bool m_zlib_used = false;
};

} // namespace ironfern
