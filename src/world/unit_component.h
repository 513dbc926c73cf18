// The "unit" component: a whole unit attached to an entity, its root kept under the entity's world transform and
// the component's properties mapped onto paths in the unit's script data. The world owns one, made after the
// transform component; each instance owns its unit (destroyed through the world) and a copy of its spawn record.
// A dead entity's unit goes at once through a destroy callback, not only when the random sweep meets it.
// Main thread only. Spawn data that runs past its buffer ends the spawn with an error ("UnitComponent"); a property
// whose path leaves the unit's script data is skipped.
#pragma once

#include "entity/transform_follower_component.h"
#include "foundation/array.h"
#include "foundation/id_string.h"
#include "scene/unit_handle.h"

namespace ironfern {

class RenderWorldProxy;
class TransformComponent;
class Unit;
class World;

class UnitComponent final : public TransformFollowerComponent {
public:
    static constexpr u32 TYPE = 0xe0a48d0bu;
    // property_key_from_path("unit").
    static constexpr u32 UNIT_PROPERTY = 0x976bc404u;

    UnitComponent(World &world, RenderWorldProxy &render_world, TransformComponent *transforms, Allocator &backing);
    ~UnitComponent() override;

    u32 component_type() const override { return TYPE; }
    void set_property(u32 instance, u32 key, const PropertyValue &value) override;
    PropertyValue get_property(u32 instance, u32 key, Allocator &data_allocator) override;
    void spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *ids, const void *data,
               u32 data_size) override;

    // The instance's new unit of that resource (0: none), placed under the entity's transform; the old one goes.
    Unit *set_unit(u32 instance, IdString64 name, bool fire_spawned);
    void transform_changed(u32 instance, const Matrix4x4 &world) override;
    UnitHandle unit(u32 instance) const;
    Unit *unit_object(u32 instance) const { return instance < m_size ? m_units[instance] : nullptr; }
    u32 moved_count() const { return m_moved.size(); }
    void reflect_moved_units();
    // collect_dead_instances, then gc_step.
    void update();

protected:
    void on_create(u32 instance) override;
    void on_destroy(u32 instance) override;
    void on_move(u32, u32) override {}
    void move_instance_data(u32 to, u32 from) override;
    u32 instance_data_size() const override { return 16; }
    void relocate_instance_data(void *area, u32 capacity, u32 count) override;

private:
    struct Record;
    void release(u32 instance);
    void write_value(Unit &unit, const Record &record, u32 property, const PropertyValue &value);

    World *m_world;
    RenderWorldProxy *m_render_world;
    TransformComponent *m_transforms;
    Unit **m_units = nullptr;
    Record **m_records = nullptr;
    Array<u32> m_moved;
    u32 m_manager_id = 0;
};

} // namespace ironfern
