// One blender of clips for one unit or entity, as the engine has it before animation exists: nothing ever plays,
// so blend_layers never sets has_pose and the root delta stays the identity. Made and owned by its user (the blender
// component allocates it from its own allocator); main thread. Nothing fails. The animation subsystem that
// replaces this keeps these names and fields.
#pragma once

#include "foundation/instance_counter.h"
#include "foundation/math_types.h"

namespace ironfern {

class AnimationPlayer;
class Unit;
struct BonesResource;

class AnimationBlender : public InstanceCounter<AnimationBlender> {
public:
    // Bits of root_mode and bone_mode.
    enum TransformMask : u32 { POSITION = 0x1, ROTATION = 0x2, SCALE = 0x4 };

    AnimationBlender(AnimationPlayer &players, const BonesResource *bones, Unit *unit)
        : m_players(&players), m_bones(bones), m_unit(unit)
    {}

    // The per-frame steps, in this order, then the scene-graph write, then remove_finished.
    void advance(f32) {}
    void blend_layers() {}
    void apply_offsets() {}
    void remove_finished() {}

    AnimationPlayer &players() const { return *m_players; }
    const BonesResource *bones() const { return m_bones; }
    Unit *unit() const { return m_unit; }

    // Set by blend_layers when at least one animation contributed.
    bool has_pose = false;
    u32 root_mode = 0;
    u32 bone_mode = POSITION | ROTATION | SCALE;
    // The root bone's motion of the last blend.
    Vector3 root_delta_position = {0.0f, 0.0f, 0.0f};
    Quaternion root_delta_rotation = Quaternion::identity();
    Vector3 root_delta_scale = {1.0f, 1.0f, 1.0f};

private:
    AnimationPlayer *m_players;
    const BonesResource *m_bones;
    Unit *m_unit;
};

} // namespace ironfern
