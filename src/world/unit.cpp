// Building a unit from its resource, tearing it down, pooling, links and the unit's transforms and bounds. The
// construction and destruction orders are fixed because flow, plug-ins and the world's lists observe them: the
// spawned notice comes after the unit is complete, the unspawned notice first in destruction while all of it still
// exists.
#include "world/unit.h"

#include "animation/animation_blender.h"
#include "animation/simple_animation_player.h"
#include "world/flow_input_listeners.h"
#include "flow/flow_instance.h"
#include "foundation/log.h"
#include "physics/physics_world.h"
#include "render/actor_data.h"
#include "render/material_resource.h"
#include "render/mesh_object.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/resource_manager.h"
#include "scene/local_transform.h"
#include "scene/matrix_product.h"
#include "scene/unit_manager.h"
#include "script/script_data.h"
#include "terrain/terrain.h"
#include "world/units_callbacks.h"
#include "world/world.h"
#include "world/world_unit_lookup.h"
#include "world/unit_flow.h"
#include "flow/flow_resource.h"

#include <cmath>
#include <cstring>

namespace ironfern {
namespace unit_detail {

const char CATEGORY[] = "Unit";
u64 bones_type()
{
    static const u64 type = IdString64("bones").id;
    return type;
}
u64 state_machine_type()
{
    static const u64 type = IdString64("state_machine").id;
    return type;
}

constexpr f32 MIN_VEHICLE_SCALE = 1e-5f;
constexpr f32 F32_MAX = 3.4028235e38f;

bool scale_differs(f32 a, f32 b)
{
    const f32 largest = std::fabs(a) > std::fabs(b) ? std::fabs(a) : std::fabs(b);
    return !(std::fabs(a - b) <= 1e-5f * largest);
}

} // namespace unit_detail

namespace ud = unit_detail;

Unit::Unit(ResourceManager *resource_manager, const UnitResource &resource, const void *material_resource_in,
           const FlowCallbackContext &world_flow_context, World &world, const Matrix4x4 &pose, u32 override_count,
           const OrientationOverride *overrides, IdString64 unit_name, u8 *flow_storage)
    // 1 and 2. Identity, empty arrays and the world's flow context.
    : material_resource(static_cast<const MaterialResource *>(material_resource_in)), scene_graph(0u),
      meshes(world.unit_allocator()), lod_objects(world.unit_allocator()), cameras(world.unit_allocator()),
      lights(world.unit_allocator()), actors(world.unit_allocator()), joints(world.unit_allocator()),
      terrains(world.unit_allocator()), movers(world.unit_allocator()), cloths(world.unit_allocator()), name(unit_name),
      flow_context(world_flow_context),
      m_allocator(&world.unit_allocator()), m_world(&world), m_resource_manager(resource_manager),
      m_resource(&resource), m_script_data(world.unit_allocator())
{
    // 3. The state machine the resource names (the empty name hashes to 0).
    state_machine_id = IdString64(resource.state_machine.c_str());
    // 4. A spawn material that is a set binds the mesh slots by name.
    if (material_resource && material_resource->is_set())
        material_set = material_resource->set();
    // 5. The handle.
    if (UnitManager *manager = unit_manager())
        handle = manager->allocate_handle(this);
    // 6. The resource's default script data.
    m_script_data.assign(resource.script_data);
    // 7. The private copy of the flow data: the defaults, with the sub-flows' data behind them when the resource's
    // flow has any, bound to this unit.
    m_flow = unit_flow_resource(resource);
    const Array<u8> &flow_data = m_flow && m_flow->subflow_count() ? resource.flow_instance_data : resource.flow_data;
    if (flow_data.size() != 0) {
        m_flow_data = flow_storage;
        m_flow_data_size = flow_data.size();
        std::memcpy(m_flow_data, flow_data.data(), flow_data.size());
        if (m_flow) {
            clear_flow_data_header(m_flow_data);
            bind_unit_flow(resource, *m_flow, m_flow_data, &flow_context, this);
        }
        // Most flows listen to no input: their units file nothing and drop nothing.
        m_flow_listens = m_flow && resource.flow_listens;
        if (m_flow_listens)
            if (FlowInputListeners *listeners = world.flow_input_listeners())
                listeners->register_nodes(flow_instance());
    }
    // 8.
    create_resources(pose, override_count, overrides);
}

void Unit::create_resources(const Matrix4x4 &pose, u32 override_count, const OrientationOverride *overrides)
{
    // 1. The template graph.
    scene_graph.copy_from(m_resource->scene_graph);

    // 2. Orientation overrides; the world matrices follow once, and only when one applied.
    bool applied = false;
    for (u32 i = 0; overrides && i < override_count; ++i) {
        const OrientationOverride &o = overrides[i];
        const i32 node = scene_graph.node_index(IdString32::from_id(o.node));
        if (node < 0) {
            // The unit's id is not set yet and many units share a name; the resource's name finds the content.
            log_warning("Level", format_message("Could not apply orientation override for node `%s` in unit `%s`.",
                                                format_id32(IdString32::from_id(o.node)),
                                                format_id64(IdString64::from_id(m_resource->name))));
            continue;
        }
        LocalTransform &local = scene_graph.local[node];
        local.rotation = Matrix3x3::from_quaternion(o.rotation);
        local.position = o.position;
        local.scale = o.scale;
        local.pad = 0.0f;
        scene_graph.mark_dirty(u32(node));
        applied = true;
    }
    if (applied)
        scene_graph.update();

    // 3. The spawn pose.
    scene_graph.transform_by(pose);

    // 4. Last frame's matrices for units whose physics reads motion.
    bool keeps_motion = m_resource->physics_data.size() != 0;
    for (const UnitActorTemplate *actor : m_resource->actors)
        keeps_motion = keeps_motion || (actor && ActorData::keeps_motion(*actor));
    if (keeps_motion)
        scene_graph.set_keep_last_world(true);

    // 5. The render side's copy of the graph.
    m_world->render_world().create_scene_graph(scene_graph);

    // 6. Render objects.
    create_render_objects();

    // 7.
    create_physics();

    // 8. World matrices from the locals once more.
    scene_graph.update();

    // 9. Animation.
    create_animation(true);
}

void Unit::create_animation(bool test_resources)
{
    if (!m_resource->has_bones || !m_resource_manager)
        return;
    if (test_resources && !m_resource_manager->can_get(ud::bones_type(), m_resource->bones_resource))
        return;
    const void *bones = m_resource_manager->get(ud::bones_type(), m_resource->bones_resource);
    if (!bones)
        return;
    blender = m_world->create_animation_blender(scene_graph, bones, this);
    if (!blender)
        return;
    blender->settings = {max_start_time, max_drift, clock_fidelity};
    if (m_resource->state_machine.length() == 0)
        return;
    if (test_resources && !m_resource_manager->can_get(ud::state_machine_type(), state_machine_id.id))
        return;
    if (const void *machine = m_resource_manager->get(ud::state_machine_type(), state_machine_id.id))
        anim_state_machine = m_world->create_state_machine(machine, blender, this);
}

bool Unit::has_simple_animations() const
{
    return m_resource->simple_animation_groups.size() != 0;
}

void Unit::forget_simple_animations()
{
    if (!has_simple_animations())
        return;
    if (SimpleAnimationPlayer *player = m_world->simple_animation_player())
        player->stop_all(scene_graph);
}

void Unit::release_animation()
{
    // Both are cleared as they go, so a unit pooled and then destroyed releases nothing twice. The machine goes
    // first: it drives the blender and may still reach it while it is torn down.
    if (anim_state_machine) {
        m_world->destroy_state_machine(anim_state_machine);
        anim_state_machine = nullptr;
    }
    if (blender) {
        m_world->destroy_animation_blender(blender);
        blender = nullptr;
    }
}

Unit::~Unit()
{
    if (!retired)
        retire();
    // 9. The flow context and the arrays; the scene graph goes with the object.
    FlowContext::destroy(flow_context);
}

u32 Unit::flow_data_bytes(const UnitResource &resource)
{
    const FlowResource *flow = unit_flow_resource(resource);
    return (flow && flow->subflow_count() ? resource.flow_instance_data : resource.flow_data).size();
}

void Unit::retire()
{
    // 1. From here on a second destroy (from a callback below) is turned away.
    destroying = true;
    // 2. The unspawned notice, only for a live unit.
    if (tag != 0) {
        Unit *self = this;
        trigger_unit_unspawned(&self, 1);
    }
    // 3. Events its flow queued would fire into a freed flow.
    m_world->remove_unit_flow_events(this);
    // 4. Parent and children.
    unlink_family();
    // 5. The handle.
    if (handle != NO_UNIT_HANDLE) {
        if (UnitManager *manager = unit_manager())
            manager->free_handle(handle);
        ++s_handles_freed;
        handle = NO_UNIT_HANDLE;
    }
    // 6. Script references.
    release_script_data_lua_refs(m_script_data);
    // 7.
    destroy_resources();
    // 8.
    tag = 0;
    retired = true;
}

void Unit::destroy_resources()
{
    if (m_flow_listens)
        if (FlowInputListeners *listeners = m_world->flow_input_listeners())
            listeners->remove_owner(flow_instance());
    m_world->render_world().destroy_object(scene_graph.render_handle);
    scene_graph.render_handle = SceneGraph::NO_RENDER_HANDLE;
    destroy_render_objects();
    destroy_physics();
    forget_simple_animations();
    release_animation();
}

void Unit::unlink_family()
{
    // The world's unlink also lets the scene graphs go, so nothing keeps reading a graph that is about to be freed
    // or parked; each unit stays where it last was.
    if (parent)
        m_world->unlink_unit(this);
    while (first_child) {
        Unit *child = first_child;
        m_world->unlink_unit(child);
        if (first_child == child) // not this world's unit after all: cut the chain rather than loop
            child->set_parent(nullptr);
    }
}

void Unit::pool_unspawn()
{
    set_unit_visibility(false);
    forget_simple_animations();
    release_animation();
    destroy_physics();
    unlink_family();
    if (handle != NO_UNIT_HANDLE) {
        if (UnitManager *manager = unit_manager())
            manager->free_handle(handle);
        ++s_handles_freed;
    }
    handle = NO_UNIT_HANDLE;
    tag = 0;
}

void Unit::pool_respawn(const Matrix4x4 &pose)
{
    // 1.
    if (UnitManager *manager = unit_manager())
        handle = manager->allocate_handle(this);
    tag = LIVE_TAG;
    // 2 and 3. Every node from the template placed at the pose; nodes parented inside the graph keep their locals.
    const SceneGraph &source = m_resource->scene_graph;
    const u32 count = source.node_count < scene_graph.node_count ? source.node_count : scene_graph.node_count;
    const LocalTransform pose_local = LocalTransform::from_matrix(pose);
    if (count != 0)
        scene_graph.local[0] = pose_local;
    for (u32 i = 0; i < count; ++i) {
        scene_graph.world[i] = matrix_product(source.world[i], pose);
        scene_graph.local[i] =
            scene_graph.link_kind_of(i) == 1 ? source.local[i] : LocalTransform::multiply(source.local[i], pose_local);
    }
    // 4.
    scene_graph.dirty.set_all();
    // 5.
    create_physics();
    // 6. Animation, the resources taken as they come.
    create_animation(false);
    // 7.
    set_unit_visibility(true);
}

void Unit::set_parent(Unit *new_parent)
{
    if (new_parent == parent)
        return;
    if (parent) {
        for (Unit **link = &parent->first_child; *link; link = &(*link)->next_sibling) {
            if (*link != this)
                continue;
            *link = next_sibling;
            break;
        }
    }
    next_sibling = nullptr;
    parent = new_parent;
    if (new_parent) {
        next_sibling = new_parent->first_child;
        new_parent->first_child = this;
    }
}

void Unit::collect_children(Array<Unit *> &out_children) const
{
    for (Unit *child = first_child; child; child = child->next_sibling)
        out_children.push_back(child);
}

bool Unit::has_ancestor_or_self(const Unit *unit) const
{
    for (const Unit *u = this; u; u = u->parent)
        if (u == unit)
            return true;
    return false;
}

void Unit::set_id(u64 new_id)
{
    m_id = new_id;
    if (new_id != 0)
        if (WorldUnitLookup *lookup = m_world->unit_lookup())
            lookup->register_id(this, new_id);
}

void Unit::set_moving(u32 frames)
{
    // Jobs queue the same unit from several threads; the frame is read only once they are done.
    std::atomic_ref<u32>(moving_until_frame).store(frames + m_world->frame(), std::memory_order_relaxed);
}

IdString64 Unit::resource_name(const Unit *unit)
{
    return unit ? IdString64::from_id(unit->m_resource->name) : IdString64();
}

void Unit::set_animation_merge_options(f32 start_time, f32 drift, f32 fidelity)
{
    max_start_time = start_time;
    max_drift = drift;
    clock_fidelity = fidelity;
    if (blender)
        blender->settings = {start_time, drift, fidelity};
}

void Unit::enable_animation_state_machine()
{
    if (anim_state_machine || !m_resource_manager)
        return;
    if (const void *machine = m_resource_manager->get(ud::state_machine_type(), state_machine_id.id))
        anim_state_machine = m_world->create_state_machine(machine, blender, this);
}

void Unit::disable_animation_state_machine()
{
    if (!anim_state_machine)
        return;
    // The blender's animations may carry the machine's pose modifiers: they go before the machine does.
    if (blender)
        blender->clear();
    m_world->destroy_state_machine(anim_state_machine);
    anim_state_machine = nullptr;
}

void Unit::set_animation_state_machine(IdString64 machine_name)
{
    disable_animation_state_machine();
    state_machine_id = machine_name;
    if (!m_resource_manager)
        return;
    if (const void *machine = m_resource_manager->get(ud::state_machine_type(), machine_name.id))
        anim_state_machine = m_world->create_state_machine(machine, blender, this);
}

u32 Unit::needs_update() const
{
    // The chain is walked iteratively: links refuse cycles, but a deep chain must not cost stack.
    u32 flags = 0;
    for (const Unit *u = this; u; u = u->parent) {
        if (u->moving_until_frame >= u->m_world->frame() || u->blender)
            flags |= 1u;
        else if (u->has_simple_animations())
            if (SimpleAnimationPlayer *player = u->m_world->simple_animation_player())
                flags |= player->has_unit(u->scene_graph) ? 1u : 0u;
        if (flags & 2u)
            continue;
        if (const PhysicsWorld *physics = u->m_world->physics_world())
            for (const Actor *actor : u->actors) {
                if (!actor)
                    continue;
                const ActorState state = physics->actor_state(actor);
                if (state.dynamic && !state.kinematic && !state.sleeping) {
                    flags |= 2u;
                    break;
                }
            }
    }
    return flags;
}

bool Unit::has_vehicle() const
{
    return vehicle || m_resource->vehicles.size() != 0;
}

bool Unit::has_dynamic_actor() const
{
    const PhysicsWorld *physics = m_world->physics_world();
    if (!physics)
        return false;
    for (const Actor *actor : actors) {
        if (!actor)
            continue;
        const ActorState state = physics->actor_state(actor);
        if (state.dynamic && !state.kinematic)
            return true;
    }
    return false;
}

void Unit::set_local(u32 node, const LocalTransform &local)
{
    if (node >= scene_graph.node_count) {
        log_warning(ud::CATEGORY, format_message("set_local: node %u is not in unit `%s` (%u nodes); ignored", node,
                                                 format_id64(resource_name(this)), scene_graph.node_count));
        return;
    }
    // 1. A scale change of a simulated unit rebuilds its physics. The new local scale is compared as a world scale,
    // with a tolerance: rotation leaves float noise in the row lengths, and a rebuild loses velocities and contacts.
    bool rebuild = false;
    if (has_dynamic_actor()) {
        const Vector3 current = signed_row_scale(scene_graph.world[node]);
        const Vector3 wanted = scene_graph.world_scale(node, local.scale);
        rebuild = ud::scale_differs(wanted.x, current.x) || ud::scale_differs(wanted.y, current.y) ||
                  ud::scale_differs(wanted.z, current.z);
    }
    // 2. Vehicles cannot be scaled to nothing.
    if (node == 0 && has_vehicle()) {
        const f32 components[3] = {local.scale.x, local.scale.y, local.scale.z};
        const char axes[3] = {'x', 'y', 'z'};
        u32 improper = 0;
        for (int c = 0; c < 3; ++c) {
            const f32 v = components[c];
            if (std::fabs(v) >= ud::MIN_VEHICLE_SCALE) // false for NaN
                continue;
            log_warning(
                ud::CATEGORY,
                format_message("set_local: new scale `%c` value (%f) is near 0 but Vehicles can't be scaled to 0.",
                               axes[c], double(v)));
            ++improper;
        }
        if (improper != 0) {
            log_error(ud::CATEGORY,
                      format_message("New local pose has been discarded due to %u improper scale value%s.", improper,
                                     improper >= 2 ? "s" : ""));
            return;
        }
    }
    // 3 and 4.
    scene_graph.local[node] = local;
    scene_graph.mark_dirty(node);
    // 5.
    m_world->queue_unit_update(this, 5);
    // 6.
    if (rebuild)
        m_world->queue_physics_rebuild(this);
}

UnitBox Unit::box(bool visible_only) const
{
    UnitBox out;
    out.pose = Matrix4x4::identity();
    if (scene_graph.node_count != 0) {
        out.pose = scene_graph.world[0];
        // Never a reflection: a mirrored root flips its three axes, keeping the translation.
        if (Matrix4x4::determinant(out.pose) < 0.0f)
            for (int i = 0; i < 12; ++i)
                if ((i & 3) != 3)
                    out.pose.m[i] = -out.pose.m[i];
    }
    // Each mesh's and terrain's local box, placed by its node, widens the box corner by corner in the pose's frame.
    const Matrix4x4 inverse = Matrix4x4::inverse(out.pose);
    f32 lo[3] = {ud::F32_MAX, ud::F32_MAX, ud::F32_MAX}, hi[3] = {-ud::F32_MAX, -ud::F32_MAX, -ud::F32_MAX};
    auto widen = [&](const f32 *bounds, u32 node) {
        const Matrix4x4 to_box = matrix_product(scene_graph.world[node], inverse);
        const f32 *m = to_box.m;
        for (u32 corner = 0; corner < 8; ++corner) {
            const f32 x = bounds[(corner & 1) ? 3 : 0];
            const f32 y = bounds[(corner & 2) ? 4 : 1];
            const f32 z = bounds[(corner & 4) ? 5 : 2];
            for (int k = 0; k < 3; ++k) {
                const f32 p = x * m[k] + y * m[4 + k] + z * m[8 + k] + m[12 + k];
                lo[k] = p < lo[k] ? p : lo[k];
                hi[k] = p > hi[k] ? p : hi[k];
            }
        }
    };
    for (const UnitMesh &entry : meshes) {
        const MeshObject *mesh = entry.mesh;
        // The reader keeps mesh nodes inside the graph.
        if (!mesh || (visible_only && (mesh->visibility & 1) == 0))
            continue;
        widen(mesh->bounding_volume, mesh->node);
    }
    // A terrain's node comes unchecked from its description.
    for (const Terrain *terrain : terrains)
        if (terrain && terrain->node < scene_graph.node_count)
            widen(terrain->description->bounding_volume, terrain->node);
    out.min = {lo[0], lo[1], lo[2]};
    out.max = {hi[0], hi[1], hi[2]};
    return out;
}

FlowInstance Unit::flow_instance()
{
    FlowInstance instance;
    instance.resource = m_flow;
    instance.instance_data = m_flow_data;
    instance.context = &flow_context;
    instance.unit = this;
    instance.unit_handle = handle;
    return instance;
}

void Unit::flow_event(u32 event_id)
{
    if (!has_flow())
        return;
    const World::FlowRunScope running(*m_world);
    FlowInstance::trigger_event(flow_instance(), event_id);
    m_world->flush_immediate_flow_events();
}

void Unit::set_flow_callback_context(void *function, void *data, void *buffer, void *unit, i32 value)
{
    if (!has_flow())
        return;
    // The flow data is a copy of resource bytes: a block too short for the context is not written past its end.
    if (m_flow_data_size < FLOW_CALLBACK_CONTEXT_SIZE) {
        log_warning(ud::CATEGORY, format_message("The flow data of unit `%s` holds %u bytes, too few for a spawn "
                                                 "callback; the callback is not set",
                                                 format_id64(resource_name(this)), m_flow_data_size));
        return;
    }
    u8 *bytes = m_flow_data;
    std::memcpy(bytes + 0, &function, 8);
    std::memcpy(bytes + 8, &data, 8);
    std::memcpy(bytes + 16, &buffer, 8);
    std::memcpy(bytes + 24, &unit, 8);
    std::memcpy(bytes + 32, &value, 4);
}

const void *Unit::flow_output(u32 output_id, u32 type)
{
    if (!has_flow())
        return nullptr;
    (void)type;
    return FlowInstance::get_output(flow_instance(), output_id, nullptr);
}

void *Unit::flow_variable(u32 output_id, u32 &out_type)
{
    out_type = 0;
    if (!has_flow())
        return nullptr;
    return FlowInstance::get_output(flow_instance(), output_id, &out_type);
}

void Unit::physics_flow_callback(u32 packed, const PhysicsFlowCallbackRecord &record)
{
    if (!has_flow())
        return;
    const World::FlowRunScope running(*m_world);
    for (u32 kind : PHYSICS_FLOW_KINDS) {
        if (record.kind != kind)
            continue;
        const FlowInstance instance = flow_instance();
        const u32 node = packed >> 16, event = packed & 0xffffu;
        FlowInstance::set_node_variable(instance, node, 0, record.payload);
        // node_event takes the node in the low half and the event in the high half.
        FlowInstance::node_event(instance, node | (event << 16));
        break;
    }
    m_world->flush_immediate_flow_events();
}

namespace {

// The unit itself is the event's variable, so a graph's node can act on the unit that fired it.
void trigger_unit_event(Unit *const *units, u32 count, u32 event)
{
    for (u32 i = 0; i < count; ++i) {
        Unit *unit = units[i];
        // A unit that an earlier one's flow destroyed is out of play.
        if (!unit || unit->retired || !unit->has_flow())
            continue;
        // The value is the unit itself, as a level hands its bound nodes their units. The caller holds the world's
        // flow-run scope.
        FlowInstance instance = unit->flow_instance();
        instance.set_variable_and_trigger(event, Unit::UNIT_VALUE_TYPE, unit);
        unit->world().flush_immediate_flow_events();
    }
}

// The units of a list share one world. Their memory stays while the list is walked, even when a flow destroys one.
World *world_of(Unit *const *units, u32 count)
{
    for (u32 i = 0; i < count; ++i)
        if (units[i])
            return &units[i]->world();
    return nullptr;
}

} // namespace

void trigger_unit_spawned(Unit *const *units, u32 count)
{
    World *world = world_of(units, count);
    if (!world) {
        call_units_spawned_callbacks(units, count);
        return;
    }
    const World::FlowRunScope running(*world);
    trigger_unit_event(units, count, Unit::UNIT_SPAWNED_EVENT);
    call_units_spawned_callbacks(units, count);
}

void trigger_unit_unspawned(Unit *const *units, u32 count)
{
    World *world = world_of(units, count);
    if (!world) {
        call_units_unspawned_callbacks(units, count);
        return;
    }
    const World::FlowRunScope running(*world);
    trigger_unit_event(units, count, Unit::UNIT_UNSPAWNED_EVENT);
    call_units_unspawned_callbacks(units, count);
}

} // namespace ironfern
