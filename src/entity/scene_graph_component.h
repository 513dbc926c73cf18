// The "scene_graph" component: one node hierarchy (SceneGraph) per entity, built from a scene description, whose
// root nodes hang under the entity's transform. The world owns one, made right after the transform component; the
// component owns each graph and its render-side registration, and tells the listeners that keep pointers into a
// graph (mesh, animation) when it replaces or destroys one. Main thread only. A "scene" that is not loaded is a
// warning ("SceneGraphComponent") and leaves the instance without a graph; a node index past the graph is ignored.
#pragma once

#include "entity/single_instance_component_manager.h"
#include "foundation/array.h"
#include "foundation/id_string.h"
#include "physics/entity_poses.h"
#include "scene/local_transform.h"
#include "scene/scene_graph.h"

namespace ironfern {

class RenderWorldProxy;
class ResourceManager;
class SceneGraph;
class TransformComponent;

// A graph is about to be freed; the listener drops what it keeps of it. The entity's instance already holds the
// replacement (scene_graph of its instance), or none. A last call with NO_ENTITY and a null graph tells that the
// component itself is going.
using SceneGraphReleased = void (*)(void *user, Entity entity, SceneGraph *graph);

class SceneGraphComponent : public SingleInstanceComponentManager, public EntityPoses {
public:
    static constexpr u32 TYPE = 0x4554857au;
    static constexpr u32 NO_NODE = 0xffffffffu;
    static constexpr u32 MAX_LISTENERS = 8;

    SceneGraphComponent(RenderWorldProxy &render_world, ResourceManager *resource_manager,
                        TransformComponent &transforms, Allocator &backing);
    ~SceneGraphComponent() override;

    u32 component_type() const override { return TYPE; }
    // "scene" (a string): the graph of that scene resource replaces the instance's graph.
    void set_property(u32 instance, u32 key, const PropertyValue &value) override;
    PropertyValue get_property(u32, u32, Allocator &) override { return PropertyValue::none(); }
    // data: one u64 scene resource name per record.
    void spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *ids, const void *data,
               u32 data_size) override;

    // A copy of description (a graph template; null: no graph) replaces the instance's graph.
    void set_scene(u32 instance, const SceneGraph *description);
    // Recomputes the graph under the entity's transform, moves the entities hanging under its nodes, queues it.
    u32 update_instance(u32 instance);
    // update_instance without the node-linked children: the transform component's breadth-first pass reaches them.
    // Inline: the transform component's pass calls it once per entity.
    void update_graph(u32 instance, const Matrix4x4 &parent)
    {
        if (SceneGraph *graph = m_graphs[instance])
            update_graph(instance, *graph, load_rows(parent));
    }
    void update_graph(u32 instance, SceneGraph &graph, const MatrixRows &parent)
    {
        graph.update_from_root(parent);
        m_render_refresh.push_back(instance);
    }
    void set_local_pose(u32 instance, u32 node, const LocalTransform &pose);
    void set_node_world_pose_of_entity(Entity entity, u32 node, const Quaternion &rotation, const Vector3 &position);
    const Matrix4x4 *find_entity_slot(Entity entity, u32 node) const;
    const Matrix4x4 *entity_world(u32 entity, u32 node) const override { return find_entity_slot(entity, node); }
    void set_entity_world_pose(u32 entity, u32 node, const Quaternion &rotation, const Vector3 &position) override
    {
        set_node_world_pose_of_entity(entity, node, rotation, position);
    }
    SceneGraph *scene_graph(u32 instance) const { return instance < m_size ? m_graphs[instance] : nullptr; }
    u32 find_node(u32 instance, IdString32 name) const;

    void flush_render_transforms();
    u32 render_refresh_count() const { return m_render_refresh.size(); }
    // Instances queued since the last flush, in order, repeats included.
    u32 render_refresh(u32 i) const { return m_render_refresh[i]; }
    // flush_render_transforms, then the base's two clean-up steps.
    void update();

    // False when all MAX_LISTENERS slots are taken.
    bool add_release_listener(SceneGraphReleased listener, void *user);
    void remove_release_listener(SceneGraphReleased listener, void *user);

protected:
    void on_create(u32) override {}
    void on_destroy(u32 instance) override { replace_graph(instance, nullptr); }
    void on_move(u32, u32) override {}
    void move_instance_data(u32 to, u32 from) override;
    u32 instance_data_size() const override { return 8; }
    void relocate_instance_data(void *area, u32 capacity, u32 count) override;

private:
    void replace_graph(u32 instance, SceneGraph *replacement);
    const SceneGraph *scene_description(u64 name) const;

    struct Listener {
        SceneGraphReleased function;
        void *user;
    };

    RenderWorldProxy *m_render_world;
    ResourceManager *m_resource_manager;
    TransformComponent *m_transforms;
    SceneGraph **m_graphs = nullptr;
    Array<u32> m_render_refresh;
    Listener m_listeners[MAX_LISTENERS] = {};
    u32 m_scene_key;
};

} // namespace ironfern
