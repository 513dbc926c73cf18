// A game world's port to the sound system: the world's sound-world index, its default source, the sources made for
// poses and unit nodes (released once silent, or, when persistent, on request), and the world's SoundScape. A world
// built without sound, or when no sound system exists (or all its sound worlds are taken), gets a disabled interface
// that takes every call and does nothing: triggers answer -1 (a stream given stays the caller's), has_event true,
// is_playing false, the source operations -1.
// Made and destroyed by its world; main thread only (world update, scripts, flow).
#pragma once

#include "foundation/array.h"
#include "foundation/instance_counter.h"
#include "foundation/math_types.h"
#include "foundation/proxy_allocator.h"
#include "scene/unit_handle.h"
#include "sound/sonella_system.h"

namespace ironfern {

class SceneGraph;
class SoundScape;
class StreamSource;

// Position row 3, forward row 1, up row 2.
SoundPose sound_pose_of(const Matrix4x4 &m);

class SonellaWorldInterface : public InstanceCounter<SonellaWorldInterface> {
public:
    struct SourceBinding {
        i32 source = -1;
        bool follows_unit = false;
        UnitHandle unit = NO_UNIT_HANDLE;
        SceneGraph *scene_graph = nullptr;
        i32 node = -1;
        bool persistent = false;
    };

    SonellaWorldInterface(SonellaSystem *system, bool no_sound);
    ~SonellaWorldInterface();
    SonellaWorldInterface(const SonellaWorldInterface &) = delete;
    SonellaWorldInterface &operator=(const SonellaWorldInterface &) = delete;

    void update(f32 dt);
    // The owner check: a source following a unit that no longer lives keeps its last pose and stops its sounds
    // flagged stop-with-owner. The world runs it also right after destroying a level.
    void release_dead_unit_sources();

    // Takes the stream when enabled (the system destroys it if refused); leaves it with the caller when disabled.
    u32 trigger_event(u32 event, u32 source, StreamSource *stream);
    bool has_event(u32 event);
    bool is_playing(u32 id);
    void stop(u32 id);
    void stop_all();
    void pause_all(f32 fade);
    void resume_all(f32 fade);
    void set_parameter(u32 id, u32 parameter, f32 value);
    void set_parameter_id(u32 id, u32 parameter, u32 value_id);
    void set_event_callback(u32 id, const SoundEventCallback &callback);
    void set_environment(u32 environment);
    void set_environment_weights(u32 count, const u32 *environments, const f32 *weights);
    void set_listener(u32 listener, const Matrix4x4 &pose);
    void set_listener_mode(u32 listener, i32 mode);
    void set_listener_size(u32 listener, const Vector3 &size);
    void set_listeners(u32 mask);

    u32 default_source() const;
    u32 create_source_at_pose(const Matrix4x4 &pose);
    // The source following node `node` of the unit's scene graph, shared by every trigger on that node, its pose
    // set from the node's world matrix now. A node outside the graph gives -1.
    u32 source_for_unit(UnitHandle unit, SceneGraph &graph, i32 node);
    u32 create_persistent_source();
    void set_source_pose(u32 source, const Matrix4x4 &pose);
    void clear_source_pose(u32 source);
    // Releases a persistent source; sources released automatically are left alone.
    void release_source(u32 source);

    bool disabled() const { return m_disabled; }
    // Whether the world asked for sound to be off.
    bool requested_disabled() const { return m_requested_disabled; }
    SoundScape *sound_scape() const { return m_scape; }
    SonellaSystem *sound_system() const { return m_system; }
    u32 sound_world_index() const { return m_world; }
    u32 binding_count() const { return m_bindings.size(); }
    const SourceBinding &binding(u32 index) const { return m_bindings[index]; }

private:
    void remove_binding(u32 index);

    SonellaSystem *m_system;
    bool m_disabled;
    bool m_requested_disabled;
    ProxyAllocator m_allocator;
    SoundScape *m_scape = nullptr;
    u32 m_world = SOUND_REFUSED;
    u32 m_default_source = SOUND_REFUSED;
    Array<SourceBinding> m_bindings;
};

} // namespace ironfern
