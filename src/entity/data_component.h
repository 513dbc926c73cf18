// The "data" component: free-form designer data on entities. Each instance (several per entity, each with an id)
// holds a PropertyBlock of named values and is filed under any number of tags (IdString32s) so scripts can find
// "instances with tag X". One per application: every world registers it with its spawner, so the instances of all
// worlds live here. Blocks come from the component's locked "data" proxy; tag pages from the allocator given.
// Main thread only. Failure: a value too large for a block (64 KiB) is logged and dropped; spawn data that does
// not hold what it claims is logged and its remaining instances are not spawned.
#pragma once

#include "entity/keyed_entity_lists.h"
#include "entity/multi_instance_component_manager.h"

namespace ironfern {

class DataComponent : public MultiInstanceComponentManager {
public:
    static constexpr u32 TYPE = 0x8FD0D44Du; // IdString32("data")
    static constexpr u32 FIRST_BLOCK_SIZE = 128;

    // backing: under the component's "data" proxy; tag_allocator: the tag lists' arrays and pages.
    DataComponent(Allocator &backing, Allocator &tag_allocator);
    ~DataComponent() override;

    u32 component_type() const override { return TYPE; }
    // Type None deletes the key. The block grows by doubling up to 64 KiB.
    void set_property(u32 instance, u32 key, const PropertyValue &value) override;
    // Strings and arrays point into the instance's block, valid until its next set_property.
    PropertyValue get_property(u32 instance, u32 key, Allocator &data_allocator) override;
    // Per instance: u32 tag count k, k tags, then a whole PropertyBlock (its first u32 is its size).
    void spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *ids, const void *data,
               u32 data_size) override;

    // Instances of dead entities go (blocks and tags with them), then compaction, then a sweep of the tag lists.
    void update();
    // The {entity, id} pairs filed under tag whose entities are alive (out is cleared first; order not kept).
    void instances_with_tag(u32 tag, Array<EntityValuePair> &out) const;
    void add_instance_to_tags(u32 instance, const u32 *tags, u32 count);
    // The instance's block, null when it has none yet.
    const void *block(u32 instance) const { return instance_in_use(instance) ? m_blocks[instance] : nullptr; }
    const KeyedEntityLists &tags() const { return m_tags; }

protected:
    void on_create(u32 instance) override { m_blocks[instance] = nullptr; }
    void on_destroy(u32 instance) override;
    void on_move(u32, u32) override {}
    void move_instance_data(u32 to, u32 from) override;
    u32 instance_data_size() const override { return sizeof(void *); }
    void relocate_instance_data(void *area, u32 capacity, u32 count) override;

private:
    void release_instance_data(u32 instance);

    void **m_blocks = nullptr;
    KeyedEntityLists m_tags;
};

// The application's component, from and back to the given allocator; its proxy and tag lists sit over the
// default allocator.
DataComponent *create_data_component(Allocator &allocator);
void destroy_data_component(Allocator &allocator, DataComponent *component);

} // namespace ironfern
