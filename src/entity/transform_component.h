// The "transform" component: each entity's place in the world. An instance keeps a local pose, a world matrix and
// links into a forest of instances; a child hangs under its parent's transform or under one node of the parent
// entity's scene graph. The world owns one, made first, and hands it the scene-graph and unit components that
// follow its instances. Instances that a render object follows get a one-node render scene graph (owned here).
// Main thread only. Links that would close a cycle are refused with an error ("TransformComponent"); a node index
// the parent's graph does not have falls back to hanging under the parent's transform; wrong property values are
// ignored silently.
#pragma once

#include "entity/single_instance_component_manager.h"
#include "foundation/array.h"
#include "physics/entity_poses.h"
#include "scene/local_transform.h"

namespace ironfern {

class RenderWorldProxy;
class SceneGraph;
class SceneGraphComponent;
class TransformFollowerComponent;

class TransformComponent : public SingleInstanceComponentManager, public EntityPoses {
public:
    static constexpr u32 NO_NODE = 0xffffffffu;
    static constexpr u32 TYPE = 0x69e14b13u;
    // Bytes of one spawn record: a LocalTransform, then the parent node's name id (NO_NODE: under the transform).
    static constexpr u32 SPAWN_RECORD_SIZE = 68;

    TransformComponent(RenderWorldProxy &render_world, Allocator &backing);
    ~TransformComponent() override;

    void set_scene_graph_component(SceneGraphComponent *components) { m_scene_graphs = components; }
    void set_unit_component(TransformFollowerComponent *components) { m_units = components; }

    u32 component_type() const override { return TYPE; }
    void set_property(u32 instance, u32 key, const PropertyValue &value) override;
    PropertyValue get_property(u32 instance, u32 key, Allocator &data_allocator) override;
    void spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *ids, const void *data,
               u32 data_size) override;
    void on_entities_spawned(const Entity *entities, u32 count, const u32 *parents) override;

    // The per-instance arrays; the index must be below size().
    LocalTransform &local(u32 i) { return m_local[i]; }
    const Matrix4x4 &world(u32 i) const { return m_world[i]; }
    u32 parent(u32 i) const { return m_parent[i]; }
    u32 parent_node(u32 i) const { return m_parent_node[i]; }
    u32 first_child(u32 i) const { return m_first_child[i]; }
    u32 next_sibling(u32 i) const { return m_next_sibling[i]; }
    Entity parent_entity(u32 i) const { return m_parent[i] ? m_entity[m_parent[i]] : NO_ENTITY; }

    // False (error, nothing changed) when parent is the instance or below it, or either is not in use.
    bool link(u32 instance, u32 parent, const LocalTransform &pose)
    {
        return link_to_scene_graph(instance, parent, NO_NODE, pose);
    }
    bool link_to_scene_graph(u32 instance, u32 parent, u32 node, const LocalTransform &pose);
    // Detached where it is in the world.
    void unlink(u32 instance);
    // Writes at most maximum children's entities in list order; answers how many children there are.
    u32 children(u32 instance, u32 *out_entities, u32 maximum) const;
    void append_children(u32 instance, Array<u32> &out_entities) const;

    // The instance and everything below it, breadth first; scene graphs of the entities met follow.
    void update_world_transforms(u32 instance);
    // The children hanging under nodes of the instance's entity's scene graph.
    void update_node_linked_children(u32 instance);
    Matrix4x4 parent_world_matrix(u32 instance) const;
    // Keeps the current world scale.
    void set_world_pose(u32 instance, const Quaternion &rotation, const Vector3 &position);
    void set_world_pose_of_entity(Entity entity, const Quaternion &rotation, const Vector3 &position);
    // Null for an entity without an instance.
    const Matrix4x4 *find_entity_slot(Entity entity) const;
    const Matrix4x4 *entity_world(u32 entity, u32) const override { return find_entity_slot(entity); }
    void set_entity_world_pose(u32 entity, u32, const Quaternion &rotation, const Vector3 &position) override
    {
        set_world_pose_of_entity(entity, rotation, position);
    }

    SceneGraph *render_scene_graph(u32 instance);
    // Told (user, entity, graph) before an instance's render scene graph is freed: meshes hang on it. One listener;
    // null removes it.
    using RenderGraphReleased = void (*)(void *user, Entity entity, SceneGraph *graph);
    void set_render_graph_listener(RenderGraphReleased listener, void *user)
    {
        m_render_graph_listener = listener;
        m_render_graph_listener_user = user;
    }
    // Sends the world matrices of the listed render scene graphs to the render world; called once per frame.
    void refresh_render_scene_graphs();
    u32 render_refresh_count() const { return m_render_refresh.size(); }
    // refresh_render_scene_graphs, then the base's two clean-up steps.
    void update();

protected:
    void on_create(u32 instance) override;
    void on_destroy(u32 instance) override;
    void on_move(u32 to, u32 from) override;
    void move_instance_data(u32 to, u32 from) override;
    u32 instance_data_size() const override { return 156; }
    void relocate_instance_data(void *area, u32 capacity, u32 count) override;

private:
    void attach(u32 instance, u32 parent, u32 node);
    void detach(u32 instance);
    // The node's world matrix in the parent entity's graph; null when that graph has no such node.
    const Matrix4x4 *node_world(u32 parent, u32 node) const;
    u32 resolve_node_name(u32 parent, u32 name) const;

    RenderWorldProxy *m_render_world;
    SceneGraphComponent *m_scene_graphs = nullptr;
    TransformFollowerComponent *m_units = nullptr;
    LocalTransform *m_local = nullptr;
    Matrix4x4 *m_world = nullptr;
    u32 *m_parent = nullptr;
    u32 *m_parent_node = nullptr;
    u32 *m_first_child = nullptr;
    u32 *m_next_sibling = nullptr;
    SceneGraph **m_render_graph = nullptr;
    // Per instance, the scene-graph component's instance last found for its entity (0: none). Only a hint: the pass
    // trusts it when that instance still belongs to the entity, and looks the entity up otherwise, so the other
    // component need not report its changes.
    u32 *m_graph_hint = nullptr;
    RenderGraphReleased m_render_graph_listener = nullptr;
    void *m_render_graph_listener_user = nullptr;
    Array<u32> m_render_refresh;
    // The breadth-first queue of update_world_transforms, kept between calls so a frame's many small subtrees
    // allocate nothing. Each entry carries the matrix its instance hangs under and its entity's scene graph (and
    // that graph's instance in the scene-graph component), looked up while its parent was placed.
    struct Queued {
        u32 instance;
        u32 graph_instance;
        const Matrix4x4 *parent;
        SceneGraph *graph;
    };
    Array<Queued> m_queue;
    // Property keys of "position", "rotation", "scale" and "parent_node".
    u32 m_position_key, m_rotation_key, m_scale_key, m_parent_node_key;
};

// "rotation" as the property reads it: Euler angles in degrees (x, y, z) of a rotation block, each finite.
Vector3 euler_degrees_of(const Matrix3x3 &rotation);

} // namespace ironfern
