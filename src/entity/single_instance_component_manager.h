// Storage base of the components that give an entity at most one instance (transform, scene_graph, unit,
// debug_name, ...). The instance block holds the entity array, then the derived component's own arrays; the
// derived component says how many bytes it keeps per instance and re-seats its array pointers when the block
// moves. Ids are ignored: the instance number stands in for an instance's id.
// Main thread only. An instance that is not in use (0, free, past the end) is ignored by destroy and answers
// {0, 0} from instance_owner; derived get/set_property check it with instance_in_use.
//
// A derived constructor finishes with set_capacity(INITIAL_CAPACITY); its destructor releases its own per-instance
// resources, and this base frees the block.
#pragma once

#include "entity/component_manager_base.h"

namespace ironfern {

class SingleInstanceComponentManager : public ComponentManagerBase {
public:
    u32 create(Entity entity, u32 id) override;
    void destroy_all(Entity entity) override;
    void destroy(u32 instance) override;
    InstanceOwner instance_owner(u32 instance) const override;
    // Final: the base counts every change to what it answers (counts_layout_changes), which an override could not
    // keep.
    u32 lookup(Entity entity, u32 id) const final;
    u32 next_instance(u32) const override { return 0; }
    void gc_step() override;

    // Grows the block to n instances (n above the capacity), keeping every instance number.
    void set_capacity(u32 n);

protected:
    SingleInstanceComponentManager(const char *name, Allocator &backing);

    // Copies count entries of the entity array into the new block, then re-seats the derived data behind it.
    virtual void relocate_instances(void *block, u32 capacity, u32 count);
    virtual void on_create(u32 instance) = 0;
    virtual void on_destroy(u32 instance) = 0;
    // Announced before the base moves instance from to to (from may be free, or equal to to).
    virtual void on_move(u32 to, u32 from) = 0;
    // After the base arrays moved: the derived data of from goes to to.
    virtual void move_instance_data(u32 to, u32 from) = 0;
    virtual u32 instance_data_size() const = 0;
    // The derived arrays move to area (room for capacity instances), copying count entries.
    virtual void relocate_instance_data(void *area, u32 capacity, u32 count) = 0;
};

} // namespace ironfern
