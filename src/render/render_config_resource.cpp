/*
 * Reads a compiled configuration blob from a stream into one block and checks it before handing it
 * over. The two load callbacks differ only in the type name they log; both go through
 * load_checked, which allocates, reads and then asks check_render_config_blob. A refused blob is
 * logged and freed there, while a returned one passes to the caller.
 */
#include "render/render_config_resource.h"

#include "foundation/allocator.h"
#include "foundation/config_blob_check.h"
#include "foundation/const_config_value.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "resource/stream_reader.h"

namespace ironfern {

namespace render_config_resource_detail {

void *load_checked(const char *type, u64 name, StreamReader &reader, Allocator &allocator)
{
    const u64 size = reader.size();
    const char *reason = size > 0xffffffffull ? "larger than 4 GB" : nullptr;
    void *blob = nullptr;
    if (!reason) {
        // An empty stream still gets a block of one byte, so that the check below, told the true
        // size of 0, is what judges it.
        MemoryBlock block = allocator.allocate(size ? size : 1, 4);
        if (!block.pointer)
            return nullptr;
        blob = block.pointer;
        reader.read_bytes(blob, u32(size));
        // A short read is the loader's to report; it discards the data.
        if (reader.failed())
            return blob;
        reason = check_render_config_blob(blob, size);
    }
    if (!reason)
        return blob;
    log_error("RenderInterface",
              format_message("%s `%s` is damaged (%s); refused", type, format_id64(IdString64::from_id(name)), reason));
    if (blob)
        allocator.deallocate(blob);
    return nullptr;
}

} // namespace render_config_resource_detail

using namespace render_config_resource_detail;

const char *check_render_config_blob(const void *blob, u64 size)
{
    if (const char *reason = check_config_blob(blob, size))
        return reason;
    // The root is read only after the bytes have passed the check above.
    if (!ConstConfigValue::root(blob).is_object())
        return "its root is not an object";
    return nullptr;
}

void *load_render_config_resource(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    return load_checked("render_config", name, reader, allocator);
}

void *load_render_config_extension_resource(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    return load_checked("render_config_extension", name, reader, allocator);
}

} // namespace ironfern
