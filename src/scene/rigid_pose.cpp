#include "scene/rigid_pose.h"

namespace ironfern {

bool rotation_changed(const RigidPose &pose, const Matrix4x4 &world)
{
    // q and -q are one rotation, and the matrix's quaternion has a fixed sign the simulation need not share: the
    // nearer of the two is compared, or a body at rest would count as turned every frame.
    const Quaternion q = Matrix4x4::rotation(world);
    const Quaternion &p = pose.rotation;
    const f32 dx = q.x - p.x, dy = q.y - p.y, dz = q.z - p.z, dw = q.w - p.w;
    const f32 sx = q.x + p.x, sy = q.y + p.y, sz = q.z + p.z, sw = q.w + p.w;
    const f32 same = dx * dx + dy * dy + dz * dz + dw * dw;
    const f32 flipped = sx * sx + sy * sy + sz * sz + sw * sw;
    return double(same < flipped ? same : flipped) > 1e-10;
}

bool position_unchanged(const RigidPose &pose, const Matrix4x4 &world)
{
    return pose.position.x == world.m[12] && pose.position.y == world.m[13] && pose.position.z == world.m[14];
}

} // namespace ironfern
