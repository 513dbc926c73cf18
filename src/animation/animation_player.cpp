// Placeholder until the clip player system lands: nothing plays.
#include "animation/animation_player.h"

namespace ironfern {

struct AnimationPlayer::Impl {};

AnimationPlayer::AnimationPlayer(JobManager &job_manager) : m_job_manager(&job_manager), m_impl(nullptr) {}
AnimationPlayer::~AnimationPlayer() = default;
u32 AnimationPlayer::play(const AnimationResource &, bool, const ClipPlayerSettings &) { return NO_PLAYER; }
void AnimationPlayer::stop(u32) {}
void AnimationPlayer::advance(u32, f32) {}
void AnimationPlayer::set_time(u32, f64) {}
void AnimationPlayer::set_time_and_loops(u32, f64, u32) {}
void AnimationPlayer::set_bones_lod(u32, u32) {}
f32 AnimationPlayer::length(u32) const { return 0.0f; }
AnimationPlayer::Time AnimationPlayer::time(u32) const { return {0.0, 0}; }
AnimationPlayer::State AnimationPlayer::state(u32) const { return {0.0, 0, false}; }
PoseView AnimationPlayer::pose(u32) { return {}; }
AnimationPlayer::Events AnimationPlayer::take_events(u32) { return {0, nullptr}; }
void AnimationPlayer::update(const AnimationClipCallback *) {}
u32 AnimationPlayer::player_count() const { return 0; }
u32 AnimationPlayer::instance_count() const { return 0; }

} // namespace ironfern
