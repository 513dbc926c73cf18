// Mixes the clips that play on one unit (or one blender component instance) into one bone pose. Numbered layers,
// applied over one another in ascending id order; the animations of a layer cross-fade. An animation plays one
// clip, several clips kept in phase, or a held pose, through the world's AnimationPlayer; an offset animation is
// added on top of all layers. Made by its owner (the world's blender system or the blender component) and destroyed
// with it. Every operation runs on the main thread except advance, blend_layers and apply_offsets, which the
// owner's job runs with one thread per blender. Nothing fails: an id that names no animation does nothing.
#pragma once

#include "animation/animation_player.h"
#include "animation/animation_pose.h"
#include "foundation/array.h"
#include "foundation/instance_counter.h"
#include "foundation/math_types.h"
#include "foundation/proxy_allocator.h"

namespace ironfern {

class Unit;
struct AnimationResource;
struct BonesResource;

enum BlendMode : u32 {
    BLEND_NORMAL = 0, // blended in its layer
    BLEND_OFFSET = 1, // added after all layers
};

// One animation of a layer. Its weight is fade_in - fade_out.
struct BlendAnimation {
    static constexpr u32 MAX_CLIPS = 32;
    static constexpr u32 MAX_CALLBACKS = 4;

    f32 fade_in;
    f32 fade_in_left;  // largest float: not fading in
    f32 fade_out;
    f32 fade_out_left; // largest float: not fading out
    u32 id;
    f32 speed;
    u32 mode; // BlendMode
    u32 clip_count; // 0: a pose animation
    const AnimationResource *clips[MAX_CLIPS];
    u32 players[MAX_CLIPS];
    f32 clip_weights[MAX_CLIPS];
    f32 length_ratios[MAX_CLIPS]; // clip length over the first clip's length
    const f32 *bone_weights;      // one per bone, not owned; null: all 1
    u32 callback_count;
    BlendCallback callbacks[MAX_CALLBACKS];
    u32 suppression_mask; // bit (layer id & 31): suppresses later layers with that id
    // Pose animations only, owned.
    Vector3 *pose_positions;
    Quaternion *pose_rotations;
    Vector3 *pose_scales;
    CurveValueTable *pose_curves;
    u32 event_mode; // 0 collect, 1 never, 2 not in the next advance

    f32 weight() const { return fade_in - fade_out; }
};

struct BlendLayer {
    u32 id = 0;
    Array<BlendAnimation> animations; // start order, newest last
    f32 suppression = 0.0f;           // recomputed by every advance

    explicit BlendLayer(Allocator &allocator) : animations(allocator) {}
    void assign(const BlendLayer &other)
    {
        id = other.id;
        animations.assign(other.animations);
        suppression = other.suppression;
    }
};

// One record of layer_clips.
struct BlendClipRecord {
    u64 resource_word; // the 8 bytes at offset 24 of the clip's resource
    f64 time;
    f64 length;
    u8 caller[8]; // left as the caller had it
};

class AnimationBlender : public InstanceCounter<AnimationBlender> {
    // First, so that the public poses and arrays below can allocate from it.
    ProxyAllocator m_allocator;

public:
    // Bits of root_mode and bone_mode.
    enum TransformMask : u32 { POSITION = 0x1, ROTATION = 0x2, SCALE = 0x4 };

    static constexpr f32 NOT_FADING = 3.4028235e38f;

    AnimationBlender(AnimationPlayer &players, const BonesResource *bones, Unit *unit);
    ~AnimationBlender();
    AnimationBlender(const AnimationBlender &) = delete;
    AnimationBlender &operator=(const AnimationBlender &) = delete;

    // Starts an animation on the layer, fading out the layer's others over blend_time; answers its id (from 1).
    u32 crossfade(const AnimationResource &clip, u32 layer, f32 blend_time, bool loop, u32 mode,
                  const f32 *bone_weights, u32 suppression_mask);
    // n clips (at most 32) kept in phase.
    u32 crossfade_blend(u32 n, const AnimationResource *const *clips, const f32 *clip_weights,
                        const f32 *length_ratios, u32 layer, f32 blend_time, bool loop, u32 mode,
                        const f32 *bone_weights, u32 suppression_mask);
    // A normal animation holding a copy of the pose; answers its id.
    u32 crossfade_pose(const PoseView &pose, u32 layer, f32 blend_time, const f32 *bone_weights,
                       u32 suppression_mask);
    void fade_out_layer(u32 layer, f32 blend_time);
    void clear();
    // clear, then frees the poses and arrays; the destructor calls it, and it may be called before.
    void destroy();

    bool is_crossfading() const;
    void set_speed(u32 id, f32 speed);
    void set_time(u32 id, f64 time, bool clamp);
    void set_bones_lod(u32 n);
    void set_event_mode(u32 id, u32 mode);
    void set_clip_weights(u32 id, const f32 *weights);
    void switch_clip(u32 id, const AnimationResource &clip, bool loop);
    // The clip of greatest weight (the first on ties) and its ratio; no clip and ratio 1 without clips; no clip and
    // the ratio untouched for an unknown id.
    const AnimationResource *dominant_clip(u32 id, f32 &length_ratio) const;
    f32 length_ratio(u32 id) const;
    // The first clip's time and loops, the time divided by its length ratio; {0, 0} for an unknown id or no clip.
    AnimationPlayer::Time time_and_loops(u32 id) const;
    // The stored 24-byte context block of the added callback; null for an unknown id or a full animation.
    void *add_callback(u32 id, const BlendCallback &callback);
    // One record per clip of the layer at position p (below the layer count); answers the count written.
    u32 layer_clips(u32 p, BlendClipRecord *records, u32 capacity) const;

    // The per-frame steps, in this order, then the scene-graph write, then remove_finished.
    void advance(f32 dt);
    void blend_layers();
    void apply_offsets();
    void remove_finished();

    // The animation with the id, or null.
    BlendAnimation *find(u32 id);
    const BlendAnimation *find(u32 id) const;
    const Array<BlendLayer> &layers() const { return m_layers; }

    AnimationPlayer &players() const { return *m_players; }
    const BonesResource *bones() const { return m_bones; }
    Unit *unit() const { return m_unit; }
    Allocator &allocator() { return m_allocator; }

    // Set by blend_layers when at least one normal animation had a weight above 0.
    bool has_pose = false;
    // The result of the last update, written to the scene graph. Bone 0 holds the root motion of the frame.
    AnimationPose accumulator;
    u32 root_mode = 0;
    u32 bone_mode = POSITION | ROTATION | SCALE;
    // Clip event ids (IdString32) collected by the last advance; emit_events of the blender system empties it.
    Array<u32> events;
    // Given to every clip player the blender starts.
    ClipPlayerSettings settings;
    // Leading bones sampled, blended and written.
    u32 bones_lod = 0;

private:
    BlendLayer &layer_for(u32 layer);
    void start(BlendLayer &layer, BlendAnimation &animation, f32 blend_time);
    void fade_out(BlendLayer &layer, f32 blend_time);
    void destroy_animation(BlendAnimation &animation);
    void sample(BlendAnimation &animation);

    AnimationPlayer *m_players;
    const BonesResource *m_bones;
    Unit *m_unit;
    Array<BlendLayer> m_layers;
    u32 m_last_id = 0;
    AnimationPose m_sample;
    AnimationPose m_work;
    AnimationPose m_layered;
    bool m_destroyed = false;
};

} // namespace ironfern
