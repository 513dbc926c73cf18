// The interface of every component manager: the one object that holds all instances of one kind of component
// (transform, mesh, data, debug_name, ...), keyed by entity. The spawner, the component registry, the script and
// flow bindings and plug-ins see managers only through it; plug-ins may implement it without either storage base.
// Instances are numbered from 1 (0 is "no instance") and a number is valid only until the manager's next
// compaction step. Main thread only. Nothing is reported: a query that finds nothing answers 0, an absent property
// has type None, and an instance that is not in use is ignored.
#pragma once

#include "entity/entity.h"
#include "scene/property_value.h"

namespace ironfern {

class Allocator;

// The entity of an instance and its id within the entity (single-instance managers give the instance number).
struct InstanceOwner {
    Entity entity = NO_ENTITY;
    u32 id = 0;
};

// The script layer's tag for a component manager handed to scripts.
inline constexpr u32 COMPONENT_SCRIPT_TAG = 0x21A4CB82u;

// Counts, over every manager and registry of the process, each change that may alter what a storage-based
// manager's lookup answers (an instance made, destroyed or moved by compaction), what a component registry finds
// (an entry added, dropped or renamed, a registry made) or which entity a handle names (a handle released, an
// entity manager made): an answer kept elsewhere holds while the count is the same. Main thread.
namespace component_layout_detail {
extern u32 g_changes;
}
inline u32 component_layout_changes() { return component_layout_detail::g_changes; }
// Counts a change and answers the new count.
inline u32 note_component_layout_change() { return ++component_layout_detail::g_changes; }

class ComponentManager {
public:
    virtual ~ComponentManager() = default;

    // True when every change to what lookup answers is counted by component_layout_changes (the storage bases do);
    // a caller keeping a looked-up instance of any other manager asks again each time.
    virtual bool counts_layout_changes() const { return false; }

    // The IdString32 of the component's name ("data" gives 0x8FD0D44D).
    virtual u32 component_type() const = 0;
    // The instance of (entity, id), made when there is none.
    virtual u32 create(Entity entity, u32 id) = 0;
    virtual void destroy_all(Entity entity) = 0;
    virtual void destroy(u32 instance) = 0;
    virtual void set_property(u32 instance, u32 key, const PropertyValue &value) = 0;
    // data_allocator receives what the value points to when the instance cannot lend it (callers pass a
    // TempAllocator).
    virtual PropertyValue get_property(u32 instance, u32 key, Allocator &data_allocator) = 0;
    virtual InstanceOwner instance_owner(u32 instance) const = 0;
    virtual u32 lookup(Entity entity, u32 id) const = 0;
    // The entity's newest instance, then each next older one; 0 ends.
    virtual u32 first_instance(Entity entity) const = 0;
    virtual u32 next_instance(u32 instance) const = 0;
    // One instance per entry: instance i belongs to entities[entity_indices[i]] with id ids[i]; data holds the
    // component's spawn records (data_size bytes, from a resource: each component bounds its reads by it). The
    // caller has checked every entity index against its entity array.
    virtual void spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *ids, const void *data,
                       u32 data_size) = 0;
    // After every component of a spawn has its instances; parents[i] is entity i's parent index or 0xFFFFFFFF.
    virtual void on_entities_spawned(const Entity *entities, u32 count, const u32 *parents) = 0;
    virtual void on_spawn_complete(const Entity *entities, u32 count) = 0;
};

} // namespace ironfern
