#include "plugin/strings_resource.h"

#include "foundation/allocator.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "resource/stream_reader.h"

#include <cstring>

namespace ironfern {

const char *check_strings_resource(const void *data, u64 size)
{
    const u8 *bytes = static_cast<const u8 *>(data);
    if (size < 12)
        return "it is shorter than its 12-byte header";
    u32 languages = 0, keys = 0;
    std::memcpy(&languages, bytes + 4, 4);
    std::memcpy(&keys, bytes + 8, 4);
    // Header, both id lists and the offset table. Each count alone is bounded first: two counts near 2^32 make the
    // 64-bit sum wrap to a few words.
    if (languages > size / 4 || keys > size / 4)
        return "its language and key counts need more bytes than it has";
    const u64 table_words = 3 + u64(languages) + keys + u64(languages) * keys;
    if (table_words > size / 4)
        return "its language and key counts need more bytes than it has";
    const u64 table_end = table_words * 4;
    const u64 cells = u64(languages) * keys;
    const u8 *cell_bytes = bytes + 4 * (3 + u64(languages) + keys);
    for (u64 i = 0; i < cells; ++i) {
        u32 offset = 0;
        std::memcpy(&offset, cell_bytes + 4 * i, 4);
        if (offset == 0)
            continue;
        // A text lies after the table and ends with a zero inside the resource.
        if (offset < table_end || offset >= size)
            return "a text offset points outside its texts";
        if (!std::memchr(bytes + offset, 0, size - offset))
            return "a text runs to its end without a terminating zero";
    }
    return nullptr;
}

void *load_strings_resource(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    const u64 size = reader.size();
    if (size > 0xffffffffull) {
        log_error("Localizer", format_message("strings `%s` is damaged: %llu bytes",
                                              format_id64(IdString64::from_id(name)), (unsigned long long)size));
        return nullptr;
    }
    MemoryBlock block = allocator.allocate(size ? size : 1, 4);
    if (!block.pointer)
        return nullptr;
    reader.read_bytes(block.pointer, u32(size));
    // A short read is the loader's to report; the bytes are not checked.
    if (reader.failed())
        return block.pointer;
    if (const char *reason = check_strings_resource(block.pointer, size)) {
        log_error("Localizer",
                  format_message("strings `%s` is damaged: %s", format_id64(IdString64::from_id(name)), reason));
        allocator.deallocate(block.pointer);
        return nullptr;
    }
    return block.pointer;
}

} // namespace ironfern
