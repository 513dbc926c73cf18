/*
 * Keeps each instance's property block, render object id and pending tag in parallel arrays under
 * one index, with tags filed separately by entity and id. Spawning has two stages: spawn copies
 * blocks, files tags and notes which tag names a renderable type, then on_spawn_complete makes the
 * render objects. After that a property is written to the block first and forwarded to the render
 * object second. When a spawn replaces an instance or the component ends, release_render_data
 * gives the render object back.
 */
#include "entity/render_data_component.h"

#include "entity/entity_manager.h"
#include "entity/property_block.h"
#include "entity/transform_component.h"
#include "foundation/log.h"
#include "render/render_world_proxy.h"
#include "scene/scene_graph.h"

#include <cstring>

namespace ironfern {

namespace {
constexpr const char *RENDER_DATA_CATEGORY = "RenderDataComponent";
} // namespace

RenderDataComponent::RenderDataComponent(RenderWorldProxy *render_world, TransformComponent *transforms,
                                         Allocator &backing)
    : MultiInstanceComponentManager("render_data", backing), m_render_world(render_world), m_transforms(transforms),
      m_tags(m_allocator)
{
    if (EntityManager *entities = entity_manager())
        m_manager_id = entities->register_component_manager(this);
    set_capacity(INITIAL_CAPACITY);
}

RenderDataComponent::~RenderDataComponent()
{
    // The base destructor can no longer reach this class's on_destroy, so blocks and render
    // objects are given back here.
    for (u32 i = 0; i < m_size; ++i) {
        release_render_data(i);
        m_allocator.deallocate(m_blocks[i]);
        m_blocks[i] = nullptr;
    }
    // The manager may be gone already: worlds outlive the application's entity manager at shutdown.
    if (EntityManager *entities = entity_manager(); entities && m_manager_id)
        entities->unregister_component_manager(m_manager_id);
}

// --- Instance storage -----------------------------------------------------------------------------------------------

void RenderDataComponent::on_create(u32 i)
{
    m_blocks[i] = nullptr;
    m_render_data[i] = 0;
    m_pending_tag[i] = 0;
    // Render data of a dead entity goes at once, not when a random sweep happens to meet it.
    if (EntityManager *entities = entity_manager(); entities && m_manager_id)
        entities->add_destroy_callback(m_entity[i], m_manager_id, &on_entity_destroyed);
}

void RenderDataComponent::on_entity_destroyed(ComponentManager *manager, Entity entity)
{
    manager->destroy_all(entity);
}

void RenderDataComponent::release_render_data(u32 i)
{
    const u32 id = m_render_data[i];
    m_render_data[i] = 0;
    m_pending_tag[i] = 0;
    if (!id || !m_render_world)
        return;
    m_render_world->render_data_commands().destroy(id);
    m_render_world->free_render_data_id(id);
}

void RenderDataComponent::on_destroy(u32 i)
{
    release_render_data(i);
    m_tags.remove(m_entity[i], m_id[i]);
    m_allocator.deallocate(m_blocks[i]);
    m_blocks[i] = nullptr;
}

void RenderDataComponent::move_instance_data(u32 to, u32 from)
{
    // Moving a slot onto itself must stop here, or the clearing below would wipe it. The block
    // pointer at the target is overwritten without being freed, so that slot has to be emptied
    // beforehand.
    if (to == from)
        return;
    m_blocks[to] = m_blocks[from];
    m_render_data[to] = m_render_data[from];
    m_pending_tag[to] = m_pending_tag[from];
    // Ownership went with the pointer; a block left in both slots could be freed twice.
    m_blocks[from] = nullptr;
    m_render_data[from] = 0;
    m_pending_tag[from] = 0;
}

void RenderDataComponent::relocate_instance_data(void *area, u32 capacity, u32 count)
{
    // One area holds the three arrays, pointers first so that they stay aligned. With 8-byte
    // pointers and capacity 16, ids start at byte 128 and pending tags at 192, and the total of
    // 256 is 16 times instance_data_size.
    auto *blocks = static_cast<void **>(area);
    auto *ids = reinterpret_cast<u32 *>(blocks + capacity);
    u32 *pending = ids + capacity;
    if (count) {
        std::memcpy(blocks, m_blocks, u64(count) * sizeof(void *));
        std::memcpy(ids, m_render_data, u64(count) * 4);
        std::memcpy(pending, m_pending_tag, u64(count) * 4);
    }
    m_blocks = blocks;
    m_render_data = ids;
    m_pending_tag = pending;
}

// --- Render data ----------------------------------------------------------------------------------------------------

u32 RenderDataComponent::renderable_tag(const u32 *tags, u32 count) const
{
    if (!m_render_world)
        return 0;
    // Walks from the back so the last match wins: if only the first two of three tags name types,
    // the second is returned.
    for (u32 k = count; k-- > 0;)
        if (m_render_world->find_renderable_type(tags[k]))
            return tags[k];
    return 0;
}

void RenderDataComponent::make_renderable(u32 i, u32 tag)
{
    // Callers check that the instance has no render object yet, since the id stored below
    // overwrites an earlier one without releasing it.
    const void *type = m_render_world && tag ? m_render_world->find_renderable_type(tag) : nullptr;
    if (!type)
        return;
    i32 graph_handle = -1;
    if (m_transforms) {
        if (const u32 t = m_transforms->lookup(m_entity[i], 0))
            if (const SceneGraph *graph = m_transforms->render_scene_graph(t))
                graph_handle = i32(graph->render_handle);
    }
    const u32 id = m_render_world->create_render_data(type, graph_handle);
    m_render_data[i] = id;
    if (m_blocks[i])
        m_render_world->render_data_commands().set_data(id, m_blocks[i]);
}

void RenderDataComponent::on_spawn_complete(const Entity *entities, u32 count)
{
    for (u32 e = 0; e < count; ++e) {
        for (u32 i = first_instance(entities[e]); i != 0; i = m_next[i]) {
            const u32 tag = m_pending_tag[i];
            // Cleared before the test, so an instance that got its object in the meantime, through
            // add_instance_to_tags, drops the note instead of making a second one.
            m_pending_tag[i] = 0;
            if (tag && !m_render_data[i])
                make_renderable(i, tag);
        }
    }
}

void RenderDataComponent::add_instance_to_tags(u32 i, const u32 *tags, u32 count)
{
    if (!instance_in_use(i) || !tags)
        return;
    m_tags.add(m_entity[i], m_id[i], tags, count);
    // An instance keeps the render object it has, even if the new tags name another type.
    if (!m_render_data[i])
        make_renderable(i, renderable_tag(tags, count));
}

// --- Properties -----------------------------------------------------------------------------------------------------

void RenderDataComponent::set_property(u32 i, u32 key, const PropertyValue &value)
{
    if (!instance_in_use(i))
        return;
    void *block = m_blocks[i];
    if (!block && value.type != PropertyType::None) {
        MemoryBlock fresh = m_allocator.allocate(FIRST_BLOCK_SIZE, 4);
        if (!fresh.pointer)
            allocation_failed(m_allocator, FIRST_BLOCK_SIZE, 4);
        init_property_block(fresh.pointer, FIRST_BLOCK_SIZE);
        block = m_blocks[i] = fresh.pointer;
    }
    PropertySetResult result = block ? set_property_value(block, key, value) : PropertySetResult::Stored;
    // Sizes run 128, 256, 512 and so on, the last step cut to the maximum. One doubling may not be
    // enough for a long value, so it is tried again after each growth until it fits or the largest
    // block is full.
    while (result == PropertySetResult::Full && property_block_size(block) < MAX_PROPERTY_BLOCK_SIZE) {
        const u32 size = property_block_size(block);
        const u32 grown = size * 2 < MAX_PROPERTY_BLOCK_SIZE ? size * 2 : MAX_PROPERTY_BLOCK_SIZE;
        MemoryBlock bigger = m_allocator.allocate(grown, 4);
        if (!bigger.pointer)
            allocation_failed(m_allocator, grown, 4);
        // The value may point into the old block: it is set into the new one before the old one goes.
        rebuild_property_block(bigger.pointer, grown, block);
        result = set_property_value(bigger.pointer, key, value);
        m_allocator.deallocate(block);
        block = m_blocks[i] = bigger.pointer;
    }
    // A value that did not fit returns before the render command, so the render object is not sent
    // what the block lacks. The grown block stays in use.
    if (result != PropertySetResult::Stored) {
        log_error(RENDER_DATA_CATEGORY, format_message("Property %08x of instance %u does not fit in %u bytes: dropped",
                                                       unsigned(key), unsigned(i), unsigned(MAX_PROPERTY_BLOCK_SIZE)));
        return;
    }
    if (m_render_data[i] && m_render_world)
        m_render_world->render_data_commands().set_property(m_render_data[i], key, value);
}

PropertyValue RenderDataComponent::get_property(u32 i, u32 key, Allocator &)
{
    if (!instance_in_use(i) || !m_blocks[i])
        return PropertyValue::none();
    return get_property_value(m_blocks[i], key);
}

// --- Spawning and the frame step ------------------------------------------------------------------------------------

void RenderDataComponent::spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *ids,
                                const void *data, u32 data_size)
{
    const u8 *at = static_cast<const u8 *>(data);
    u32 left = data ? data_size : 0;
    for (u32 k = 0; k < count; ++k) {
        u32 tag_count = 0;
        if (left >= 4)
            std::memcpy(&tag_count, at, 4);
        // Counted in 64 bits: 0x40000000 tags would wrap to 4 bytes in 32 bits and pass the length
        // check. With 2 tags and a 64-byte block, the block starts at byte 12 and the next record
        // at 76.
        const u64 tag_bytes = 4 + u64(tag_count) * 4;
        // The block goes to the renderer thread as it is: its tables and payloads must hold.
        if (left < 4 || tag_bytes > left || !validate_property_block(at + tag_bytes, u32(left - tag_bytes))) {
            log_error(RENDER_DATA_CATEGORY,
                      format_message("Spawn data of \"render_data\" is damaged at instance %u of %u", unsigned(k),
                                     unsigned(count)));
            // Instances before the damaged one stay spawned; the rest are skipped, because without
            // a valid size the start of the next record is unknown.
            return;
        }
        const u8 *source = at + tag_bytes;
        u32 size;
        std::memcpy(&size, source, 4);
        const Entity e = entities[entity_indices[k]];
        // A second spawn of one (entity, id) replaces what the first gave it.
        if (const u32 existing = lookup(e, ids[k]))
            on_destroy(existing);
        const u32 i = create(e, ids[k]);
        // The tags sit in the resource (perhaps unaligned, perhaps repeated) and are read only here.
        if (tag_count) {
            Array<u32> tags(m_allocator);
            tags.resize(tag_count);
            std::memcpy(tags.data(), at + 4, u64(tag_count) * 4);
            m_tags.add_new(e, ids[k], tags.data(), tag_count);
            // Only noted, as the block is not copied yet and make_renderable would find nothing to
            // send.
            if (const u32 tag = renderable_tag(tags.data(), tag_count))
                m_pending_tag[i] = tag;
        }
        MemoryBlock copy = m_allocator.allocate(size, 4);
        if (!copy.pointer)
            allocation_failed(m_allocator, size, 4);
        std::memcpy(copy.pointer, source, size);
        m_blocks[i] = copy.pointer;
        at += tag_bytes + size;
        left -= u32(tag_bytes + size);
    }
}

void RenderDataComponent::update()
{
    collect_dead_instances();
    gc_step();
    if (const EntityManager *entities = entity_manager())
        m_tags.collect_dead(*entities);
}

void RenderDataComponent::instances_with_tag(u32 tag, Array<EntityValuePair> &out) const
{
    // Pairs the caller already had in out lie before start and are not filtered.
    const u32 start = out.size();
    m_tags.gather(tag, out);
    const EntityManager *entities = entity_manager();
    for (u32 k = start; k < out.size();) {
        if (entities && entities->alive(out[k].entity)) {
            ++k;
            continue;
        }
        // The last pair fills the gap and k stays, since that pair is still unchecked: with A
        // dead, A, B, C becomes C, B. Without an entity manager all gathered pairs are dropped.
        out[k] = out.back();
        out.pop_back();
    }
}

} // namespace ironfern
