/*
 * Gives each entity its own copy of a scene's node graph and keeps the world matrices current.
 * Spawning and the "scene" property both end in set_scene, which swaps graphs through
 * replace_graph so that listeners let go before the old one is freed. A pose change marks its node
 * dirty and runs update_instance, which recomputes the graph and queues the instance index;
 * flush_render_transforms later writes the queued graphs to the renderer in one go.
 */
#include "entity/scene_graph_component.h"

#include "entity/property_key.h"
#include "entity/transform_component.h"
#include "foundation/log.h"
#include "render/render_world_proxy.h"
#include "render/scene_resource.h"
#include "render/state_reflection_stream.h"
#include "resource/resource_manager.h"
#include "scene/matrix_product.h"
#include "scene/scene_graph.h"

#include <cstring>

namespace ironfern {

namespace {
constexpr const char *SCENE_GRAPH_CATEGORY = "SceneGraphComponent";
} // namespace

SceneGraphComponent::SceneGraphComponent(RenderWorldProxy &render_world, ResourceManager *resource_manager,
                                         TransformComponent &transforms, Allocator &backing)
    : SingleInstanceComponentManager("scene_graph", backing), m_render_world(&render_world),
      m_resource_manager(resource_manager), m_transforms(&transforms), m_render_refresh(m_allocator),
      m_scene_key(property_key_from_path("scene"))
{
    set_capacity(INITIAL_CAPACITY);
}

SceneGraphComponent::~SceneGraphComponent()
{
    // Index 0 stands for no instance. Listeners are still told of each graph as it goes, before
    // the last notice.
    for (u32 i = 1; i < m_size; ++i)
        replace_graph(i, nullptr);
    // The last notice: listeners forget this component, which they could otherwise call after it is gone.
    for (const Listener &listener : m_listeners)
        if (listener.function)
            listener.function(listener.user, NO_ENTITY, nullptr);
    m_render_refresh.set_capacity(0);
}

void SceneGraphComponent::move_instance_data(u32 to, u32 from)
{
    if (to != from)
        m_graphs[to] = m_graphs[from];
    m_graphs[from] = nullptr;
}

void SceneGraphComponent::relocate_instance_data(void *area, u32, u32 count)
{
    auto *graphs = static_cast<SceneGraph **>(area);
    if (count)
        std::memcpy(graphs, m_graphs, u64(count) * sizeof(SceneGraph *));
    m_graphs = graphs;
}

void SceneGraphComponent::replace_graph(u32 i, SceneGraph *replacement)
{
    SceneGraph *graph = m_graphs[i];
    m_graphs[i] = replacement;
    if (!graph)
        return;
    // Meshes and animation keep node pointers into the graph; they move to the replacement, already in place, or
    // let go, before the old graph is freed.
    for (const Listener &listener : m_listeners)
        if (listener.function)
            listener.function(listener.user, m_entity[i], graph);
    m_render_world->destroy_object(graph->render_handle);
    m_allocator.make_delete(graph);
}

bool SceneGraphComponent::add_release_listener(SceneGraphReleased listener, void *user)
{
    for (Listener &slot : m_listeners) {
        if (!slot.function) {
            slot = {listener, user};
            return true;
        }
    }
    return false;
}

void SceneGraphComponent::remove_release_listener(SceneGraphReleased listener, void *user)
{
    // Slots are emptied in place, not shifted, so a listener that removes itself during a notice
    // leaves the loop's remaining entries where they were. A pair added twice held two slots and
    // loses both.
    for (Listener &slot : m_listeners)
        if (slot.function == listener && slot.user == user)
            slot = {};
}

const SceneGraph *SceneGraphComponent::scene_description(u64 name) const
{
    // A scene that failed to load, or was never asked for, is null here.
    const auto *scene = m_resource_manager ? static_cast<const SceneResource *>(
                                                 m_resource_manager->get(SceneResource::RESOURCE_TYPE, name))
                                           : nullptr;
    const SceneGraph *graph = SceneResource::scene_graph(scene);
    if (!graph)
        log_warning(SCENE_GRAPH_CATEGORY, format_message("Scene `%016llx` is not loaded: the instance has no scene graph",
                                             static_cast<unsigned long long>(name)));
    return graph;
}

void SceneGraphComponent::set_scene(u32 i, const SceneGraph *description)
{
    if (!instance_in_use(i))
        return;
    if (!description) {
        replace_graph(i, nullptr);
        return;
    }
    // Copied before the old graph is freed, so description may even be the instance's present
    // graph.
    SceneGraph *graph = m_allocator.make_new<SceneGraph>(*description);
    replace_graph(i, graph);
    update_instance(i);
    m_render_world->create_scene_graph(*graph);
}

void SceneGraphComponent::set_property(u32 i, u32 key, const PropertyValue &value)
{
    if (!instance_in_use(i) || key != m_scene_key || value.type != PropertyType::String || !value.text)
        return;
    // A wrong key or type leaves the graph alone, but a scene that is not loaded gives null here
    // and removes the present graph.
    const IdString64 name(value.text);
    set_scene(i, scene_description(name.id));
}

void SceneGraphComponent::spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *,
                                const void *data, u32 data_size)
{
    // Multiplied in 64 bits: 0x20000000 records would wrap to 0 bytes in 32 bits and pass. Unlike
    // a scene that is not loaded, short data creates no instance at all.
    if (u64(count) * 8 > data_size) {
        log_error(SCENE_GRAPH_CATEGORY, format_message("Spawn data of %u bytes is too short for %u records", data_size, count));
        return;
    }
    for (u32 k = 0; k < count; ++k) {
        u64 name;
        std::memcpy(&name, static_cast<const char *>(data) + u64(k) * 8, 8);
        const SceneGraph *description = scene_description(name);
        const u32 i = create(entities[entity_indices[k]], 0);
        set_scene(i, description);
    }
}

u32 SceneGraphComponent::update_instance(u32 i)
{
    if (!instance_in_use(i))
        return i;
    const u32 t = m_transforms->lookup(m_entity[i], 0);
    // Without a transform the roots stay where their local poses put them.
    update_graph(i, t ? m_transforms->world(t) : Matrix4x4::identity());
    // Entities linked to nodes take their place from the matrices just computed, so they follow
    // the graph.
    if (t)
        m_transforms->update_node_linked_children(t);
    return i;
}

void SceneGraphComponent::set_local_pose(u32 i, u32 node, const LocalTransform &pose)
{
    SceneGraph *graph = instance_in_use(i) ? m_graphs[i] : nullptr;
    if (!graph || node >= graph->node_count)
        return;
    graph->local[node] = pose;
    graph->mark_dirty(node);
    update_instance(i);
}

void SceneGraphComponent::set_node_world_pose_of_entity(Entity entity, u32 node, const Quaternion &rotation,
                                                        const Vector3 &position)
{
    const u32 i = lookup(entity, 0);
    SceneGraph *graph = i ? m_graphs[i] : nullptr;
    if (!graph || node >= graph->node_count)
        return;
    Matrix4x4 parent = Matrix4x4::identity();
    // Link kind 1 hangs the node under another node; for the other kinds the entity's transform is
    // the parent, or identity without one.
    if (graph->link_kind_of(node) == 1) {
        parent = graph->world[graph->parent_of(node)];
    } else if (const u32 t = m_transforms->lookup(entity, 0)) {
        parent = m_transforms->world(t);
    }
    Matrix4x4 target = Matrix4x4::identity();
    const Matrix3x3 r = Matrix3x3::from_quaternion(rotation);
    // The rotation fills the upper left 3x3 part, so r.m[5] lands in target.m[6]; the position
    // goes into the fourth row.
    for (int row = 0; row < 3; ++row)
        for (int c = 0; c < 3; ++c)
            target.m[4 * row + c] = r.m[3 * row + c];
    target.m[12] = position.x, target.m[13] = position.y, target.m[14] = position.z;
    const Vector3 scale = graph->local[node].scale;
    // World is local times parent, so local is target times the inverse of parent: under an
    // unrotated, unscaled parent at x = 10, a target at x = 12 gives a local x of 2.
    LocalTransform local = LocalTransform::from_matrix(matrix_product(target, Matrix4x4::inverse(parent)));
    // The target has no scale, so under a parent scaled by 2 the matrix would yield 0.5; the node
    // keeps the scale it had.
    local.scale = scale;
    graph->local[node] = local;
    graph->mark_dirty(node);
    update_instance(i);
}

const Matrix4x4 *SceneGraphComponent::find_entity_slot(Entity entity, u32 node) const
{
    const SceneGraph *graph = scene_graph(lookup(entity, 0));
    if (!graph || node >= graph->node_count)
        return nullptr;
    return &graph->world[node];
}

u32 SceneGraphComponent::find_node(u32 i, IdString32 name) const
{
    const SceneGraph *graph = instance_in_use(i) ? m_graphs[i] : nullptr;
    if (!graph || graph->node_count == 0)
        return NO_NODE;
    const i32 node = graph->node_index(name);
    // NO_NODE is the largest u32, so the methods here that take a node index reject it as past the
    // end.
    return node < 0 ? NO_NODE : u32(node);
}

void SceneGraphComponent::flush_render_transforms()
{
    MessageList *list = m_render_refresh.size() ? m_render_world->reserve_update_lists(1) : nullptr;
    if (list) {
        for (u32 k = 0; k < m_render_refresh.size(); ++k) {
            const u32 i = m_render_refresh[k];
            // The instance may have lost its graph since it was queued. A repeated index writes
            // the same current matrices again.
            if (const SceneGraph *graph = i < m_size ? m_graphs[i] : nullptr)
                StateReflectionStream::write_world_transforms(*list, *graph);
        }
    }
    m_render_refresh.resize(0);
}

void SceneGraphComponent::update()
{
    // The queue holds instance indices, and the clean-up below may move instances, so it has to be
    // written out first.
    flush_render_transforms();
    collect_dead_instances();
    gc_step();
}

} // namespace ironfern
