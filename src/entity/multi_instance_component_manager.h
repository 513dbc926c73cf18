// Storage base of the components that give an entity several instances, each tagged with a u32 id (data, mesh,
// actor, render_data, flow, script). The instance block holds the entity, id and next arrays (next links an
// instance to the next older instance of the same entity, 0 ends), then the derived component's arrays. The map
// holds each entity's newest instance, the head of its chain.
// Main thread only. An instance that is not in use (0, free, past the end) is ignored by destroy and answers
// {0, 0} from instance_owner and 0 from next_instance; derived get/set_property check it with instance_in_use.
//
// A derived constructor finishes with set_capacity(INITIAL_CAPACITY); its destructor releases its own per-instance
// resources, and this base frees the block.
#pragma once

#include "entity/component_manager_base.h"

namespace ironfern {

class MultiInstanceComponentManager : public ComponentManagerBase {
public:
    u32 create(Entity entity, u32 id) override;
    void destroy_all(Entity entity) override;
    void destroy(u32 instance) override;
    InstanceOwner instance_owner(u32 instance) const override;
    // Final: the base counts every change to what it answers (counts_layout_changes), which an override could not
    // keep.
    u32 lookup(Entity entity, u32 id) const final;
    u32 next_instance(u32 instance) const override;
    void gc_step() override;

    // Grows the block to n instances (n above the capacity), keeping every instance number.
    void set_capacity(u32 n);

protected:
    MultiInstanceComponentManager(const char *name, Allocator &backing);

    virtual void on_create(u32 instance) = 0;
    virtual void on_destroy(u32 instance) = 0;
    // Announced before the base moves instance from to to (from may be free, or equal to to).
    virtual void on_move(u32 to, u32 from) = 0;
    // After the base arrays moved: the derived data of from goes to to.
    virtual void move_instance_data(u32 to, u32 from) = 0;
    virtual u32 instance_data_size() const = 0;
    // The derived arrays move to area (room for capacity instances), copying count entries.
    virtual void relocate_instance_data(void *area, u32 capacity, u32 count) = 0;

    // The instance whose next link is instance, or 0 when instance heads its entity's chain.
    u32 find_previous_instance(u32 instance) const;

    u32 *m_id = nullptr;
    u32 *m_next = nullptr;
};

} // namespace ironfern
