/*
 * Keeps blenders and their writers in two parallel arrays and steps them together. update hands
 * both arrays and the time step to a job whose kernel advances, blends, offsets and writes each
 * slice, waits for it, then removes finished animations on the calling thread. emit_events drains
 * the ids that the advances gathered, so it belongs after update.
 */
#include "animation/animation_blender_system.h"

#include "animation/animation_blender.h"
#include "animation/animation_blender_to_scene_graph.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"

#include <cstring>

namespace ironfern {

AnimationBlenderSystem::AnimationBlenderSystem(JobManager &job_manager, AnimationPlayer &players)
    : m_allocator("animation_blenders", *default_allocator(), 1), m_players(&players), m_blenders(m_allocator),
      m_writers(m_allocator), m_job_manager(&job_manager), m_job("animation_blender_job")
{
    m_job.set_kernel(kernel);
}

AnimationBlenderSystem::~AnimationBlenderSystem()
{
    for (u32 i = 0; i < m_blenders.size(); ++i) {
        m_allocator.make_delete(m_writers[i]);
        m_allocator.make_delete(m_blenders[i]);
    }
}

AnimationBlender *AnimationBlenderSystem::create(SceneGraph &graph, const BonesResource &bones, Unit *unit)
{
    AnimationBlender *blender = m_allocator.make_new<AnimationBlender>(*m_players, &bones, unit);
    m_blenders.push_back(blender);
    // Pushed right after its blender so that both sit at the same index, which the kernel and
    // destroy rely on to pair them.
    m_writers.push_back(m_allocator.make_new<AnimationBlenderToSceneGraph>(*blender, &graph, &bones));
    return blender;
}

void AnimationBlenderSystem::destroy(AnimationBlender *blender)
{
    u32 i = 0;
    while (i < m_blenders.size() && m_blenders[i] != blender)
        ++i;
    if (i == m_blenders.size())
        return;
    // The writer goes first because it holds a pointer to the blender.
    m_allocator.make_delete(m_writers[i]);
    m_allocator.make_delete(m_blenders[i]);
    // Both arrays make the same move, which keeps the pairs aligned: removing B from A B C D
    // leaves A D C.
    const u32 last = m_blenders.size() - 1;
    m_blenders[i] = m_blenders[last];
    m_writers[i] = m_writers[last];
    m_blenders.pop_back();
    m_writers.pop_back();
}

void AnimationBlenderSystem::kernel(JobDecl *slice)
{
    const f32 dt = *slice->at<f32>(2, 0);
    const u32 n = slice->item_count;
    // One pass at a time over the slice's blenders.
    for (u32 i = 0; i < n; ++i)
        (*slice->at<AnimationBlender *>(0, i))->advance(dt);
    for (u32 i = 0; i < n; ++i)
        (*slice->at<AnimationBlender *>(0, i))->blend_layers();
    for (u32 i = 0; i < n; ++i)
        (*slice->at<AnimationBlender *>(0, i))->apply_offsets();
    for (u32 i = 0; i < n; ++i)
        (*slice->at<AnimationBlenderToSceneGraph *>(1, i))->write(true);
}

void AnimationBlenderSystem::update(f32 dt)
{
    if (m_blenders.empty())
        return;
    m_job.clear();
    // Set again on each update because the arrays may have moved as they grew and dt is a local;
    // the wait below keeps dt alive until the job has read it.
    m_job.set_parameter(0, {m_blenders.data(), sizeof(AnimationBlender *)}, 0);
    m_job.set_parameter(1, {m_writers.data(), sizeof(AnimationBlenderToSceneGraph *)}, 0);
    m_job.set_parameter(2, {&dt, 0}, 0);
    m_job.set_item_count(m_blenders.size());
    m_job_manager->wait(m_job_manager->run(m_job, {20, 10, 1}));
    for (AnimationBlender *blender : m_blenders)
        blender->remove_finished();
}

void AnimationBlenderSystem::emit_events(Array<u8> &records)
{
    for (AnimationBlender *blender : m_blenders) {
        for (u32 id : blender->events) {
            // The size word counts what follows the tag: 4 bytes of id, 4 of zero and 8 of pointer
            // make 16, and the two leading words bring the record to 24.
            const u32 head[4] = {16, EVENT_TAG, id, 0};
            const u64 unit = reinterpret_cast<u64>(blender->unit());
            const u32 at = records.size();
            records.resize(at + 24);
            std::memcpy(records.data() + at, head, 16);
            std::memcpy(records.data() + at + 16, &unit, 8);
        }
        blender->events.resize(0);
    }
}

} // namespace ironfern
