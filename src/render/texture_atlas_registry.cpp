/*
 * Packs small textures into the slots of shared atlas textures and copies their texels in later.
 * add_item claims a slot in the atlas's tables and puts a command in m_pending; flush turns the
 * queued commands into texture-region updates and empties the queue. A command holds only a
 * pointer to the texels, so it must leave the queue, through flush, remove_item or release_all,
 * before they are freed. find_atlas takes no lock: flush calls it with m_lock held, the
 * main-thread methods rely on being the ones that change the list.
 */
#include "render/texture_atlas_registry.h"

#include "render/render_context.h"
#include "render/render_globals.h"
#include "render/render_resource_context.h"

#include <cstring>

namespace ironfern {

// Slot j sits at column j mod C, row j / C of the grid, C = atlas width / slot width; both tables hold one entry per
// slot and stay empty until the first item fixes the slot size.
struct TextureAtlasRegistry::TextureAtlas {
    u32 key;
    TextureDescription *texture;
    // 0 marks a free slot, so it cannot be an item's key: add_item refuses it and find answers
    // nothing for it.
    Array<u64> slot_keys;
    Array<AtlasUserData> slot_user_data;
    u32 slot_width = 0;
    u32 slot_height = 0;

    explicit TextureAtlas(Allocator &allocator) : slot_keys(allocator), slot_user_data(allocator) {}
};

namespace texture_atlas_registry_detail {

// Texture-region updates of an atlas go ahead of the frame's drawing.
constexpr u64 ATLAS_COPY_SORT_KEY = 0xff000000u;

// Holds the lock to the end of the enclosing scope, so that remove_item's return from inside its
// loop gives it back too.
class LockScope {
public:
    explicit LockScope(CriticalSection &lock) : m_lock(lock) { m_lock.enter(); }
    ~LockScope() { m_lock.leave(); }
    LockScope(const LockScope &) = delete;
    LockScope &operator=(const LockScope &) = delete;

private:
    CriticalSection &m_lock;
};

} // namespace texture_atlas_registry_detail

TextureAtlasSlot TextureAtlasSlot::find(u32 atlas_key, u64 item_key)
{
    const TextureAtlasRegistry *registry =
        render_globals_initialized() ? render_globals_texture_atlas_registry() : nullptr;
    return registry ? registry->find(atlas_key, item_key) : TextureAtlasSlot{};
}

TextureAtlasRegistry::TextureAtlasRegistry(Allocator &allocator)
    : m_allocator(allocator), m_pending(allocator), m_atlases(allocator)
{
}

TextureAtlasRegistry::~TextureAtlasRegistry()
{
    for (TextureAtlas *atlas : m_atlases)
        free_atlas(atlas);
}

void TextureAtlasRegistry::free_atlas(TextureAtlas *atlas)
{
    // The texture goes first because its pointer is read out of the atlas.
    m_allocator.make_delete(atlas->texture);
    m_allocator.make_delete(atlas);
}

// A linear search in the order of adding: if two atlases share a key, the earlier one is found.
TextureAtlasRegistry::TextureAtlas *TextureAtlasRegistry::find_atlas(u32 key) const
{
    for (TextureAtlas *atlas : m_atlases)
        if (atlas->key == key)
            return atlas;
    return nullptr;
}

TextureDescription *TextureAtlasRegistry::add(u32 key, const TextureDescriptionCore &core,
                                              RenderResourceContext *context)
{
    if (!context)
        return nullptr;
    TextureDescription *texture = m_allocator.make_new<TextureDescription>(
        TextureDescription{TextureDescription::NO_HANDLE, core, Array<const void *>(m_allocator)});
    TextureAtlas *atlas = m_allocator.make_new<TextureAtlas>(m_allocator);
    atlas->key = key;
    atlas->texture = texture;
    {
        // Only the push needs the lock; before it no other thread can reach the new atlas.
        texture_atlas_registry_detail::LockScope lock(m_lock);
        m_atlases.push_back(atlas);
    }
    context->allocate(texture);
    return texture;
}

// The checks run in a fixed order and the first failure decides the code: a full atlas answers
// ATLAS_NO_FREE_SLOT even for item key 0. A refused item claims no slot and queues nothing. The
// slot tables are written outside the lock; it is taken just for the push into the queue.
AtlasAddResult TextureAtlasRegistry::add_item(u32 atlas_key, u64 item_key, const TextureDescriptionCore &item,
                                              const void *texels, const AtlasUserData *user_data)
{
    TextureAtlas *atlas = find_atlas(atlas_key);
    if (!atlas)
        return {ATLAS_NOT_FOUND, TextureDescription::NO_HANDLE};
    // An empty item would make a grid of zero-sized slots (and divide by zero doing it).
    if (item.width == 0 || item.height == 0)
        return {ATLAS_ITEM_INCOMPATIBLE, TextureDescription::NO_HANDLE};
    // The first item fixes the grid, even when it is then refused.
    if (atlas->slot_keys.empty()) {
        const TextureDescriptionCore &core = atlas->texture->core;
        // Whole slots only: a 1024 x 512 atlas whose first item is 256 x 128 gets 4 x 4 = 16
        // slots. An item wider or higher than the atlas gives 0; the tables then stay empty, the
        // item is refused below, and a later one can still fix the grid.
        const u64 count = u64(core.width / item.width) * (core.height / item.height);
        if (count > 0 && count <= 0xffffffffu) {
            atlas->slot_width = item.width;
            atlas->slot_height = item.height;
            atlas->slot_keys.resize(u32(count));
            atlas->slot_user_data.resize(u32(count));
            for (u32 i = 0; i < u32(count); ++i) {
                atlas->slot_keys[i] = 0;
                atlas->slot_user_data[i] = {};
            }
        }
    }
    if (item.format != atlas->texture->core.format || item.image_type != atlas->texture->core.image_type)
        return {ATLAS_ITEM_INCOMPATIBLE, TextureDescription::NO_HANDLE};
    // A larger item would be copied over its neighbours and past the texture's edge.
    if (item.width > atlas->slot_width || item.height > atlas->slot_height)
        return {ATLAS_ITEM_INCOMPATIBLE, TextureDescription::NO_HANDLE};
    u32 slot = 0;
    while (slot < atlas->slot_keys.size() && atlas->slot_keys[slot] != 0)
        ++slot;
    if (slot == atlas->slot_keys.size())
        return {ATLAS_NO_FREE_SLOT, TextureDescription::NO_HANDLE};
    if (item_key == 0)
        return {ATLAS_ITEM_KEY_ZERO, TextureDescription::NO_HANDLE};
    atlas->slot_keys[slot] = item_key;
    atlas->slot_user_data[slot] = user_data ? *user_data : AtlasUserData{};
    texture_atlas_registry_detail::LockScope lock(m_lock);
    // The leading 0 is the kind, the only one flush carries out. The description keeps the item's
    // own size, which may be smaller than the slot.
    m_pending.push_back({0, slot, atlas_key, item, texels});
    return {ATLAS_ITEM_ADDED, TextureDescription::NO_HANDLE};
}

TextureAtlasSlot TextureAtlasRegistry::find(u32 atlas_key, u64 item_key) const
{
    TextureAtlasSlot found;
    if (item_key == 0)
        return found;
    const TextureAtlas *atlas = find_atlas(atlas_key);
    if (!atlas)
        return found;
    // Filled in even when the item turns out to be missing. Its slot then stays 0, which is also a
    // real slot, so a null user_data is what tells a miss from a hit.
    found.handle = atlas->texture->handle;
    for (u32 i = 0; i < atlas->slot_keys.size(); ++i)
        if (atlas->slot_keys[i] == item_key) {
            found.slot = i;
            // Points into the atlas's table, which is sized once, so it holds until the atlas is
            // freed; remove_item zeroes the words, and the slot's next item overwrites them.
            found.user_data = &atlas->slot_user_data[i];
            break;
        }
    return found;
}

void TextureAtlasRegistry::remove_item(u32 atlas_key, u64 item_key)
{
    TextureAtlas *atlas = find_atlas(atlas_key);
    if (!atlas)
        return;
    for (u32 i = 0; i < atlas->slot_keys.size(); ++i) {
        if (atlas->slot_keys[i] != item_key)
            continue;
        atlas->slot_keys[i] = 0;
        atlas->slot_user_data[i] = {};
        // The caller frees the texels next: a copy still queued would read them at the flush.
        texture_atlas_registry_detail::LockScope lock(m_lock);
        // Compacts the queue in place, keeping the order of the other copies. A command carries no
        // item key, so atlas and slot identify it.
        u32 kept = 0;
        for (u32 j = 0; j < m_pending.size(); ++j)
            if (m_pending[j].atlas_key != atlas_key || m_pending[j].slot != i)
                m_pending[kept++] = m_pending[j];
        m_pending.resize(kept);
        return;
    }
}

void TextureAtlasRegistry::release_all(RenderResourceContext *context)
{
    // Held over the whole release, so a flush finds the atlases and their copies either all there
    // or all gone.
    texture_atlas_registry_detail::LockScope lock(m_lock);
    for (TextureAtlas *atlas : m_atlases) {
        // Must come before free_atlas, which deletes the description passed here.
        if (context)
            context->release(atlas->texture);
        free_atlas(atlas);
    }
    m_atlases.clear();
    // Their slots are gone: a copy could only land in a later atlas of the same name, at a slot it never claimed.
    m_pending.clear();
}

void TextureAtlasRegistry::flush(RenderContext &context)
{
    // The lock also covers the memcpy below: remove_item has to wait for it, so once that returns,
    // no copy is still reading the texels its caller is about to free.
    texture_atlas_registry_detail::LockScope lock(m_lock);
    for (const AtlasCopyCommand &copy : m_pending) {
        // A command that is skipped here is not kept for another try, since the whole queue is
        // cleared at the end.
        const TextureAtlas *atlas = find_atlas(copy.atlas_key);
        if (!atlas || copy.kind != 0 || copy.slot >= atlas->slot_keys.size() || !copy.data)
            continue;
        // slot_width cannot be 0 here, because a slot below slot_keys.size() means that the grid
        // was fixed. With 4 columns of 256 x 128 slots, slot 6 is column 2, row 1, at position
        // (512, 128).
        const u32 columns = atlas->texture->core.width / atlas->slot_width;
        const TexturePosition position{(copy.slot % columns) * atlas->slot_width,
                                       (copy.slot / columns) * atlas->slot_height, 0};
        const TextureExtent extent{copy.description.width, copy.description.height, 1};
        // Sized by the item, not the slot: a smaller item fills the corner at the slot's origin
        // and leaves the rest of the slot as it was.
        const u64 size =
            pixel_format_surface_size(atlas->texture->core.format, copy.description.width, copy.description.height);
        void *destination = context.update_texture_region(*atlas->texture, {0, 0, 0},
                                                          texture_atlas_registry_detail::ATLAS_COPY_SORT_KEY,
                                                          &position, extent, nullptr, 0, 0);
        if (destination)
            std::memcpy(destination, copy.data, size);
        context.unmap(destination);
    }
    m_pending.clear();
}

// Locks because the renderer thread may be emptying the queue; the number can be out of date as
// soon as it is returned.
u32 TextureAtlasRegistry::pending_copy_count() const
{
    texture_atlas_registry_detail::LockScope lock(m_lock);
    return m_pending.size();
}

u32 TextureAtlasRegistry::slot_count(u32 atlas_key) const
{
    const TextureAtlas *atlas = find_atlas(atlas_key);
    return atlas ? atlas->slot_keys.size() : 0;
}

const TextureDescription *TextureAtlasRegistry::texture(u32 atlas_key) const
{
    const TextureAtlas *atlas = find_atlas(atlas_key);
    return atlas ? atlas->texture : nullptr;
}

} // namespace ironfern
