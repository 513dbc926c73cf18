/*
 * Computes a file's content hash on top of open_input, so an implementation that supplies the
 * stream gets hashing without code of its own.
 */
#include "resource/file_system.h"

#include "foundation/log.h"
#include "foundation/murmur_hash.h"
#include "foundation/temp_allocator.h"
#include "resource/stream_reader.h"

namespace ironfern {

U64OrError FileSystem::content_hash(const char *name)
{
    constexpr u32 PIECE = 65536;
    TempAllocator ta;
    InputStreamOrError opened = open_input(name, ta, false);
    if (!opened.stream)
        return {0, opened.error};
    StreamReader reader(ta, opened.stream);
    // Read once and mixed in by murmur_hash_64_begin, so the total must be known first; bytes
    // beyond it are not hashed.
    const u64 total = opened.stream->size();
    MemoryBlock piece = ta.allocate(PIECE, 16);
    if (!piece.pointer)
        return {0, format_message("Out of scratch memory hashing `%s`", name)};
    MurmurHash64State state = murmur_hash_64_begin(total, 0);
    for (u64 done = 0; done < total;) {
        // For 150000 bytes the pieces are 65536, 65536 and 18928.
        u32 n = total - done < PIECE ? u32(total - done) : PIECE;
        reader.read_bytes(piece.pointer, n);
        if (reader.failed())
            return {0, format_message("Cannot read file `%s`", name)};
        state = murmur_hash_64_update(state, piece.pointer, n);
        done += n;
    }
    return {murmur_hash_64_end(state), nullptr};
}

} // namespace ironfern
