// The "render_data" component: data that describes render objects. Each instance (several per entity, told apart
// by id) holds a PropertyBlock of typed properties and is filed under its u32 tags so that instances can be
// gathered by tag (the render interface gathers "shading_environment"). When a tag names a renderable type of the
// render configuration, the instance gets one render data object of the last such type, hung on its entity's
// render scene graph, fed the whole block once and then each change. Each world owns one; the component owns the
// blocks (from its "render_data" proxy) and its tag lists. Main thread only. Nothing is reported for a tag without
// a type or a property that makes the block grow; a property that cannot fit in the largest block, and spawn data
// that does not hold what it claims (blocks included), are errors and are dropped.
#pragma once

#include "entity/keyed_entity_lists.h"
#include "entity/multi_instance_component_manager.h"

namespace ironfern {

class RenderWorldProxy;
class TransformComponent;

class RenderDataComponent : public MultiInstanceComponentManager {
public:
    static constexpr u32 TYPE = 0xcefdb0f8u; // IdString32("render_data")
    static constexpr u32 FIRST_BLOCK_SIZE = 128;

    // render_world and transforms: the world's, both null for a component without a world (nothing rendered).
    RenderDataComponent(RenderWorldProxy *render_world, TransformComponent *transforms, Allocator &backing);
    ~RenderDataComponent() override;

    u32 component_type() const override { return TYPE; }
    // Into the block (made at 128 bytes, doubled while the value does not fit); type None deletes the key. The
    // change goes to the instance's render data, if any.
    void set_property(u32 instance, u32 key, const PropertyValue &value) override;
    // Strings and arrays point into the instance's block, valid until its next set_property.
    PropertyValue get_property(u32 instance, u32 key, Allocator &data_allocator) override;
    // Per instance: u32 tag count k, k tags, then a whole PropertyBlock (its first u32 is its size).
    void spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *ids, const void *data,
               u32 data_size) override;
    // Makes the render data of the spawned entities' instances whose tags named a renderable type.
    void on_spawn_complete(const Entity *entities, u32 count) override;

    // Dead entities' instances go (render data, tags and blocks with them), then compaction, then a tag-list sweep.
    void update();
    // The {entity, id} pairs filed under tag whose entities are alive (appended to out; order not kept).
    void instances_with_tag(u32 tag, Array<EntityValuePair> &out) const;
    // Files the instance under more tags; an instance without render data gets it when one names a type.
    void add_instance_to_tags(u32 instance, const u32 *tags, u32 count);

    const void *block(u32 instance) const { return instance_in_use(instance) ? m_blocks[instance] : nullptr; }
    // The render data object's id, 0 for none.
    u32 render_data_id(u32 instance) const { return instance_in_use(instance) ? m_render_data[instance] : 0; }
    const KeyedEntityLists &tags() const { return m_tags; }
    u32 manager_id() const { return m_manager_id; }

protected:
    void on_create(u32 instance) override;
    void on_destroy(u32 instance) override;
    void on_move(u32, u32) override {}
    void move_instance_data(u32 to, u32 from) override;
    u32 instance_data_size() const override { return sizeof(void *) + 8; }
    void relocate_instance_data(void *area, u32 capacity, u32 count) override;

private:
    static void on_entity_destroyed(ComponentManager *manager, Entity entity);
    // The last of the tags that names a renderable type, 0 for none.
    u32 renderable_tag(const u32 *tags, u32 count) const;
    void make_renderable(u32 instance, u32 tag);
    void release_render_data(u32 instance);

    RenderWorldProxy *m_render_world;
    TransformComponent *m_transforms;
    u32 m_manager_id = 0;
    void **m_blocks = nullptr;
    u32 *m_render_data = nullptr;
    // The tag whose type the instance's render data is made of at the end of its spawn; 0 once made or for none.
    u32 *m_pending_tag = nullptr;
    KeyedEntityLists m_tags;
};

} // namespace ironfern
