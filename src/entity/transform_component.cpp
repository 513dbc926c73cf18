/*
 * Keeps a local pose and a world matrix per entity, linked into trees through first-child and
 * next-sibling instance numbers. A child hangs under its parent's matrix or under one node of the
 * parent's scene graph. Changes to a pose or a link end in update_world_transforms, which
 * recomputes the whole subtree, tells the followers and scene graphs, and queues instances that
 * own a render graph. Those graphs are written out once per update, before dead instances are
 * collected and slots compacted, because the queue holds instance numbers.
 */
#include "entity/transform_component.h"

#include "entity/property_key.h"
#include "entity/scene_graph_component.h"
#include "entity/transform_follower_component.h"
#include "foundation/log.h"
#include "render/render_world_proxy.h"
#include "render/state_reflection_stream.h"
#include "scene/matrix_product.h"
#include "scene/pose_placement.h"
#include "scene/scaled_pose.h"
#include "scene/scene_graph.h"

#include <cmath>
#include <cstring>

namespace ironfern {

namespace {
constexpr f32 RADIANS_TO_DEGREES = 57.295776f;
constexpr const char *TRANSFORM_CATEGORY = "TransformComponent";

// Length of one axis of the upper 3x3, which is the scale along that axis. The fourth element of
// the row is left out.
f32 row_length(const Matrix4x4 &m, int r)
{
    const f32 *row = m.m + 4 * r;
    return std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
}

// Determinant of the matrix with rows a, b and c. Only its sign matters to the callers here: a
// negative one means the axes are mirrored.
f32 determinant3(const f32 *a, const f32 *b, const f32 *c)
{
    return a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
           a[2] * (b[0] * c[1] - b[1] * c[0]);
}
} // namespace

Vector3 euler_degrees_of(const Matrix3x3 &rotation)
{
    const Quaternion q = Matrix3x3::to_quaternion(rotation);
    const f32 x = q.x, y = q.y, z = q.z, w = q.w;
    // Rounding can push the sine a little past 1 at +-90 degrees of pitch, where asin would give NaN.
    f32 s = 2.0f * (x * z + w * y);
    s = s > 1.0f ? 1.0f : (s < -1.0f ? -1.0f : s);
    // The middle angle comes from asin and stays within -90 to 90 degrees, while the outer two
    // come from atan2 and cover the full circle.
    return {std::atan2(-2.0f * (y * z - w * x), w * w - x * x - y * y + z * z) * RADIANS_TO_DEGREES,
            std::asin(s) * RADIANS_TO_DEGREES,
            std::atan2(-2.0f * (x * y - w * z), w * w + x * x - y * y - z * z) * RADIANS_TO_DEGREES};
}

TransformComponent::TransformComponent(RenderWorldProxy &render_world, Allocator &backing)
    : SingleInstanceComponentManager("transform", backing), m_render_world(&render_world),
      m_render_refresh(m_allocator), m_queue(m_allocator), m_position_key(property_key_from_path("position")),
      m_rotation_key(property_key_from_path("rotation")), m_scale_key(property_key_from_path("scale")),
      m_parent_node_key(property_key_from_path("parent_node"))
{
    // Growing calls virtual hooks of this class, which the base constructor could not reach yet.
    set_capacity(INITIAL_CAPACITY);
}

TransformComponent::~TransformComponent()
{
    // Starts at 1 because on_create never fills slot 0. Slots already destroyed have no children,
    // parent or render graph left, so going over them again does nothing.
    for (u32 i = 1; i < m_size; ++i)
        on_destroy(i);
    m_render_refresh.set_capacity(0);
    m_queue.set_capacity(0);
}

// --- Instance storage -----------------------------------------------------------------------------------------------

void TransformComponent::on_create(u32 i)
{
    // A new instance is a root at the origin. Each field is written, because the links and the
    // graph pointer of a fresh slot are followed without further checks.
    m_local[i] = LocalTransform::identity();
    m_world[i] = Matrix4x4::identity();
    m_parent[i] = 0;
    m_parent_node[i] = NO_NODE;
    m_first_child[i] = 0;
    m_next_sibling[i] = 0;
    m_render_graph[i] = nullptr;
    m_graph_hint[i] = 0;
}

void TransformComponent::on_destroy(u32 i)
{
    // The children become roots and stay where they are in the world. With the parent at x = 3 and
    // a child at local x = 2, the child's local x becomes 5. The next sibling is read first, since
    // the loop clears that link.
    for (u32 c = m_first_child[i]; c != 0;) {
        const u32 next = m_next_sibling[c];
        m_local[c] = LocalTransform::from_matrix(m_world[c]);
        m_parent[c] = 0;
        m_parent_node[c] = NO_NODE;
        m_next_sibling[c] = 0;
        c = next;
    }
    m_first_child[i] = 0;
    detach(i);
    // The slot is cleared before the listener runs, but the graph itself is still alive during the
    // call. The render object goes next, as its handle is read from the graph, and the graph is
    // deleted last.
    if (SceneGraph *graph = m_render_graph[i]) {
        m_render_graph[i] = nullptr;
        if (m_render_graph_listener)
            m_render_graph_listener(m_render_graph_listener_user, m_entity[i], graph);
        m_render_world->destroy_object(graph->render_handle);
        m_allocator.make_delete(graph);
    }
}

void TransformComponent::on_move(u32 to, u32 from)
{
    if (to == from)
        return;
    // Other instances refer to this one by number, so the parent's list and the children's parent
    // fields are redirected to the new number. The instance's own fields follow in
    // move_instance_data. A free slot has no links and passes through untouched.
    if (const u32 p = m_parent[from]) {
        if (m_first_child[p] == from) {
            m_first_child[p] = to;
        } else {
            u32 c = m_first_child[p];
            // Has no end test: an instance with a parent must be in that parent's child list,
            // which attach and detach keep true.
            while (m_next_sibling[c] != from)
                c = m_next_sibling[c];
            m_next_sibling[c] = to;
        }
    }
    for (u32 c = m_first_child[from]; c != 0; c = m_next_sibling[c])
        m_parent[c] = to;
}

void TransformComponent::move_instance_data(u32 to, u32 from)
{
    if (to != from) {
        m_local[to] = m_local[from];
        m_world[to] = m_world[from];
        m_parent[to] = m_parent[from];
        m_parent_node[to] = m_parent_node[from];
        m_first_child[to] = m_first_child[from];
        m_next_sibling[to] = m_next_sibling[from];
        m_render_graph[to] = m_render_graph[from];
        m_graph_hint[to] = m_graph_hint[from];
    }
    // The vacated slot gives up its graph pointer, so a render graph has one owner. When to equals
    // from, this reset is all that happens.
    m_local[from] = LocalTransform::identity();
    m_world[from] = Matrix4x4::identity();
    m_parent[from] = m_parent_node[from] = m_first_child[from] = m_next_sibling[from] = 0;
    m_render_graph[from] = nullptr;
    m_graph_hint[from] = 0;
}

void TransformComponent::relocate_instance_data(void *area, u32 capacity, u32 count)
{
    char *p = static_cast<char *>(area);
    auto *local = reinterpret_cast<LocalTransform *>(p);
    // Offsets are bytes per instance times capacity, 156 in all, which instance_data_size has to
    // cover. For a capacity of 100 the world matrices start at 6400, the four link arrays at
    // 12800, the graph pointers at 14400 and the hints at 15200.
    auto *world = reinterpret_cast<Matrix4x4 *>(p + u64(capacity) * 64);
    auto *links = reinterpret_cast<u32 *>(p + u64(capacity) * 128);
    auto *graphs = reinterpret_cast<SceneGraph **>(p + u64(capacity) * 144);
    auto *hints = reinterpret_cast<u32 *>(p + u64(capacity) * 152);
    if (count) {
        std::memcpy(local, m_local, u64(count) * sizeof(LocalTransform));
        std::memcpy(world, m_world, u64(count) * sizeof(Matrix4x4));
        std::memcpy(links, m_parent, u64(count) * 4);
        std::memcpy(links + capacity, m_parent_node, u64(count) * 4);
        std::memcpy(links + 2 * u64(capacity), m_first_child, u64(count) * 4);
        std::memcpy(links + 3 * u64(capacity), m_next_sibling, u64(count) * 4);
        std::memcpy(graphs, m_render_graph, u64(count) * sizeof(SceneGraph *));
        std::memcpy(hints, m_graph_hint, u64(count) * 4);
    }
    // The members are re-seated only after the copies, which still read the old arrays through
    // them. With a count of 0 the old pointers are not touched.
    m_local = local;
    m_world = world;
    m_parent = links;
    m_parent_node = links + capacity;
    m_first_child = links + 2 * u64(capacity);
    m_next_sibling = links + 3 * u64(capacity);
    m_render_graph = graphs;
    m_graph_hint = hints;
}

// --- Links ----------------------------------------------------------------------------------------------------------

void TransformComponent::attach(u32 i, u32 parent, u32 node)
{
    // Under the same parent only the node changes and the sibling order stays. A new child goes to
    // the front: attaching 5 and then 7 under 2 gives the order 7, 5. The caller makes sure that
    // parent is in use and not a descendant of i.
    if (parent != m_parent[i]) {
        detach(i);
        m_next_sibling[i] = m_first_child[parent];
        m_first_child[parent] = i;
        m_parent[i] = parent;
    }
    m_parent_node[i] = node;
}

void TransformComponent::detach(u32 i)
{
    const u32 p = m_parent[i];
    if (p == 0)
        return;
    // Siblings are linked one way only, so taking out any child but the first means walking the
    // list to the one before it. The poses are left alone: callers decide what the local pose
    // should become.
    if (m_first_child[p] == i) {
        m_first_child[p] = m_next_sibling[i];
    } else {
        u32 c = m_first_child[p];
        while (c != 0 && m_next_sibling[c] != i)
            c = m_next_sibling[c];
        if (c != 0)
            m_next_sibling[c] = m_next_sibling[i];
    }
    m_parent[i] = 0;
    m_parent_node[i] = NO_NODE;
    m_next_sibling[i] = 0;
}

const Matrix4x4 *TransformComponent::node_world(u32 parent, u32 node) const
{
    if (!m_scene_graphs || node == NO_NODE)
        return nullptr;
    // An entity without a graph, or a node past its end, gives null, and callers then fall back to
    // the parent's own matrix. The pointer leads into the graph's own array.
    const SceneGraph *graph = m_scene_graphs->scene_graph(m_scene_graphs->lookup(m_entity[parent], 0));
    if (!graph || node >= graph->node_count)
        return nullptr;
    return &graph->world[node];
}

u32 TransformComponent::resolve_node_name(u32 parent, u32 name) const
{
    if (!m_scene_graphs)
        return NO_NODE;
    return m_scene_graphs->find_node(m_scene_graphs->lookup(m_entity[parent], 0), IdString32::from_id(name));
}

bool TransformComponent::link_to_scene_graph(u32 i, u32 parent, u32 node, const LocalTransform &pose)
{
    if (!instance_in_use(i) || !instance_in_use(parent)) {
        log_error(TRANSFORM_CATEGORY, format_message("Cannot link instance %u under instance %u: not in use", i, parent));
        return false;
    }
    // A cycle would make every later update of the chain walk forever.
    for (u32 p = parent, steps = 0; p != 0 && steps < m_size; p = m_parent[p], ++steps) {
        // The walk begins at the parent itself, so linking an instance under itself is refused
        // too. With 7 under 5 under 2, linking 2 under 7 visits 7, 5 and 2 and stops there.
        if (p == i) {
            log_error(TRANSFORM_CATEGORY, format_message("Cannot link instance %u under instance %u: it is that instance or "
                                               "one of its descendants",
                                               i, parent));
            return false;
        }
    }
    // Node indices come from scripts, the C API and physics unchecked.
    if (node != NO_NODE && !node_world(parent, node))
        node = NO_NODE;
    if (parent != m_parent[i] || node != m_parent_node[i])
        attach(i, parent, node);
    // The pose is taken as relative to the new parent or node, so a caller that wants the instance
    // to stay in place must convert it first.
    m_local[i] = pose;
    update_world_transforms(i);
    return true;
}

void TransformComponent::unlink(u32 i)
{
    if (!instance_in_use(i))
        return;
    // The world matrix is kept and becomes the local pose, so nothing in the subtree moves and no
    // update is needed.
    detach(i);
    m_local[i] = LocalTransform::from_matrix(m_world[i]);
}

u32 TransformComponent::children(u32 i, u32 *out_entities, u32 maximum) const
{
    if (!instance_in_use(i))
        return 0;
    u32 n = 0;
    // Counts past maximum without writing: 5 children with a maximum of 3 fill three entries and
    // return 5, so a caller can tell that its buffer was too small.
    for (u32 c = m_first_child[i]; c != 0; c = m_next_sibling[c], ++n)
        if (n < maximum)
            out_entities[n] = m_entity[c];
    return n;
}

void TransformComponent::append_children(u32 i, Array<u32> &out_entities) const
{
    if (!instance_in_use(i))
        return;
    // Adds to what the array already holds, in list order, the most recently attached child first.
    for (u32 c = m_first_child[i]; c != 0; c = m_next_sibling[c])
        out_entities.push_back(m_entity[c]);
}

// --- World matrices -------------------------------------------------------------------------------------------------

Matrix4x4 TransformComponent::parent_world_matrix(u32 i) const
{
    const u32 p = m_parent[i];
    if (p == 0)
        return Matrix4x4::identity();
    const Matrix4x4 *node = node_world(p, m_parent_node[i]);
    return node ? *node : m_world[p];
}

void TransformComponent::update_world_transforms(u32 instance)
{
    if (!instance_in_use(instance))
        return;
    // Breadth first over the subtree. Each queued instance carries the matrix it hangs under, found while its
    // parent was placed: a parent is placed before its children are taken from the queue, and placing a sibling
    // changes neither the parent's matrix nor its graph, so the pointer stays good and no entity is looked up
    // twice. Nothing below calls back into this component, so the one queue serves every call.
    // Nothing below creates or destroys instances, so the arrays stay where they are for the whole sweep.
    const LocalTransform *locals = m_local;
    Matrix4x4 *worlds = m_world;
    const Entity *entities = m_entity;
    const u32 *parent_nodes = m_parent_node;
    const u32 *first_child = m_first_child;
    const u32 *next_sibling = m_next_sibling;
    SceneGraph *const *render_graphs = m_render_graph;
    // Slot 0 always counts towards the size, so a size of 1 means there are no instances and the
    // lookups can be skipped altogether.
    TransformFollowerComponent *units = m_units && m_units->size() > 1 ? m_units : nullptr;
    SceneGraphComponent *graphs = m_scene_graphs && m_scene_graphs->size() > 1 ? m_scene_graphs : nullptr;
    u32 *hints = m_graph_hint;
    const Entity *graph_entities = graphs ? graphs->instance_entities() : nullptr;
    const u32 graph_count = graphs ? graphs->size() : 0;
    // An entity's graph, its node data fetched ahead: a child's lookup and first loads then overlap its parent's
    // products instead of waiting at the head of its own turn.
    auto enqueue = [&](u32 i, const Matrix4x4 *parent) {
        u32 s = 0;
        SceneGraph *graph = nullptr;
        if (graphs) {
            // Two loads from arrays in instance order when the hint holds, instead of a hash probe.
            s = hints[i];
            // A hint goes stale when the graph component renumbers its instances. Comparing the
            // entity catches that, and the fresh number is stored for the next sweep.
            if (s >= graph_count || graph_entities[s] != entities[i])
                hints[i] = s = graphs->instance_of(entities[i]);
        }
        if (s != 0)
            if ((graph = graphs->scene_graph(s))) {
                // The node arrays share one block, links last: a small graph's whole block, a large one's start.
                const char *line = reinterpret_cast<const char *>(graph->local);
                const char *end = reinterpret_cast<const char *>(graph->links + graph->node_count);
                for (u32 k = 0; k < 8 && line < end; ++k, line += 64)
                    __builtin_prefetch(line);
                __builtin_prefetch(graph->dirty.words(), 1);
            }
        // Field by field into the slot: a whole entry built on the stack and copied in one wide load would wait
        // for its separate narrow stores to drain first.
        const u32 n = m_queue.size();
        m_queue.resize(n + 1);
        Queued &entry = m_queue[n];
        entry.instance = i;
        entry.graph_instance = s;
        entry.parent = parent;
        entry.graph = graph;
    };
    m_queue.resize(0);
    // Kept in a local for the whole sweep, because the first queue entry points at it.
    const Matrix4x4 first_parent = parent_world_matrix(instance);
    enqueue(instance, &first_parent);
    // The size is read anew each round as children are appended. If 2 has children 7 and 5, and 7
    // has child 9, the order is 2, 7, 5, 9.
    for (u32 read = 0; read < m_queue.size(); ++read) {
        // Field by field, as written: one wider load across two of the narrow stores could not take its value
        // from the store buffer.
        const u32 x = m_queue[read].instance;
        const u32 graph_instance = m_queue[read].graph_instance;
        const Matrix4x4 &parent = *m_queue[read].parent;
        SceneGraph *graph = m_queue[read].graph;
        Matrix4x4 &world = worlds[x];
        // The children are queued before this instance is placed: their entries hold only where their parent
        // matrices will be.
        for (u32 c = first_child[x]; c != 0; c = next_sibling[c]) {
            const u32 node = parent_nodes[c];
            // A node index can outlive the graph it was meant for, so it is checked again here. A
            // child whose node is gone follows the entity's matrix instead.
            const bool on_node = node != NO_NODE && graph && node < graph->node_count;
            enqueue(c, on_node ? &graph->world[node] : &world);
        }
        const MatrixRows rows = place_under(locals[x], load_rows(parent), world);
        if (units)
            if (const u32 u = units->instance_of(entities[x]))
                units->transform_changed(u, world);
        // Only the number is noted here; the graph is rebuilt in refresh_render_scene_graphs. An
        // instance moved twice before then is queued twice, which costs a second write of the same
        // pose.
        if (render_graphs[x])
            m_render_refresh.push_back(x);
        // Node-linked children are reached from this queue: recursing here would update them twice per level,
        // 2^d times for d nested node links.
        if (graph)
            graphs->update_graph(graph_instance, *graph, rows);
    }
}

void TransformComponent::update_node_linked_children(u32 instance)
{
    if (!instance_in_use(instance))
        return;
    // For node matrices that changed while the entity stayed put. Children linked to the entity
    // itself have not moved and are skipped.
    for (u32 c = m_first_child[instance]; c != 0; c = m_next_sibling[c])
        if (m_parent_node[c] != NO_NODE)
            update_world_transforms(c);
}

void TransformComponent::set_world_pose(u32 i, const Quaternion &q, const Vector3 &p)
{
    if (!instance_in_use(i))
        return;
    const Matrix4x4 &current = m_world[i];
    // Only rotation and position are given, so the scale is recovered from the current matrix. Row
    // lengths lose the sign: for a mirrored matrix with lengths 2, 2, 2 the scale becomes 2, 2,
    // -2.
    f32 scale[3] = {row_length(current, 0), row_length(current, 1), row_length(current, 2)};
    if (determinant3(current.m, current.m + 4, current.m + 8) < 0.0f)
        scale[2] = -scale[2];
    const Matrix3x3 r = Matrix3x3::from_quaternion(q);
    const f32 sign = determinant3(r.m, r.m + 3, r.m + 6) < 0.0f ? -1.0f : 1.0f;
    const Matrix4x4 w = scaled_pose(q, {scale[0], scale[1], scale[2]}, sign, p);
    m_world[i] = w;
    if (m_parent[i] != 0) {
        const Matrix4x4 parent = parent_world_matrix(i);
        const f32 d = Matrix4x4::determinant(parent);
        // A nearly flat parent has no usable inverse: a uniform scale of 0.02 gives a determinant
        // of 0.000008, inside the limit. The local pose then stays as it was, and the sweep
        // rebuilds the world matrix from it.
        if (d >= -1e-5f && d <= 1e-5f) {
            update_world_transforms(i);
            return;
        }
        // World is local times parent, so local is world times the parent's inverse. Under a
        // parent at x = 10 without rotation or scale, a world x of 12 gives a local x of 2.
        m_local[i] = LocalTransform::from_matrix(matrix_product(w, Matrix4x4::inverse(parent)));
    } else {
        m_local[i] = LocalTransform::from_matrix(w);
    }
    update_world_transforms(i);
}

void TransformComponent::set_world_pose_of_entity(Entity entity, const Quaternion &rotation, const Vector3 &position)
{
    // An entity without a transform is passed over silently.
    if (const u32 i = lookup(entity, 0))
        set_world_pose(i, rotation, position);
}

const Matrix4x4 *TransformComponent::find_entity_slot(Entity entity) const
{
    const u32 i = lookup(entity, 0);
    // Points into the instance array, so it is good only until the block grows or gc_step moves
    // the instance. Null when the entity has no transform.
    return i ? &m_world[i] : nullptr;
}

// --- Render scene graphs --------------------------------------------------------------------------------------------

SceneGraph *TransformComponent::render_scene_graph(u32 i)
{
    if (!instance_in_use(i))
        return nullptr;
    if (m_render_graph[i])
        return m_render_graph[i];
    // Made on first request and owned by this component until on_destroy. Its single node is its
    // own root, so that node's local pose can hold the entity's world pose directly.
    SceneGraph *graph = m_allocator.make_new<SceneGraph>(1u);
    graph->local[0] = LocalTransform::identity();
    graph->links[0] = 0;
    graph->names[0] = IdString32();
    graph->mark_dirty(0);
    graph->update();
    m_render_world->create_scene_graph(*graph);
    m_render_graph[i] = graph;
    // The graph starts at identity; queueing it brings in the real world pose at the next refresh.
    m_render_refresh.push_back(i);
    return graph;
}

void TransformComponent::refresh_render_scene_graphs()
{
    MessageList *list = m_render_refresh.size() ? m_render_world->reserve_update_lists(1) : nullptr;
    const u32 node = 0;
    for (u32 k = 0; k < m_render_refresh.size(); ++k) {
        const u32 i = m_render_refresh[k];
        // An instance may have been destroyed since it was queued, leaving a number past the end
        // or a slot without a graph. Both are skipped.
        SceneGraph *graph = i < m_size ? m_render_graph[i] : nullptr;
        if (!graph)
            continue;
        graph->local[0] = LocalTransform::from_matrix(m_world[i]);
        graph->mark_dirty(0);
        graph->update();
        if (list && graph->node_count)
            StateReflectionStream::write_world_transforms_of(*list, *graph, &node, 1);
    }
    m_render_refresh.resize(0);
}

void TransformComponent::update()
{
    // The refresh comes first because its queue holds instance numbers: collecting and compacting
    // could hand a queued number to another instance.
    refresh_render_scene_graphs();
    collect_dead_instances();
    gc_step();
}

// --- Properties and spawning ----------------------------------------------------------------------------------------

void TransformComponent::set_property(u32 i, u32 key, const PropertyValue &value)
{
    if (!instance_in_use(i))
        return;
    if (key == m_parent_node_key) {
        // A node means something only under a parent, so a root ignores this key. None or an empty
        // string hangs the instance on the parent itself, and so does a name that yields no valid
        // node, by way of the check in link_to_scene_graph.
        const u32 parent = m_parent[i];
        if (parent == 0)
            return;
        u32 node = NO_NODE;
        if (value.type == PropertyType::String) {
            if (value.text && value.text[0])
                node = resolve_node_name(parent, IdString32(value.text).id);
        } else if (value.type != PropertyType::None) {
            return;
        }
        link_to_scene_graph(i, parent, node, m_local[i]);
        return;
    }
    // Position, rotation and scale need at least three floats; further ones are ignored.
    if (value.type != PropertyType::FloatArray || value.count < 3 || !value.floats)
        return;
    const Vector3 v{value.floats[0], value.floats[1], value.floats[2]};
    if (key == m_position_key) {
        m_local[i].position = v;
    } else if (key == m_scale_key) {
        m_local[i].scale = v;
    } else if (key == m_rotation_key) {
        // The value comes in radians and is converted for from_euler_degrees: 1.5708 becomes about
        // 90.
        const Vector3 degrees{v.x * RADIANS_TO_DEGREES, v.y * RADIANS_TO_DEGREES, v.z * RADIANS_TO_DEGREES};
        m_local[i].rotation = Matrix3x3::from_quaternion(Quaternion::from_euler_degrees(degrees));
    } else {
        return;
    }
    update_world_transforms(i);
}

PropertyValue TransformComponent::get_property(u32 i, u32 key, Allocator &data_allocator)
{
    if (!instance_in_use(i))
        return PropertyValue::none();
    // Position and scale are answered as pointers into the instance array, without a copy, so they
    // must be read before the block grows or the instance moves.
    if (key == m_position_key)
        return PropertyValue::float_array(&m_local[i].position.x, 3);
    if (key == m_scale_key)
        return PropertyValue::float_array(&m_local[i].scale.x, 3);
    if (key == m_rotation_key) {
        // The angles are computed, not stored, so they need memory that outlives this call, taken
        // from the caller's allocator. They are answered in degrees.
        MemoryBlock block = data_allocator.allocate(sizeof(Vector3), 4);
        if (!block.pointer)
            return PropertyValue::none();
        const Vector3 degrees = euler_degrees_of(m_local[i].rotation);
        std::memcpy(block.pointer, &degrees, sizeof(degrees));
        return PropertyValue::float_array(static_cast<const f32 *>(block.pointer), 3);
    }
    return PropertyValue::none();
}

void TransformComponent::spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *,
                               const void *data, u32 data_size)
{
    // Checked for the whole batch before anything is created, so short data creates no instances.
    // The product is taken in 64 bits, so a large count cannot wrap to a small size.
    if (u64(count) * SPAWN_RECORD_SIZE > data_size) {
        log_error(TRANSFORM_CATEGORY, format_message("Spawn data of %u bytes is too short for %u records", data_size, count));
        return;
    }
    const char *records = static_cast<const char *>(data);
    for (u32 k = 0; k < count; ++k) {
        const u32 i = create(entities[entity_indices[k]], 0);
        // Copied bytewise, so a record needs no particular alignment. For an entity that already
        // has a transform, create returns the existing instance and its pose is overwritten.
        std::memcpy(&m_local[i], records + u64(k) * SPAWN_RECORD_SIZE, sizeof(LocalTransform));
        update_world_transforms(i);
        // The name stays unresolved until on_entities_spawned, when the parent's graph exists.
        std::memcpy(&m_parent_node[i], records + u64(k) * SPAWN_RECORD_SIZE + 64, 4);
    }
}

void TransformComponent::on_entities_spawned(const Entity *entities, u32 count, const u32 *parents)
{
    for (u32 k = 0; k < count; ++k) {
        const u32 pi = parents[k];
        if (pi == 0xffffffffu || pi >= count) {
            // A root keeps no unresolved node name: parent_node is -1 whenever there is no parent.
            const u32 i = lookup(entities[k], 0);
            if (i && m_parent[i] == 0)
                m_parent_node[i] = NO_NODE;
            continue;
        }
        // Both instances are created before anything is read from the arrays, as creating may move
        // the block. For parents 0xffffffff, 0, 1 the second entity goes under the first and the
        // third under the second.
        const u32 parent = create(entities[pi], 0);
        const u32 child = create(entities[k], 0);
        u32 node = m_parent_node[child];
        // Only a child without a parent still holds a name from spawn; one that is already linked
        // holds a node index, which must not be resolved again.
        if (m_parent[child] == 0 && node != NO_NODE)
            node = resolve_node_name(parent, node);
        // Links may be made in any order: when a parent is placed later, its sweep reaches the
        // children already under it. A refused link drops the node, so no raw name stays behind.
        if (!link_to_scene_graph(child, parent, node, m_local[child]))
            m_parent_node[child] = NO_NODE;
    }
}

} // namespace ironfern
