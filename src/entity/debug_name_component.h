// The "debug_name" component: at most one short name per entity, for diagnostics and tools (scripts print it with
// an entity, the spawner fills it from spawn data). Each instance holds one 32-byte slot: a NUL-terminated text of
// at most 31 bytes; a longer text is cut at 31 bytes on a UTF-8 character boundary. The name is also the string
// property "name" (key 0x31545B46).
// The application makes the one component of the process from its allocator, ticks update() once per frame and
// destroys it at shutdown, before the EntityManager. Main thread only. Nothing fails: name() of an entity without
// an instance is "", another property or a value that is not a string is ignored, and spawn data too short for its
// records is refused with an error naming the component.
#pragma once

#include "entity/single_instance_component_manager.h"

namespace ironfern {

class DebugNameComponent : public SingleInstanceComponentManager {
public:
    static constexpr u32 NAME_SLOT_SIZE = 32;
    // property_key_from_path("name").
    static constexpr u32 NAME_PROPERTY = 0x31545b46u;

    explicit DebugNameComponent(Allocator &backing);
    ~DebugNameComponent() override = default;

    u32 component_type() const override { return m_type; }
    void set_property(u32 instance, u32 key, const PropertyValue &value) override;
    // The name property lends the instance's slot, valid until the next update().
    PropertyValue get_property(u32 instance, u32 key, Allocator &data_allocator) override;
    // data: count records of NAME_SLOT_SIZE bytes, each a text up to its first NUL or the record's end.
    void spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *ids, const void *data,
               u32 data_size) override;

    // Removes a run of instances of dead entities, then compacts a run of free ones.
    void update();
    // Gives the entity an instance when it has none and stores the text (null stores "").
    void set_name(Entity entity, const char *text);
    // The entity's name, "" when it has none; valid until the next update() or set_name.
    const char *name(Entity entity) const;

protected:
    void on_create(u32 instance) override { m_names[instance][0] = '\0'; }
    void on_destroy(u32) override {}
    void on_move(u32, u32) override {}
    void move_instance_data(u32 to, u32 from) override;
    u32 instance_data_size() const override { return NAME_SLOT_SIZE; }
    void relocate_instance_data(void *area, u32 capacity, u32 count) override;

private:
    u32 m_type;
    char (*m_names)[NAME_SLOT_SIZE] = nullptr;
};

// The application's component, from and back to the given allocator; null when the allocator refuses.
DebugNameComponent *create_debug_name_component(Allocator &allocator);
void destroy_debug_name_component(Allocator &allocator, DebugNameComponent *component);

} // namespace ironfern
