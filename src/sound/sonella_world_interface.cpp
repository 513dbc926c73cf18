/*
 * Gives one game world its own view of the shared sound system: calls are passed on with this
 * world's index added where the system asks for one. Sources made for callers are recorded as
 * bindings, which decide how a source is moved and when it is given back. The per-frame update
 * drops bindings whose sound has ended, detaches those whose unit has died, copies the poses of
 * the live units and then runs the sound scape. Without a system, or when no sound world is free,
 * the object is disabled and its calls do nothing or return a fixed answer.
 */
#include "sound/sonella_world_interface.h"

#include "foundation/memory.h"
#include "scene/scene_graph.h"
#include "scene/unit_manager.h"
#include "sound/sound_scape.h"

namespace ironfern {

// Reads the rows that sound_pose_matrix writes: row 3 is the position, row 1 forward and row 2 up.
// Row 0 is dropped because it is forward × up. The axes are copied unnormalized, so any scale in
// the matrix carries over.
SoundPose sound_pose_of(const Matrix4x4 &m)
{
    return {{m.m[12], m.m[13], m.m[14]}, {m.m[4], m.m[5], m.m[6]}, {m.m[8], m.m[9], m.m[10]}};
}

SonellaWorldInterface::SonellaWorldInterface(SonellaSystem *system, bool no_sound)
    : m_system(system), m_disabled(no_sound || !system), m_requested_disabled(no_sound),
      m_allocator("SonellaWorldInterface", *default_allocator(), 1), m_bindings(m_allocator)
{
    // m_system may be null from here on, and no world or scape exists, so the other methods test
    // m_disabled before touching either.
    if (m_disabled)
        return;
    m_world = m_system->create_world();
    if (m_world == SOUND_REFUSED) {
        // Every sound world is taken (the system logged it): this world runs silent.
        m_disabled = true;
        return;
    }
    // This source gets no binding, so neither update nor release_source gives it back.
    m_default_source = m_system->create_source(m_world);
    m_scape = m_allocator.make_new<SoundScape>(*this);
}

SonellaWorldInterface::~SonellaWorldInterface()
{
    if (!m_disabled) {
        // The scape first: it stops its instances and releases their sources through this interface.
        m_allocator.make_delete(m_scape);
        m_scape = nullptr;
        m_system->destroy_world(m_world);
    }
    m_bindings.set_capacity(0);
}

// Fills the hole with the last binding, so order is not kept. Removing index 1 of 4 moves entry 3
// to index 1, which is why the loops calling this do not advance after a removal.
void SonellaWorldInterface::remove_binding(u32 index)
{
    m_bindings[index] = m_bindings.back();
    m_bindings.pop_back();
}

void SonellaWorldInterface::update(f32 dt)
{
    if (m_disabled)
        return;
    for (u32 i = 0; i < m_bindings.size();) {
        const SourceBinding &b = m_bindings[i];
        if (!b.persistent && !m_system->is_source_playing(u32(b.source))) {
            // The source must be destroyed before the binding is removed: b refers to the array
            // slot that remove_binding overwrites.
            m_system->destroy_source(u32(b.source));
            remove_binding(i);
        } else {
            ++i;
        }
    }
    // Must run before the pose loop, which follows scene_graph pointers that are no longer valid
    // once a unit is dead.
    release_dead_unit_sources();
    for (const SourceBinding &b : m_bindings)
        if (b.follows_unit)
            m_system->set_source_pose(u32(b.source), sound_pose_of(b.scene_graph->world[b.node]));
    m_scape->update(dt);
}

// With no unit manager, all followed units count as dead. Clearing follows_unit means the system
// is told once per binding. The binding itself stays, so update still destroys the source when its
// sound ends.
void SonellaWorldInterface::release_dead_unit_sources()
{
    if (m_disabled)
        return;
    const UnitManager *units = unit_manager();
    for (SourceBinding &b : m_bindings) {
        if (!b.follows_unit || (units && units->is_alive(b.unit)))
            continue;
        // Its scene graph went with the unit: from here the source keeps the last pose it was given.
        b.follows_unit = false;
        b.scene_graph = nullptr;
        m_system->source_owner_destroyed(u32(b.source));
    }
}

u32 SonellaWorldInterface::trigger_event(u32 event, u32 source, StreamSource *stream)
{
    if (m_disabled)
        return SOUND_REFUSED;
    return m_system->trigger_event(event, source, stream);
}

// A silent world says yes to any event, as a disabled system does, while is_playing says no.
bool SonellaWorldInterface::has_event(u32 event)
{
    return m_disabled || m_system->has_event(event);
}

bool SonellaWorldInterface::is_playing(u32 id)
{
    return !m_disabled && m_system->is_playing(id);
}

void SonellaWorldInterface::stop(u32 id)
{
    if (!m_disabled)
        m_system->stop(id);
}

// Limited to this world by m_world, whereas stop passes a playing id alone.
void SonellaWorldInterface::stop_all()
{
    if (!m_disabled)
        m_system->stop_all(m_world);
}

void SonellaWorldInterface::pause_all(f32 fade)
{
    if (!m_disabled)
        m_system->pause_all(m_world, fade);
}

void SonellaWorldInterface::resume_all(f32 fade)
{
    if (!m_disabled)
        m_system->resume_all(m_world, fade);
}

void SonellaWorldInterface::set_parameter(u32 id, u32 parameter, f32 value)
{
    if (!m_disabled)
        m_system->set_parameter(id, parameter, value);
}

void SonellaWorldInterface::set_parameter_id(u32 id, u32 parameter, u32 value_id)
{
    if (!m_disabled)
        m_system->set_parameter_id(id, parameter, value_id);
}

void SonellaWorldInterface::set_event_callback(u32 id, const SoundEventCallback &callback)
{
    if (!m_disabled)
        m_system->set_event_callback(m_world, id, callback);
}

void SonellaWorldInterface::set_environment(u32 environment)
{
    if (!m_disabled)
        m_system->set_environment(m_world, environment);
}

void SonellaWorldInterface::set_environment_weights(u32 count, const u32 *environments, const f32 *weights)
{
    if (!m_disabled)
        m_system->set_environment_weights(m_world, count, environments, weights);
}

void SonellaWorldInterface::set_listener(u32 listener, const Matrix4x4 &pose)
{
    if (m_disabled)
        return;
    m_system->set_listener(m_world, listener, sound_pose_of(pose));
    // The scape is given the listener position separately, so both calls are needed to keep it in
    // step with the system.
    m_scape->set_listener_position(listener, {pose.m[12], pose.m[13], pose.m[14]});
}

void SonellaWorldInterface::set_listener_mode(u32 listener, i32 mode)
{
    if (!m_disabled)
        m_system->set_listener_mode(m_world, listener, mode);
}

void SonellaWorldInterface::set_listener_size(u32 listener, const Vector3 &size)
{
    if (!m_disabled)
        m_system->set_listener_size(m_world, listener, size);
}

void SonellaWorldInterface::set_listeners(u32 mask)
{
    if (m_disabled)
        return;
    m_system->set_listeners(m_world, mask);
    m_scape->set_listener_mask(mask);
}

u32 SonellaWorldInterface::default_source() const
{
    return m_disabled ? SOUND_REFUSED : m_default_source;
}

// The binding is neither persistent nor following, so the next update destroys the source unless
// something is playing on it by then. Trigger the event before that.
u32 SonellaWorldInterface::create_source_at_pose(const Matrix4x4 &pose)
{
    if (m_disabled)
        return SOUND_REFUSED;
    const u32 source = m_system->create_source(m_world);
    if (source == SOUND_REFUSED)
        return SOUND_REFUSED;
    m_system->set_source_pose(source, sound_pose_of(pose));
    SourceBinding b;
    b.source = i32(source);
    m_bindings.push_back(b);
    return source;
}

// Returns the same source for repeated calls with the same unit, graph and node while the unit is
// followed. The node must be in range: with a node_count of 5, 0 to 4 are accepted and 5 is
// refused.
u32 SonellaWorldInterface::source_for_unit(UnitHandle unit, SceneGraph &graph, i32 node)
{
    if (m_disabled || node < 0 || u32(node) >= graph.node_count)
        return SOUND_REFUSED;
    i32 found = -1;
    for (u32 i = 0; i < m_bindings.size(); ++i) {
        const SourceBinding &b = m_bindings[i];
        if (b.follows_unit && b.unit == unit && b.scene_graph == &graph && b.node == node)
            found = i32(i);
    }
    u32 source;
    if (found >= 0) {
        source = u32(m_bindings[u32(found)].source);
    } else {
        source = m_system->create_source(m_world);
        if (source == SOUND_REFUSED)
            return SOUND_REFUSED;
        SourceBinding b;
        b.source = i32(source);
        b.follows_unit = true;
        b.unit = unit;
        b.scene_graph = &graph;
        b.node = node;
        m_bindings.push_back(b);
    }
    // Set at once for new and reused sources alike, so an event triggered before the next update
    // starts from the node's current place.
    m_system->set_source_pose(source, sound_pose_of(graph.world[node]));
    return source;
}

// The persistent flag makes update skip this source even when it is silent, so the caller must
// hand it back through release_source. No pose is set here.
u32 SonellaWorldInterface::create_persistent_source()
{
    if (m_disabled)
        return SOUND_REFUSED;
    const u32 source = m_system->create_source(m_world);
    if (source == SOUND_REFUSED)
        return SOUND_REFUSED;
    SourceBinding b;
    b.source = i32(source);
    b.persistent = true;
    m_bindings.push_back(b);
    return source;
}

void SonellaWorldInterface::set_source_pose(u32 source, const Matrix4x4 &pose)
{
    if (!m_disabled)
        m_system->set_source_pose(source, sound_pose_of(pose));
}

void SonellaWorldInterface::clear_source_pose(u32 source)
{
    if (!m_disabled)
        m_system->clear_source_pose(source);
}

void SonellaWorldInterface::release_source(u32 source)
{
    if (m_disabled)
        return;
    // A refused id becomes -1 as i32 and matches no binding, since refused sources are never
    // recorded; releasing one does nothing.
    bool released = false;
    for (u32 i = 0; i < m_bindings.size();) {
        if (m_bindings[i].persistent && m_bindings[i].source == i32(source)) {
            remove_binding(i);
            released = true;
        } else {
            ++i;
        }
    }
    // A source this interface did not make as persistent (the default one, one released automatically) stays.
    if (released)
        m_system->destroy_source(source);
}

} // namespace ironfern
