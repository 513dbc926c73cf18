/*
 * Reads a list of library names into a group in one block, after comparing its count with the data
 * left, and frees the half-made group if anything fails.
 */
#include "render/shader_library_group.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/record_reading.h"
#include "resource/stream_reader.h"

namespace ironfern {

void *shader_library_group_load(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    // Empty data gives no group and, unlike the failures below, no log entry.
    if (reader.size() == 0)
        return nullptr;
    auto *group = allocator.make_new<ShaderLibraryGroup>(allocator);
    group->version = reader.read_u32();
    const u32 count = reader.read_u32();
    const char *why = nullptr;
    if (record_count_fits(reader, count, 8, "library names", why)) {
        group->libraries.resize(count);
        reader.read_bytes(group->libraries.data(), count * 8);
        // Also catches data that ended in the version or the count, when the count test let it
        // through.
        if (reader.failed())
            why = "the data ends inside the library names";
    }
    if (why) {
        log_error("ShaderLibraryLoader", format_message("Shader library group %s is refused: %s",
                                                        format_id64(IdString64::from_id(name)), why));
        allocator.make_delete(group);
        return nullptr;
    }
    return group;
}

void shader_library_group_unload(void *, void *resource, Allocator &allocator, void *)
{
    if (resource)
        allocator.make_delete(static_cast<ShaderLibraryGroup *>(resource));
}

} // namespace ironfern
