/*
 * Blends the animations playing on one unit into a single pose, the accumulator. Animations sit in
 * layers kept in ascending id order, and starting one fades out the others in its layer. Clips
 * play in a shared AnimationPlayer and are held by handle, while a held pose is stored in buffers
 * the animation owns. In a frame, advance must come first, as it moves the fades and clip times
 * and computes the suppression that blend_layers and apply_offsets read. blend_layers then fills
 * the accumulator from the lowest layer up, and apply_offsets adds the offset animations on top.
 * remove_finished stops and frees what has faded out and drops empty layers.
 */
#include "animation/animation_blender.h"

#include "animation/animation_resource.h"
#include "animation/bones_resource.h"
#include "animation/pose_operations.h"
#include "foundation/memory.h"

#include <cstring>

namespace ironfern {

namespace animation_blender_detail {

// Without a bones resource the count is 0, so the poses are sized for no bones and the per-bone
// loops do nothing.
u32 bone_count_of(const BonesResource *bones) { return bones ? bones->bone_count() : 0; }

// Fades a weight towards 1 over the time left; the left time is the largest float when the fade is not running.
void evolve_fade(f32 &weight, f32 &left, f32 dt)
{
    if (!(left < AnimationBlender::NOT_FADING))
        return;
    // Covers dt / left of the remaining distance, which gives a straight ramp: from 0 with 1 s
    // left, steps of 0.25 s give 0.25, then 0.25 + 0.75 * 0.25 / 0.75 = 0.5. If left is shortened
    // midway, the ramp steepens from the current weight without a jump.
    weight = weight + (1.0f - weight) * dt / left;
    left = left - dt;
    // A step longer than the time left overshoots, so the weight is set to exactly 1.
    // is_crossfading and remove_finished compare against that exact value.
    if (left <= 0.0f) {
        left = AnimationBlender::NOT_FADING;
        weight = 1.0f;
    }
}

struct ClipSums {
    f32 weights;  // W
    f32 weighted; // S
    u32 dominant;
};

// Sums the clip weights and the weighted length ratios, and finds the heaviest clip. On a tie the
// lowest index wins; with no positive weight the dominant index stays 0.
ClipSums clip_sums(const BlendAnimation &a)
{
    ClipSums s = {0.0f, 0.0f, 0};
    f32 best = 0.0f;
    for (u32 k = 0; k < a.clip_count; ++k) {
        s.weights += a.clip_weights[k];
        s.weighted += a.clip_weights[k] * a.length_ratios[k];
        if (a.clip_weights[k] > best) {
            best = a.clip_weights[k];
            s.dominant = k;
        }
    }
    return s;
}

} // namespace animation_blender_detail

namespace blender_ops = animation_blender_detail;

// The poses and arrays allocate from m_allocator, so it must be declared ahead of them in the
// class. The players are kept by pointer and used again in the destructor, so they must outlive
// the blender.
AnimationBlender::AnimationBlender(AnimationPlayer &players, const BonesResource *bones, Unit *unit)
    : m_allocator("animation_blender", *default_allocator(), 1),
      accumulator(m_allocator, blender_ops::bone_count_of(bones), 0, nullptr), events(m_allocator),
      bones_lod(blender_ops::bone_count_of(bones)), m_players(&players), m_bones(bones), m_unit(unit), m_layers(m_allocator),
      m_sample(m_allocator, blender_ops::bone_count_of(bones), 0, nullptr), m_work(m_allocator, blender_ops::bone_count_of(bones), 0, nullptr),
      m_layered(m_allocator, blender_ops::bone_count_of(bones), 0, nullptr)
{}

AnimationBlender::~AnimationBlender() { destroy(); }

// Ids come from one counter shared by all layers, so the layer need not be known. The pointer goes
// into a layer's array: do not keep it past a call that starts or removes animations.
BlendAnimation *AnimationBlender::find(u32 id)
{
    for (BlendLayer &layer : m_layers)
        for (BlendAnimation &a : layer.animations)
            if (a.id == id)
                return &a;
    return nullptr;
}

const BlendAnimation *AnimationBlender::find(u32 id) const { return const_cast<AnimationBlender *>(this)->find(id); }

// Finds the layer with this id or inserts an empty one at its sorted place. Inserting or removing
// a layer moves the others in memory, so the reference is good only until then.
BlendLayer &AnimationBlender::layer_for(u32 id)
{
    u32 at = 0;
    while (at < m_layers.size() && m_layers[at].id < id)
        ++at;
    if (at < m_layers.size() && m_layers[at].id == id)
        return m_layers[at];
    // Layers move as bytes: the new one is made at the end and its bytes rotated into place.
    const u32 last = m_layers.size();
    m_layers.resize(last + 1);
    m_layers[last].id = id;
    // With ids 0, 2, 5 and a new 3, at is 2 and last is 3: layer 5 shifts to slot 3 and the new
    // layer's bytes go into slot 2.
    if (at != last) {
        alignas(BlendLayer) u8 moved[sizeof(BlendLayer)];
        std::memcpy(moved, static_cast<void *>(&m_layers[last]), sizeof(BlendLayer));
        std::memmove(static_cast<void *>(&m_layers[at + 1]), static_cast<void *>(&m_layers[at]),
                     u64(last - at) * sizeof(BlendLayer));
        std::memcpy(static_cast<void *>(&m_layers[at]), moved, sizeof(BlendLayer));
    }
    return m_layers[at];
}

// Stops the animation's players and frees its held pose, but leaves the entry in its array. The
// caller must then drop the entry, as all three callers do.
void AnimationBlender::destroy_animation(BlendAnimation &a)
{
    for (u32 k = 0; k < a.clip_count; ++k)
        if (a.players[k] != AnimationPlayer::NO_PLAYER)
            m_players->stop(a.players[k]);
    m_allocator.deallocate(a.pose_positions);
    m_allocator.deallocate(a.pose_rotations);
    m_allocator.deallocate(a.pose_scales);
    m_allocator.make_delete(a.pose_curves);
    a.clip_count = 0;
    a.pose_positions = nullptr;
    a.pose_rotations = nullptr;
    a.pose_scales = nullptr;
    a.pose_curves = nullptr;
}

// Fades out everything in the layer; a time of 0 destroys it on the spot.
void AnimationBlender::fade_out(BlendLayer &layer, f32 blend_time)
{
    if (blend_time == 0.0f) {
        for (BlendAnimation &a : layer.animations)
            destroy_animation(a);
        layer.animations.resize(0);
        return;
    }
    for (BlendAnimation &a : layer.animations) {
        // A fade-out is only ever shortened: with 0.2 s left, a request for 0.5 s changes nothing,
        // while 1 s left becomes 0.5 s. An idle fade holds the largest float, so the same test
        // starts it.
        if (blend_time < a.fade_out_left)
            a.fade_out_left = blend_time;
        // A fade-in still running is shortened too, so it ends no later than the fade-out; a
        // finished one is left alone.
        if (a.fade_in_left < NOT_FADING && blend_time < a.fade_in_left)
            a.fade_in_left = blend_time;
    }
}

// Expects the caller to have zeroed the animation and filled in its clips or pose. The id is
// written into the caller's copy before the push, which is how the crossfade functions can return
// it.
void AnimationBlender::start(BlendLayer &layer, BlendAnimation &a, f32 blend_time)
{
    a.id = ++m_last_id;
    a.speed = 1.0f;
    a.event_mode = 0;
    a.callback_count = 0;
    // The first animation of an empty base layer shows at once.
    if (layer.id == 0 && layer.animations.empty())
        blend_time = 0.0f;
    if (blend_time != 0.0f) {
        a.fade_in = 0.0f;
        a.fade_in_left = blend_time;
    } else {
        a.fade_in = 1.0f;
        a.fade_in_left = NOT_FADING;
    }
    a.fade_out = 0.0f;
    a.fade_out_left = NOT_FADING;
    // Runs before the push, so the new animation is not caught in its own layer's fade-out.
    fade_out(layer, blend_time);
    layer.animations.push_back(a);
}

// Plays a single clip as a blend of one with weight and ratio 1. The local arrays are enough
// because crossfade_blend copies their elements before it returns.
u32 AnimationBlender::crossfade(const AnimationResource &clip, u32 layer, f32 blend_time, bool loop, u32 mode,
                                const f32 *bone_weights, u32 suppression_mask)
{
    const AnimationResource *clips[1] = {&clip};
    const f32 one[1] = {1.0f};
    return crossfade_blend(1, clips, one, one, layer, blend_time, loop, mode, bone_weights, suppression_mask);
}

u32 AnimationBlender::crossfade_blend(u32 n, const AnimationResource *const *clips, const f32 *clip_weights,
                                      const f32 *length_ratios, u32 layer_id, f32 blend_time, bool loop, u32 mode,
                                      const f32 *bone_weights, u32 suppression_mask)
{
    // Extra clips are dropped silently, as the arrays in BlendAnimation hold only MAX_CLIPS
    // entries.
    if (n > BlendAnimation::MAX_CLIPS)
        n = BlendAnimation::MAX_CLIPS;
    BlendLayer &layer = layer_for(layer_id);
    BlendAnimation a;
    // Zeroing leaves the pose pointers null, which is how sample tells a blend without clips from
    // a held pose.
    std::memset(static_cast<void *>(&a), 0, sizeof a);
    for (u32 k = 0; k < n; ++k) {
        const u32 handle = m_players->play(*clips[k], loop, settings);
        m_players->set_bones_lod(handle, bones_lod);
        a.clips[k] = clips[k];
        a.players[k] = handle;
        a.clip_weights[k] = clip_weights[k];
        a.length_ratios[k] = length_ratios[k];
    }
    a.clip_count = n;
    a.mode = mode;
    // Only the pointer is stored, so the caller's weights must live as long as the animation and
    // cover every bone that is blended.
    a.bone_weights = bone_weights;
    a.suppression_mask = suppression_mask;
    start(layer, a, blend_time);
    return a.id;
}

// Copies the given pose into buffers of its own, so the caller's view may go away afterwards. With
// no clips, the animation only fades in advance and its pose stays fixed.
u32 AnimationBlender::crossfade_pose(const PoseView &pose, u32 layer_id, f32 blend_time, const f32 *bone_weights,
                                     u32 suppression_mask)
{
    BlendLayer &layer = layer_for(layer_id);
    const u32 bones = blender_ops::bone_count_of(m_bones);
    BlendAnimation a;
    std::memset(static_cast<void *>(&a), 0, sizeof a);
    // Sized for all bones rather than bones_lod, so the held pose is still complete if the level
    // of detail is raised later.
    a.pose_positions = static_cast<Vector3 *>(m_allocator.allocate(u64(bones) * sizeof(Vector3), 4).pointer);
    a.pose_rotations = static_cast<Quaternion *>(m_allocator.allocate(u64(bones) * sizeof(Quaternion), 4).pointer);
    a.pose_scales = static_cast<Vector3 *>(m_allocator.allocate(u64(bones) * sizeof(Vector3), 4).pointer);
    a.pose_curves = m_allocator.make_new<CurveValueTable>(m_allocator);
    // A view with fewer bones than the blender's leaves the rest at rest.
    const u32 given = pose.bone_count < bones ? pose.bone_count : bones;
    for (u32 b = given; b < bones; ++b) {
        a.pose_positions[b] = {0.0f, 0.0f, 0.0f};
        a.pose_rotations[b] = Quaternion::identity();
        a.pose_scales[b] = {1.0f, 1.0f, 1.0f};
    }
    PoseView held = {bones, a.pose_rotations, a.pose_positions, a.pose_scales, a.pose_curves};
    copy_pose(held, pose, given);
    a.mode = BLEND_NORMAL;
    a.bone_weights = bone_weights;
    a.suppression_mask = suppression_mask;
    start(layer, a, blend_time);
    return a.id;
}

// Asking for a layer that does not exist creates it empty; remove_finished drops it again.
void AnimationBlender::fade_out_layer(u32 layer, f32 blend_time) { fade_out(layer_for(layer), blend_time); }

void AnimationBlender::clear()
{
    for (BlendLayer &layer : m_layers)
        for (BlendAnimation &a : layer.animations)
            destroy_animation(a);
    m_layers.resize(0);
}

// Also run by the destructor; after an explicit call, that second run finds no layers left to
// clear.
void AnimationBlender::destroy()
{
    clear();
    m_layers.set_capacity(0);
    events.set_capacity(0);
}

bool AnimationBlender::is_crossfading() const
{
    for (const BlendLayer &layer : m_layers)
        for (const BlendAnimation &a : layer.animations)
            if (a.weight() != 1.0f)
                return true;
    return false;
}

void AnimationBlender::set_speed(u32 id, f32 speed)
{
    if (BlendAnimation *a = find(id))
        a->speed = speed;
}

// The time is in the blend's own scale and each clip gets it times its length ratio: 2 s with a
// ratio of 1.5 seeks to 3 s. time_and_loops divides by the ratio to undo this. Without clamp the
// scaled value is passed on as it is.
void AnimationBlender::set_time(u32 id, f64 time, bool clamp)
{
    BlendAnimation *a = find(id);
    if (!a)
        return;
    for (u32 k = 0; k < a->clip_count; ++k) {
        f64 t = time * f64(a->length_ratios[k]);
        if (clamp) {
            const f64 length = m_players->length(a->players[k]);
            t = t < 0.0 ? 0.0 : (t > length ? length : t);
        }
        m_players->set_time(a->players[k], t);
    }
}

void AnimationBlender::set_bones_lod(u32 n)
{
    // The poses hold the bones resource's count; a larger count would read and write past them.
    const u32 bones = blender_ops::bone_count_of(m_bones);
    bones_lod = n < bones ? n : bones;
    for (BlendLayer &layer : m_layers)
        for (BlendAnimation &a : layer.animations)
            for (u32 k = 0; k < a.clip_count; ++k)
                m_players->set_bones_lod(a.players[k], bones_lod);
}

// Mode 0 publishes events. Mode 2 mutes them for one advance, which then sets it back to 0; other
// values mute until changed.
void AnimationBlender::set_event_mode(u32 id, u32 mode)
{
    if (BlendAnimation *a = find(id))
        a->event_mode = mode;
}

// The array must hold at least as many weights as the animation has clips.
void AnimationBlender::set_clip_weights(u32 id, const f32 *weights)
{
    if (BlendAnimation *a = find(id))
        for (u32 k = 0; k < a->clip_count; ++k)
            a->clip_weights[k] = weights[k];
}

// Replaces only the first clip and keeps its weight, length ratio and fades. The time must be read
// before the old player is stopped; the new clip resumes at the same time in seconds, not at the
// same fraction of its length.
void AnimationBlender::switch_clip(u32 id, const AnimationResource &clip, bool loop)
{
    BlendAnimation *a = find(id);
    if (!a || a->clip_count == 0)
        return;
    const AnimationPlayer::Time was = m_players->time(a->players[0]);
    m_players->stop(a->players[0]);
    const u32 handle = m_players->play(clip, loop, settings);
    m_players->set_bones_lod(handle, bones_lod);
    m_players->set_time_and_loops(handle, was.time, was.loops);
    a->clips[0] = &clip;
    a->players[0] = handle;
}

// An unknown id returns null and leaves length_ratio untouched, while a held pose returns null
// with a ratio of 1. On equal weights the earlier clip wins.
const AnimationResource *AnimationBlender::dominant_clip(u32 id, f32 &length_ratio) const
{
    const BlendAnimation *a = find(id);
    if (!a)
        return nullptr;
    if (a->clip_count == 0) {
        length_ratio = 1.0f;
        return nullptr;
    }
    u32 best = 0;
    for (u32 k = 1; k < a->clip_count; ++k)
        if (a->clip_weights[k] > a->clip_weights[best])
            best = k;
    length_ratio = a->length_ratios[best];
    return a->clips[best];
}

// Weighted mean of the ratios: weights 1 and 3 with ratios 1 and 2 give 7 / 4 = 1.75. The test
// avoids dividing by a zero weight sum.
f32 AnimationBlender::length_ratio(u32 id) const
{
    const BlendAnimation *a = find(id);
    if (!a)
        return 1.0f;
    const blender_ops::ClipSums s = blender_ops::clip_sums(*a);
    return s.weights > 0.0f ? s.weighted / s.weights : s.weighted;
}

AnimationPlayer::Time AnimationBlender::time_and_loops(u32 id) const
{
    const BlendAnimation *a = find(id);
    if (!a || a->clip_count == 0)
        return {0.0, 0};
    AnimationPlayer::Time t = m_players->time(a->players[0]);
    t.time /= f64(a->length_ratios[0]);
    return t;
}

// Null means an unknown id or a full list, but also comes back when the callback was stored with a
// null context.
void *AnimationBlender::add_callback(u32 id, const BlendCallback &callback)
{
    BlendAnimation *a = find(id);
    if (!a || a->callback_count >= BlendAnimation::MAX_CALLBACKS)
        return nullptr;
    BlendCallback &stored = a->callbacks[a->callback_count++];
    stored = callback;
    return stored.context;
}

// Here p is a position in the sorted layer list, not a layer id. Records past capacity are left
// out and the return value is the number written.
u32 AnimationBlender::layer_clips(u32 p, BlendClipRecord *records, u32 capacity) const
{
    if (p >= m_layers.size())
        return 0;
    u32 written = 0;
    for (const BlendAnimation &a : m_layers[p].animations) {
        for (u32 k = 0; k < a.clip_count; ++k) {
            if (written == capacity)
                return written;
            BlendClipRecord &r = records[written++];
            // memcpy reads the word without requiring the resource bytes to be aligned for it.
            std::memcpy(&r.resource_word, a.clips[k]->bytes() + 24, 8);
            r.time = m_players->state(a.players[k]).time;
            r.length = a.clips[k]->length();
        }
    }
    return written;
}

void AnimationBlender::advance(f32 dt)
{
    events.resize(0);
    // All suppression is cleared before the main loop, because lower layers add to higher ones
    // before the loop reaches them. Clearing inside that loop would wipe those sums.
    for (BlendLayer &layer : m_layers)
        layer.suppression = 0.0f;
    for (u32 p = 0; p < m_layers.size(); ++p) {
        for (BlendAnimation &a : m_layers[p].animations) {
            blender_ops::evolve_fade(a.fade_in, a.fade_in_left, dt);
            blender_ops::evolve_fade(a.fade_out, a.fade_out_left, dt);
            if (a.clip_count > 0) {
                const blender_ops::ClipSums s = blender_ops::clip_sums(a);
                if (s.weights > 0.0f) {
                    // Dividing by the mean length ratio makes every clip cover the same fraction of its length.
                    const f32 phase = 1.0f / (s.weighted / s.weights);
                    for (u32 k = 0; k < a.clip_count; ++k) {
                        // With equal weights and ratios 1 and 2 the mean is 1.5, so a dt of 0.1 at
                        // speed 1 moves the clips by 0.067 and 0.133 s. For clips of 1 s and 2 s
                        // that is the same fraction of each.
                        m_players->advance(a.players[k], dt * a.speed * a.length_ratios[k] * phase);
                        const AnimationPlayer::Events taken = m_players->take_events(a.players[k]);
                        // Events are taken from every clip but only the dominant clip's are
                        // published, so a blend reports one clip's events rather than a mixture.
                        if (k == s.dominant && a.event_mode == 0)
                            for (u32 e = 0; e < taken.count; ++e)
                                events.push_back(taken.ids[e]);
                    }
                }
            }
            if (a.event_mode == 2)
                a.event_mode = 0;
            // Adds this animation's weight to the suppression of higher layers whose bit is set.
            // The bit is the id modulo 32, so a mask of 4 hits layer 2 and also layer 34.
            if (a.suppression_mask != 0)
                for (u32 j = p + 1; j < m_layers.size(); ++j)
                    if (a.suppression_mask & (1u << (m_layers[j].id & 31)))
                        m_layers[j].suppression += a.weight();
        }
    }
}

// Writes one animation's pose into m_sample, the single scratch pose shared by blend_layers and
// apply_offsets. Each call overwrites it, so the result must be used or copied before the next
// one.
void AnimationBlender::sample(BlendAnimation &a)
{
    PoseView target = m_sample.view();
    if (a.clip_count == 0 && !a.pose_positions) {
        // A blend started with no clips holds no pose either: it shows the rest pose.
        for (u32 b = 0; b < bones_lod; ++b) {
            target.positions[b] = {0.0f, 0.0f, 0.0f};
            target.rotations[b] = Quaternion::identity();
            target.scales[b] = {1.0f, 1.0f, 1.0f};
        }
        m_sample.curves().bytes().resize(0);
        return;
    }
    if (a.clip_count == 0) {
        const PoseView held = {blender_ops::bone_count_of(m_bones), a.pose_rotations, a.pose_positions, a.pose_scales,
                               a.pose_curves};
        copy_pose(target, held, bones_lod);
        return;
    }
    if (a.clip_count == 1) {
        const PoseView pose = m_players->pose(a.players[0]);
        // A clip with fewer bones than the unit's leaves the rest at rest rather than reading past its pose.
        const u32 n = pose.bone_count < bones_lod ? pose.bone_count : bones_lod;
        for (u32 b = n; b < bones_lod; ++b) {
            target.positions[b] = {0.0f, 0.0f, 0.0f};
            target.rotations[b] = Quaternion::identity();
            target.scales[b] = {1.0f, 1.0f, 1.0f};
        }
        copy_pose(target, pose, n);
        return;
    }
    // acc is the total weight blended so far and tells blend_into_average how much the target
    // already counts for; it is 0 for the first clip. Clips without positive weight are skipped
    // before their pose is fetched.
    f32 acc = 0.0f;
    for (u32 k = 0; k < a.clip_count; ++k) {
        const f32 w = a.clip_weights[k];
        if (!(w > 0.0f))
            continue;
        const PoseView pose = m_players->pose(a.players[k]);
        const u32 n = pose.bone_count < bones_lod ? pose.bone_count : bones_lod;
        blend_into_average(target, acc, pose, w, n);
        acc = acc + w;
    }
}

void AnimationBlender::blend_layers()
{
    // Stays false unless some BLEND_NORMAL animation has positive weight; offset animations alone
    // do not set it.
    has_pose = false;
    for (u32 p = 0; p < m_layers.size(); ++p) {
        BlendLayer &layer = m_layers[p];
        f32 sum = 0.0f;
        for (const BlendAnimation &a : layer.animations)
            if (a.mode == BLEND_NORMAL)
                sum += a.weight();
        // How strongly the whole layer covers the ones below: a weight sum of 0.5 with suppression
        // 0.25 gives 0.75 * 0.5 = 0.375. All animations of the layer share it, while their own
        // weights only decide the mix among them.
        const f32 l = (1.0f - layer.suppression) * sum;
        f32 acc = 0.0f;
        for (BlendAnimation &a : layer.animations) {
            const f32 w = a.weight();
            if (a.mode != BLEND_NORMAL || !(w > 0.0f))
                continue;
            has_pose = true;
            sample(a);
            // Work happens on a copy, so callbacks get the untouched sample next to the pose
            // already blended over the lower layers.
            m_work.copy(m_sample);
            PoseView work = m_work.view();
            if (p > 0) {
                const PoseView layered = m_layered.view();
                // Bone weights scale the layer's strength per bone: 0.5 with a strength of 0.375
                // gives 0.1875. Without them, blending is skipped at full strength, where nothing
                // of the lower layers would show.
                if (a.bone_weights) {
                    for (u32 b = 0; b < bones_lod; ++b)
                        blend_bone(layered, work, b, l * a.bone_weights[b]);
                } else if (l < 1.0f) {
                    for (u32 b = 0; b < bones_lod; ++b)
                        blend_bone(layered, work, b, l);
                }
                merge_curve_values(m_layered.curves(), m_work.curves(), l);
            }
            const PoseView sampled = m_sample.view();
            for (u32 c = 0; c < a.callback_count; ++c)
                if (a.callbacks[c].function)
                    a.callbacks[c].function(a.callbacks[c].context, sampled, work, l);
            // The layer's first contribution replaces the accumulator, which still holds the
            // result of the layer below; later ones are averaged into it.
            if (acc == 0.0f) {
                accumulator.copy(m_work);
            } else {
                PoseView target = accumulator.view();
                blend_into_average(target, acc, work, w, bones_lod);
            }
            acc = acc + w;
        }
        // The finished result becomes the base the next layer blends over. A layer that
        // contributed nothing passes the lower result on unchanged.
        m_layered.copy(accumulator);
    }
}

// Runs over the finished accumulator, so offsets add to the blend of all layers rather than to
// their own layer. Suppression scales them too: weight 0.8 under suppression 0.5 is added at 0.4.
void AnimationBlender::apply_offsets()
{
    for (BlendLayer &layer : m_layers) {
        for (BlendAnimation &a : layer.animations) {
            if (a.mode != BLEND_OFFSET)
                continue;
            const f32 w = a.weight() * (1.0f - layer.suppression);
            if (!(w > 0.0f))
                continue;
            sample(a);
            PoseView target = accumulator.view();
            add_offset_pose(target, m_sample.view(), w, a.bone_weights, bones_lod);
        }
    }
}

void AnimationBlender::remove_finished()
{
    for (u32 p = 0; p < m_layers.size();) {
        Array<BlendAnimation> &animations = m_layers[p].animations;
        u32 kept = 0;
        for (u32 i = 0; i < animations.size(); ++i) {
            // The exact comparison works because evolve_fade sets a completed fade to 1 instead of
            // leaving a rounded value.
            if (animations[i].fade_out == 1.0f)
                destroy_animation(animations[i]);
            else
                animations[kept++] = animations[i];
        }
        // Survivors were copied down in order, so the tail entries are stale duplicates or already
        // destroyed. They are dropped without destroy_animation, because their players and buffers
        // now belong to the copies.
        animations.resize(kept);
        if (kept) {
            // p moves on only when the layer stays; after a removal, the next layer already sits
            // at p.
            ++p;
            continue;
        }
        // Rotate the empty layer's bytes to the end, then let the array destroy it there.
        const u32 last = m_layers.size() - 1;
        // Removing slot 1 of 4 shifts layers 2 and 3 down to 1 and 2 and puts the empty one in
        // slot 3. Swapping with the last layer instead would break the id order that layer_for
        // searches by and blend_layers follows.
        if (p != last) {
            alignas(BlendLayer) u8 moved[sizeof(BlendLayer)];
            std::memcpy(moved, static_cast<void *>(&m_layers[p]), sizeof(BlendLayer));
            std::memmove(static_cast<void *>(&m_layers[p]), static_cast<void *>(&m_layers[p + 1]),
                         u64(last - p) * sizeof(BlendLayer));
            std::memcpy(static_cast<void *>(&m_layers[last]), moved, sizeof(BlendLayer));
        }
        m_layers.pop_back();
    }
}

} // namespace ironfern
