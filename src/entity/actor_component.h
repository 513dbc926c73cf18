// The "actor" component: physics actors on entities, several per entity told apart by id. Each instance owns at
// most one Actor of the world's physics world, placed at an offset from the entity's transform and bound to that
// transform or to a node of the entity's scene graph, so kinematic actors follow the entity and simulated ones move
// it (write_actor_poses). A world makes one only when it has a physics world. Main thread only. A physics world
// that makes no actor, a node name on an entity without a graph, and a shape whose physics mesh cannot be had or
// whose size or pose is not finite (left out) are warnings ("ActorComponent"); spawn data that does not hold what it
// claims is an error and the rest of the spawn is skipped.
#pragma once

#include "entity/multi_instance_component_manager.h"
#include "foundation/math_types.h"
#include "physics/shape_info.h"

namespace ironfern {

class PhysicsWorld;
class ResourceManager;
class SceneGraphComponent;
class TransformComponent;
struct Actor;
struct ActorDescription;

// The shape answers of one spawned actor: each kept shape's template name and flags word, copied at spawn so the
// entity resource may go while the actor lives. Made from the physics world's allocator; the actor owns it.
class SpawnShapeFlags final : public ShapeInfo {
public:
    SpawnShapeFlags(Allocator &allocator, u32 capacity);
    ~SpawnShapeFlags() override;
    SpawnShapeFlags(const SpawnShapeFlags &) = delete;
    SpawnShapeFlags &operator=(const SpawnShapeFlags &) = delete;

    // Past the capacity nothing is kept.
    void add(u32 template_name, u32 flags);
    u32 count() const { return m_count; }

    u32 template_name(u32 shape) const override { return shape < m_count ? m_shapes[shape].name : 0; }
    bool is_trigger(u32 shape) const override { return shape_flags_trigger(flags(shape)); }
    bool collides(u32 shape) const override { return shape_flags_collides(flags(shape)); }
    bool is_scene_query(u32 shape) const override { return shape_flags_scene_query(flags(shape)); }
    bool has_contact_response(u32 shape) const override { return shape_flags_contact_response(flags(shape)); }

private:
    struct Shape {
        u32 name;
        u32 flags;
    };
    u32 flags(u32 shape) const { return shape < m_count ? m_shapes[shape].flags : 0; }

    Allocator *m_allocator;
    Shape *m_shapes = nullptr;
    u32 m_count = 0;
    u32 m_capacity;
};

class ActorComponent : public MultiInstanceComponentManager {
public:
    static constexpr u32 TYPE = 0xac2b738au; // IdString32("actor")
    // Bytes of a spawn entry before its shapes, and of each shape; where the entry holds their count (a u32).
    static constexpr u32 SPAWN_ENTRY_SIZE = 84;
    static constexpr u32 SPAWN_SHAPE_SIZE = 96;
    static constexpr u32 SPAWN_SHAPE_COUNT_OFFSET = 80;

    // resource_manager and scene_graphs may be null (no mesh shapes; every actor bound to its transform).
    ActorComponent(ResourceManager *resource_manager, PhysicsWorld &physics_world, TransformComponent &transforms,
                   SceneGraphComponent *scene_graphs, Allocator &backing);
    ~ActorComponent() override;

    u32 component_type() const override { return TYPE; }
    void set_property(u32, u32, const PropertyValue &) override {}
    PropertyValue get_property(u32, u32, Allocator &) override { return PropertyValue::none(); }
    // Per instance: an 84-byte entry and its 96-byte shape entries (see fill_actor_description). The instances are
    // made here and their actors in on_spawn_complete, once the spawned entities hang where they belong, so the
    // spawn data must stay until then (the spawner's resource does).
    void spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *ids, const void *data,
               u32 data_size) override;
    void on_spawn_complete(const Entity *entities, u32 count) override;

    // The entity gets a transform if it has none; the actor starts at offset x the transform's world matrix and
    // replaces the instance's actor, which goes only once the new one exists. node_name 0 binds it to the
    // transform, another name to that node of the entity's graph (node 0 when the graph lacks it). shape_info
    // passes to the actor; with no actor made it is freed, and the instance keeps what it had.
    void create_actor(u32 instance, u32 node_name, const ActorDescription &description, const Matrix4x4 &offset,
                      ShapeInfo *shape_info);
    // create_actor with one flags word for every shape.
    void create_with_shape(u32 instance, u32 node_name, const ActorDescription &description, const Matrix4x4 &offset,
                           u32 shape_flags);
    void write_actor_poses();

    // entry: SPAWN_ENTRY_SIZE + SPAWN_SHAPE_SIZE x its shape count bytes, checked by the caller. Fills the actor
    // template (mass override included) and one shape per usable shape entry; each kept shape's template name and
    // flags go to shapes when given.
    void fill_actor_description(const u8 *entry, ActorDescription &description, SpawnShapeFlags *shapes) const;

    Actor *actor(u32 instance) const { return instance_in_use(instance) ? m_actors[instance] : nullptr; }
    u32 manager_id() const { return m_manager_id; }

protected:
    void on_create(u32 instance) override;
    void on_destroy(u32 instance) override;
    void on_move(u32, u32) override {}
    void move_instance_data(u32 to, u32 from) override;
    u32 instance_data_size() const override { return sizeof(Actor *) + sizeof(const u8 *); }
    void relocate_instance_data(void *area, u32 capacity, u32 count) override;

private:
    static void on_entity_destroyed(ComponentManager *manager, Entity entity);

    ResourceManager *m_resource_manager;
    PhysicsWorld *m_physics_world;
    TransformComponent *m_transforms;
    SceneGraphComponent *m_scene_graphs;
    u32 m_manager_id = 0;
    Actor **m_actors = nullptr;
    // The spawn entry whose actor waits for on_spawn_complete; null otherwise.
    const u8 **m_pending = nullptr;
};

// The pose of a spawn entry or shape entry starting at at: rotation rows at 12, position at 48, scale at 60.
Matrix4x4 actor_spawn_pose(const u8 *at);

} // namespace ironfern
