// The texture atlas registry: render textures, declared by the render configuration, that hold many small items side
// by side so that shaders reach them all through one binding. Each atlas is kept under the IdString32 of its name;
// its first item fixes the slot grid (slot size = that item's size); later items take the lowest free slot. The
// texels of an added item are copied into the atlas texture by the next flush, so the caller keeps them alive until
// then or removes the item first (a remove drops its pending copy).
// Threads: atlases are added and released, and items added, found and removed on the main thread (or with the
// renderer idle); flush runs on the renderer thread. The lock guards the atlas list and the pending copies, so a
// flush never meets a half-changed list; slot tables are changed only on the main thread and not read by the flush.
// Failures are result codes or empty answers; there are no messages. The render globals hold the one registry
// (render_globals_texture_atlas_registry), made and destroyed with them.
//     registry.add(IdString32("ies_atlas").id, core, resource_context);          // render-config apply
//     registry.add_item(atlas, name, item, texels, &user_data);                  // resource load
//     registry.flush(*render_context);                                           // end of a render world update
#pragma once

#include "foundation/array.h"
#include "os/critical_section.h"
#include "render/texture_description.h"

namespace ironfern {

class RenderContext;
class RenderResourceContext;

// Two words that the adder stores with its item and finders read back; zero for a free slot.
struct AtlasUserData {
    u64 words[2];
};

enum AtlasAddCode : u32 {
    ATLAS_ITEM_ADDED = 0,
    ATLAS_ITEM_KEY_ZERO = 1,
    ATLAS_NO_FREE_SLOT = 2,
    // Pixel format or image kind differs from the atlas's, or the item is empty or larger than a slot.
    ATLAS_ITEM_INCOMPATIBLE = 3,
    ATLAS_NOT_FOUND = 4,
};

struct AtlasAddResult {
    u32 code;
    u32 handle; // always TextureDescription::NO_HANDLE
};

// Where an item lives: the atlas texture's handle (NO_HANDLE for none), the slot and the slot's user data (null for
// none).
struct TextureAtlasSlot {
    u32 handle = TextureDescription::NO_HANDLE;
    u32 slot = 0;
    const AtlasUserData *user_data = nullptr;

    // The item in the global registry; the empty answer without one (or before the render globals exist).
    static TextureAtlasSlot find(u32 atlas_key, u64 item_key);
};

class TextureAtlasRegistry {
public:
    explicit TextureAtlasRegistry(Allocator &allocator);
    // Frees whatever atlases are left without releasing their textures (that needs a resource context).
    ~TextureAtlasRegistry();
    TextureAtlasRegistry(const TextureAtlasRegistry &) = delete;
    TextureAtlasRegistry &operator=(const TextureAtlasRegistry &) = delete;

    // Makes an atlas texture of that description, records its creation in context (which gives it its handle) and
    // keeps it under key; the description stays the registry's until release_all. Null without a context.
    TextureDescription *add(u32 key, const TextureDescriptionCore &core, RenderResourceContext *context);
    // Claims the lowest free slot of the atlas for item_key and queues the copy of its texels (item.width x
    // item.height pixels, rows packed). user_data may be null (zeros). Adding a key twice takes two slots.
    AtlasAddResult add_item(u32 atlas_key, u64 item_key, const TextureDescriptionCore &item, const void *texels,
                            const AtlasUserData *user_data);
    TextureAtlasSlot find(u32 atlas_key, u64 item_key) const;
    // Frees the lowest slot holding item_key and drops its pending copies; the texels already copied stay.
    void remove_item(u32 atlas_key, u64 item_key);
    // Records the release of every atlas texture in context, frees the atlases and drops every pending copy.
    void release_all(RenderResourceContext *context);
    // Renderer thread: records one texture-region update per pending copy into context and empties the queue.
    void flush(RenderContext &context);

    u32 atlas_count() const { return m_atlases.size(); }
    u32 pending_copy_count() const;
    // The atlas's slot count (0 before its first item, or without such an atlas) and texture description.
    u32 slot_count(u32 atlas_key) const;
    const TextureDescription *texture(u32 atlas_key) const;

private:
    struct TextureAtlas;
    struct AtlasCopyCommand {
        u32 kind; // 0: copy the item's texels into its slot
        u32 slot;
        u32 atlas_key;
        TextureDescriptionCore description;
        const void *data;
    };

    TextureAtlas *find_atlas(u32 key) const;
    void free_atlas(TextureAtlas *atlas);

    Allocator &m_allocator;
    mutable CriticalSection m_lock{CriticalSection::DEFAULT_SPIN_COUNT};
    Array<AtlasCopyCommand> m_pending;
    Array<TextureAtlas *> m_atlases;
};

} // namespace ironfern
