// A world's unit blenders: makes and destroys them, each with the writer that puts its pose into the unit's scene
// graph, runs their per-frame steps as one job ("animation_blender_job"), drops finished animations after the job
// and turns the clip events they collected into event records. Made and destroyed by its world; main thread, except
// the job items, each of which handles its own blenders and their units' graphs.
#pragma once

#include "foundation/array.h"
#include "foundation/instance_counter.h"
#include "foundation/job_decl.h"
#include "foundation/proxy_allocator.h"

namespace ironfern {

class AnimationBlender;
class AnimationBlenderToSceneGraph;
class AnimationPlayer;
class JobManager;
class SceneGraph;
class Unit;
struct BonesResource;

class AnimationBlenderSystem : public InstanceCounter<AnimationBlenderSystem> {
public:
    static constexpr u32 EVENT_TAG = 0x15b691b2u;

    AnimationBlenderSystem(JobManager &job_manager, AnimationPlayer &players);
    ~AnimationBlenderSystem();
    AnimationBlenderSystem(const AnimationBlenderSystem &) = delete;
    AnimationBlenderSystem &operator=(const AnimationBlenderSystem &) = delete;

    // A blender for the unit, written into its graph; the unit keeps it.
    AnimationBlender *create(SceneGraph &graph, const BonesResource &bones, Unit *unit);
    // blender is one of this system's; the last blender takes its place in the list.
    void destroy(AnimationBlender *blender);
    // Advances, blends and writes every blender in the job, then drops finished animations.
    void update(f32 dt);
    // One 24-byte record per collected event id, blender by blender in list order: {u32 payload size 16,
    // u32 tag EVENT_TAG, u32 event id, u32 0, u64 Unit pointer}. Empties the blenders' events.
    void emit_events(Array<u8> &records);

    u32 count() const { return m_blenders.size(); }
    AnimationBlender *blender(u32 i) const { return m_blenders[i]; }
    AnimationBlenderToSceneGraph *writer(u32 i) const { return m_writers[i]; }

private:
    static void kernel(JobDecl *slice);

    ProxyAllocator m_allocator;
    AnimationPlayer *m_players;
    Array<AnimationBlender *> m_blenders;
    Array<AnimationBlenderToSceneGraph *> m_writers;
    JobManager *m_job_manager;
    JobDecl m_job;
};

} // namespace ironfern
