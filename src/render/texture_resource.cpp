/*
 * Turns a compiled texture into a description with a GPU texture, and takes both down again on
 * unload. The load goes in a fixed order: header, DDS data, dropping of top mips, creation through
 * the context, then the streamer. Mips are dropped before creation so that the GPU texture is made
 * at the reduced size, and the streamer comes last because it keeps the handle that creation
 * gives. The early returns still hand back a description object, which texture_resource_unload
 * deletes.
 */
#include "render/texture_resource.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/dds_file.h"
#include "render/render_globals.h"
#include "render/render_interface.h"
#include "render/render_resource_context.h"
#include "render/texture_streamer.h"
#include "resource/resource_manager.h"
#include "resource/stream_reader.h"

#include <new>

namespace ironfern {
namespace texture_resource_detail {

// user_data is the address of the pointer, which is read anew on each call, so an interface
// created later is found.
TextureStreamer *streaming(void *user_data)
{
    RenderInterface *render_interface = user_data ? *static_cast<RenderInterface **>(user_data) : nullptr;
    return render_interface ? render_interface->texture_streamer() : nullptr;
}

} // namespace texture_resource_detail

u32 drop_top_mip_levels(TextureDescription &description, i32 levels)
{
    TextureDescriptionCore &core = description.core;
    if (core.image_type != TEXTURE_2D)
        return 0;
    // A negative count becomes the largest u32, which leaves the stopping to the limits in the
    // loop.
    const u32 budget = levels < 0 ? 0xffffffffu : u32(levels);
    u32 dropped = 0;
    // With no budget limit, 256 x 64 with 9 mips goes to 128 x 32, 64 x 16 and 32 x 8 and stops
    // there, as the next height would be 4: 3 dropped, 6 left.
    while (dropped < budget) {
        const u32 w = core.width / 2, h = core.height / 2;
        // Below 8 x 8, or when a halving leaves a partial 4 x 4 block, the remaining levels would no longer line up
        // with the compressed blocks of the file.
        if (w <= 4 || h <= 4 || core.mip_levels <= 2 || w % 4 != 0 || h % 4 != 0)
            break;
        core.width = w;
        core.height = h;
        --core.mip_levels;
        ++dropped;
    }
    Array<const void *> &data = description.data;
    // The list may hold fewer pointers than levels dropped, or none. What remains moves to the
    // front, so that entry 0 is again the largest level.
    const u32 removed = dropped < data.size() ? dropped : data.size();
    for (u32 i = removed; i < data.size(); ++i)
        data[i - removed] = data[i];
    data.resize(data.size() - removed);
    return dropped;
}

void *texture_resource_load(void *user_data, u64 name, StreamReader &reader, Allocator &allocator,
                            void *render_context)
{
    TextureResourceHeader header;
    reader.read_bytes(&header, sizeof(header));
    MemoryBlock block = allocator.allocate(sizeof(TextureDescription), alignof(TextureDescription));
    if (!block.pointer)
        allocation_failed(allocator, sizeof(TextureDescription), alignof(TextureDescription));
    auto *description = new (block.pointer)
        TextureDescription{TextureDescription::NO_HANDLE, TextureDescriptionCore{}, Array<const void *>(allocator)};
    // Without a render context nothing past the header is read, and the description stays empty.
    if (!render_context)
        return description;

    auto &context = *static_cast<RenderResourceContext *>(render_context);
    const char *error = read_dds(reader, *description, context.allocator());
    description->category = header.category;
    description->resource_name = name;
    if (error) {
        log_error("Texture", format_message("Texture `%s`: %s", format_id64(IdString64::from_id(name)), error));
        return description;
    }
    // The bytes were not all there: the loader drops this resource, so nothing is made of the zeros that stand in.
    if (reader.failed())
        return description;

    const i32 drop = render_globals_initialized() ? render_globals_texture_mip_drop(description->category) : 0;
    drop_top_mip_levels(*description, drop);
    context.allocate(description);
    if (header.streamable)
        if (TextureStreamer *streamer = texture_resource_detail::streaming(user_data))
            streamer->add_texture(name, *description, header);
    return description;
}

void texture_resource_unload(void *user_data, void *resource, Allocator &allocator, void *render_context)
{
    auto *description = static_cast<TextureDescription *>(resource);
    if (!description)
        return;
    if (render_context) {
        // The streamer is told while the description still exists; remove_texture copies the
        // handle into its command, so the deletion below need not wait for that command to run.
        if (TextureStreamer *streamer = texture_resource_detail::streaming(user_data))
            streamer->remove_texture(*description);
        static_cast<RenderResourceContext *>(render_context)->release(description);
    }
    allocator.make_delete(description);
}

TextureDescription *get_texture_resource(u64 name, ResourceManager &manager)
{
    return static_cast<TextureDescription *>(manager.get(TEXTURE_RESOURCE_TYPE, name));
}

} // namespace ironfern
