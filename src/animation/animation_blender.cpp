#include "animation/animation_blender.h"

#include "animation/bones_resource.h"
#include "foundation/memory.h"

namespace ironfern {

AnimationBlender::AnimationBlender(AnimationPlayer &players, const BonesResource *bones, Unit *unit)
    : m_allocator("animation_blender", *default_allocator(), 1),
      accumulator(m_allocator, bones ? bones->bone_count() : 0, 0, nullptr), events(m_allocator),
      bones_lod(bones ? bones->bone_count() : 0), m_players(&players), m_bones(bones), m_unit(unit),
      m_layers(m_allocator), m_sample(m_allocator, bones_lod, 0, nullptr), m_work(m_allocator, bones_lod, 0, nullptr),
      m_layered(m_allocator, bones_lod, 0, nullptr)
{}

AnimationBlender::~AnimationBlender() { destroy(); }

u32 AnimationBlender::crossfade(const AnimationResource &, u32, f32, bool, u32, const f32 *, u32) { return 0; }
u32 AnimationBlender::crossfade_blend(u32, const AnimationResource *const *, const f32 *, const f32 *, u32, f32, bool,
                                      u32, const f32 *, u32)
{
    return 0;
}
u32 AnimationBlender::crossfade_pose(const PoseView &, u32, f32, const f32 *, u32) { return 0; }
void AnimationBlender::fade_out_layer(u32, f32) {}
void AnimationBlender::clear() {}
void AnimationBlender::destroy() {}
bool AnimationBlender::is_crossfading() const { return false; }
void AnimationBlender::set_speed(u32, f32) {}
void AnimationBlender::set_time(u32, f64, bool) {}
void AnimationBlender::set_bones_lod(u32) {}
void AnimationBlender::set_event_mode(u32, u32) {}
void AnimationBlender::set_clip_weights(u32, const f32 *) {}
void AnimationBlender::switch_clip(u32, const AnimationResource &, bool) {}
const AnimationResource *AnimationBlender::dominant_clip(u32, f32 &) const { return nullptr; }
f32 AnimationBlender::length_ratio(u32) const { return 1.0f; }
AnimationPlayer::Time AnimationBlender::time_and_loops(u32) const { return {0.0, 0}; }
void *AnimationBlender::add_callback(u32, const BlendCallback &) { return nullptr; }
u32 AnimationBlender::layer_clips(u32, BlendClipRecord *, u32) const { return 0; }
void AnimationBlender::advance(f32) {}
void AnimationBlender::blend_layers() {}
void AnimationBlender::apply_offsets() {}
void AnimationBlender::remove_finished() {}
BlendAnimation *AnimationBlender::find(u32) { return nullptr; }
const BlendAnimation *AnimationBlender::find(u32) const { return nullptr; }

} // namespace ironfern
