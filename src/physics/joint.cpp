/*
 * Creates, rescales and destroys PhysX joints, each wrapped in an allocated record that the
 * joint's userData points back to. Templates are turned into two row-vector matrices, optionally
 * overridden by a world-space anchor and axis, and create_joint turns those into PhysX poses. The
 * later passes edit existing joints in place: they read a limit or drive, pass its values through
 * rescale, and write it back when something changed. Factors are multiplied into the stored values
 * and nothing records that a pass has run, so repeating one compounds it.
 */
#include "physics/joint.h"

#include "foundation/allocator.h"
#include "foundation/log.h"
#include "physics/actor_template.h"
#include "platform/physx/px_joint.h"

#include <cmath>
#include <cstring>

namespace ironfern {
namespace joint_detail {

const char CATEGORY[] = "Physics";
constexpr f32 LOWEST = -3.4028235e38f;

// Rotation from the rows (the axes' images), translation from the fourth row. False for a matrix with values that
// are not finite (normalising would hide them behind the identity).
bool frame_pose(const Matrix4x4 &m, PxTransform &out)
{
    // All sixteen values are tested, including the fourth column, which is not used afterwards.
    for (f32 v : m.m)
        if (!std::isfinite(v))
            return false;
    // PxMat33 takes columns, so each matrix row, the image of one axis, goes in as a column.
    const PxMat33 rotation(PxVec3(m.m[0], m.m[1], m.m[2]), PxVec3(m.m[4], m.m[5], m.m[6]),
                           PxVec3(m.m[8], m.m[9], m.m[10]));
    out = PxTransform(PxVec3(m.m[12], m.m[13], m.m[14]), PxQuat(rotation).getNormalized());
    return true;
}

// Copies a whole Vector3 starting at entry first; there is no range check, so the entries after
// first must exist.
Vector3 value3(const JointTemplate &t, u32 first)
{
    Vector3 v;
    std::memcpy(&v, &t.values[first], sizeof(v));
    return v;
}

Vector3 cross(const Vector3 &a, const Vector3 &b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Only x and y are stored, and z is their cross product, so the frame is a right-handed rotation
// only when x and y are perpendicular unit vectors. For x = (1, 0, 0) and y = (0, 1, 0), z is (0,
// 0, 1). side is 0 or 1.
Matrix4x4 template_frame(const JointTemplate &t, int side)
{
    const Vector3 x = value3(t, JOINT_X_AXIS[side]), y = value3(t, JOINT_Y_AXIS[side]), z = cross(x, y);
    const Vector3 p = value3(t, JOINT_ANCHOR[side]);
    return {{x.x, x.y, x.z, 0.0f, y.x, y.y, y.z, 0.0f, z.x, z.y, z.z, 0.0f, p.x, p.y, p.z, 1.0f}};
}

// The rotation that turns the world's x axis onto the unit vector a by the shortest way.
PxQuat turn_x_onto(const PxVec3 &a)
{
    const PxVec3 x(1, 0, 0);
    const f32 d = x.dot(a);
    // Near the opposite direction both the cross product and 1 + d approach zero, leaving nothing
    // reliable to normalise, so a fixed half turn is used.
    if (d < -0.999999f)
        return PxQuat(0, 0, 1, 0); // half a turn about z
    const PxVec3 c = x.cross(a);
    // The cross product with 1 + d is an unnormalised half-angle quaternion. For a = (0, 1, 0), d
    // is 0 and c is (0, 0, 1), giving (0, 0, 0.707, 0.707): a quarter turn about z.
    return PxQuat(c.x, c.y, c.z, 1.0f + d).getNormalized();
}

// One end's frame with the template's world-space anchor and axis, when flagged, taken into the actor's space.
void apply_global_frame(const JointTemplate &t, const PxRigidActor *actor, Matrix4x4 &frame)
{
    const PxTransform to_actor = actor ? actor->getGlobalPose().getInverse() : PxTransform();
    const PxVec3 axis(t.global_axis.x, t.global_axis.y, t.global_axis.z);
    // A flagged axis too short to normalise leaves the template's own rotation in place.
    if ((t.flags & JOINT_GLOBAL_AXIS) && axis.magnitude() > 1e-6f) {
        // The right-hand factor acts first: x is turned onto the axis in world space, then the
        // result is carried into the actor's space.
        const PxQuat q = to_actor.q * turn_x_onto(axis.getNormalized());
        const PxVec3 rows[3] = {q.getBasisVector0(), q.getBasisVector1(), q.getBasisVector2()};
        for (int r = 0; r < 3; ++r) {
            frame.m[r * 4 + 0] = rows[r].x;
            frame.m[r * 4 + 1] = rows[r].y;
            frame.m[r * 4 + 2] = rows[r].z;
        }
    }
    // The anchor is a point, so it needs the actor's full inverse pose, where the axis needed just
    // the rotation. Running this for both ends makes their anchors coincide in the world at the
    // actors' current poses.
    if (t.flags & JOINT_GLOBAL_ANCHOR) {
        const PxVec3 p = to_actor.transform(PxVec3(t.global_anchor.x, t.global_anchor.y, t.global_anchor.z));
        frame.m[12] = p.x;
        frame.m[13] = p.y;
        frame.m[14] = p.z;
    }
}

// Values that are zero, tiny, huge or not numbers are left as they are.
bool rescalable(f32 v)
{
    const f32 a = std::fabs(v);
    return std::isfinite(v) && a > 1e-6f && a < 1e32f;
}

// Multiplies v by factor when it may be rescaled; true when it changed.
bool rescale(f32 &v, f32 factor)
{
    if (!rescalable(v))
        return false;
    const f32 before = v;
    v *= factor;
    // A factor of 1 reports no change, which lets callers skip the setter.
    return v != before;
}

// Stiffness by stiffness_factor, damping by damping_factor.
bool rescale_soft(PxJointLimitParameters &limit, f32 stiffness_factor, f32 damping_factor)
{
    // Both results are stored before they are combined; calling rescale inside the || would skip
    // damping whenever stiffness changed.
    const bool stiffness = rescale(limit.stiffness, stiffness_factor);
    const bool damping = rescale(limit.damping, damping_factor);
    return stiffness || damping;
}

void scale_d6_drives(PxD6Joint &j, f32 k)
{
    for (u32 i = 0; i < PxD6Drive::eCOUNT; ++i) {
        const auto index = static_cast<PxD6Drive::Enum>(i);
        PxD6JointDrive d = j.getDrive(index);
        bool changed;
        if (d.flags.isSet(PxD6JointDriveFlag::eACCELERATION)) {
            const bool force = rescale(d.forceLimit, 1.0f / k);
            const bool stiffness = rescale(d.stiffness, 1.0f / k);
            changed = rescale(d.damping, k) || force || stiffness;
        } else {
            // Drives 0 to 2 are the linear ones, the rest are angular and take the length factor k
            // * k twice. With k = 2, linear springs grow 4 times, angular springs 16 times, and
            // damping 8 times in both.
            const f32 spring = i < 3 ? k * k : k * k * k * k;
            const bool force = rescale(d.forceLimit, spring);
            const bool stiffness = rescale(d.stiffness, spring);
            changed = rescale(d.damping, k * k * k) || force || stiffness;
        }
        if (changed)
            j.setDrive(index, d);
    }
}

} // namespace joint_detail

namespace jd = joint_detail;

Joint *create_joint(Allocator &allocator, PxPhysics &physics, u32 kind, PxRigidActor *first,
                    const Matrix4x4 &first_frame, PxRigidActor *second, const Matrix4x4 &second_frame)
{
    PxTransform p0, p1;
    // An unknown kind skips the frame test, so it is reported as such by the switch below, which
    // returns before the unset poses are used.
    if (kind < JOINT_KIND_COUNT && (!jd::frame_pose(first_frame, p0) || !jd::frame_pose(second_frame, p1))) {
        log_error(jd::CATEGORY, format_message("A joint of kind %u has frames that are not finite", kind));
        return nullptr;
    }
    PxJoint *joint = nullptr;
    switch (kind) {
    case JOINT_SPHERICAL: joint = PxSphericalJointCreate(physics, first, p0, second, p1); break;
    case JOINT_REVOLUTE: joint = PxRevoluteJointCreate(physics, first, p0, second, p1); break;
    case JOINT_PRISMATIC: joint = PxPrismaticJointCreate(physics, first, p0, second, p1); break;
    case JOINT_FIXED: joint = PxFixedJointCreate(physics, first, p0, second, p1); break;
    case JOINT_DISTANCE: joint = PxDistanceJointCreate(physics, first, p0, second, p1); break;
    case JOINT_D6: joint = PxD6JointCreate(physics, first, p0, second, p1); break;
    default: log_error(jd::CATEGORY, format_message("Unknown joint kind %u", kind)); return nullptr;
    }
    if (!joint) {
        log_error(jd::CATEGORY, format_message("Could not create a joint of kind %u", kind));
        return nullptr;
    }
    // The record is allocated once the joint exists, so a failed creation has nothing to free.
    // Record and joint now point at each other and must go together, through destroy_joint.
    Joint *record = allocator.make_new<Joint>();
    record->joint = joint;
    joint->userData = record;
    return record;
}

Joint *create_unit_joint(Allocator &allocator, PxPhysics &physics, const JointTemplate &description,
                         PxRigidActor *first, PxRigidActor *second)
{
    Matrix4x4 frames[2] = {jd::template_frame(description, 0), jd::template_frame(description, 1)};
    if (description.flags & (JOINT_GLOBAL_ANCHOR | JOINT_GLOBAL_AXIS)) {
        jd::apply_global_frame(description, first, frames[0]);
        jd::apply_global_frame(description, second, frames[1]);
    }
    Joint *joint = create_joint(allocator, physics, description.kind, first, frames[0], second, frames[1]);
    if (!joint || description.kind != JOINT_SPHERICAL)
        return joint;
    f32 angle;
    // extra carries the bits of a float, read here for spherical joints only.
    std::memcpy(&angle, &description.extra, sizeof(angle));
    // The lowest finite float means that no cone is set; a NaN fails the comparison too.
    if (angle > jd::LOWEST) {
        PxJointLimitCone cone(angle, angle, 0.01f);
        cone.restitution = 0.0f;
        cone.bounceThreshold = 0.5f;
        // Zero stiffness and damping make the limit hard rather than springy.
        cone.stiffness = 0.0f;
        cone.damping = 0.0f;
        static_cast<PxSphericalJoint *>(joint->joint)->setLimitCone(cone);
    }
    return joint;
}

void destroy_joint(Allocator &allocator, Joint *joint)
{
    if (!joint)
        return;
    // The joint is released while its userData still points at a live record; a record without a
    // joint is just freed.
    if (joint->joint)
        joint->joint->release();
    joint->joint = nullptr;
    joint->tag = 0;
    allocator.make_delete(joint);
}

void scale_joint(PxJoint &joint, const PxRigidActor &actor, const Vector3 &scale)
{
    PxRigidActor *a0 = nullptr, *a1 = nullptr;
    joint.getActors(a0, a1);
    // An actor that is not the first is taken to be the second, so the caller must pass one the
    // joint holds.
    const bool first_side = a0 == &actor;
    const auto side = first_side ? PxJointActorIndex::eACTOR0 : PxJointActorIndex::eACTOR1;
    PxTransform pose = joint.getLocalPose(side);
    // The anchor follows the actor's shape along each axis, while the frame's rotation is kept.
    pose.p = PxVec3(pose.p.x * scale.x, pose.p.y * scale.y, pose.p.z * scale.z);
    joint.setLocalPose(side, pose);

    // k squared scales lengths as a uniform scaling would.
    const f32 k = f32(std::pow(std::fabs(f64(scale.x) * scale.y * scale.z), 1.0 / 6.0));
    // A scale of (2, 4, 8) has the product 64, so k is 2, k2 is 4, k3 is 8 and k4 is 16, the same
    // as for a uniform scale of 4.
    const f32 k2 = k * k, k3 = k2 * k, k4 = k2 * k2;
    switch (u32(joint.getConcreteType())) {
    case PxJointConcreteType::eSPHERICAL: {
        auto &j = static_cast<PxSphericalJoint &>(joint);
        PxJointLimitCone cone = j.getLimitCone();
        if (jd::rescale_soft(cone, k4, k3))
            j.setLimitCone(cone);
        break;
    }
    case PxJointConcreteType::eREVOLUTE: {
        auto &j = static_cast<PxRevoluteJoint &>(joint);
        f32 force = j.getDriveForceLimit();
        if (jd::rescale(force, k4))
            j.setDriveForceLimit(force);
        PxJointAngularLimitPair limit = j.getLimit();
        if (jd::rescale_soft(limit, k4, k3))
            j.setLimit(limit);
        break;
    }
    case PxJointConcreteType::ePRISMATIC: {
        auto &j = static_cast<PxPrismaticJoint &>(joint);
        PxJointLinearLimitPair limit = j.getLimit();
        bool changed = false;
        // The bounds follow the first actor only, so scaling both jointed actors in turn changes
        // them once, whereas the spring values change with each.
        if (first_side && limit.isValid()) {
            // The absolute value keeps lower below upper under mirroring: with scale.x = -2,
            // bounds of -1 and 3 become -2 and 6.
            const bool upper = jd::rescale(limit.upper, std::fabs(scale.x));
            const bool lower = jd::rescale(limit.lower, std::fabs(scale.x));
            changed = upper || lower;
        }
        // rescale_soft stands left of the || so that it runs even when the bounds have already
        // changed.
        changed = jd::rescale_soft(limit, k2, k3) || changed;
        if (changed)
            j.setLimit(limit);
        break;
    }
    case PxJointConcreteType::eDISTANCE: {
        auto &j = static_cast<PxDistanceJoint &>(joint);
        // A distance has no fixed axis, so it takes the averaged factor k2: with scale (2, 4, 8),
        // a maximum of 3 becomes 12.
        if (first_side) {
            f32 min = j.getMinDistance(), max = j.getMaxDistance();
            if (jd::rescale(min, k2))
                j.setMinDistance(min);
            if (jd::rescale(max, k2))
                j.setMaxDistance(max);
        }
        f32 stiffness = j.getStiffness(), damping = j.getDamping();
        if (jd::rescale(stiffness, k2))
            j.setStiffness(stiffness);
        if (jd::rescale(damping, k3))
            j.setDamping(damping);
        break;
    }
    case PxJointConcreteType::eD6: {
        auto &j = static_cast<PxD6Joint &>(joint);
        PxJointLinearLimit linear = j.getLinearLimit();
        // Here the short circuit is wanted: the linear limit's extent is left alone when the
        // second actor is scaled.
        bool changed = first_side && jd::rescale(linear.value, k2);
        changed = jd::rescale_soft(linear, k2, k3) || changed;
        if (changed)
            j.setLinearLimit(linear);
        PxJointAngularLimitPair twist = j.getTwistLimit();
        if (jd::rescale_soft(twist, k4, k3))
            j.setTwistLimit(twist);
        PxJointLimitCone swing = j.getSwingLimit();
        if (jd::rescale_soft(swing, k4, k3))
            j.setSwingLimit(swing);
        jd::scale_d6_drives(j, k);
        break;
    }
    default: break; // fixed joints keep nothing that scales
    }
}

void scale_actor_joints(PxRigidActor &actor, const Vector3 &scale)
{
    const PxU32 count = actor.getNbConstraints();
    for (PxU32 i = 0; i < count; ++i) {
        PxConstraint *constraint = nullptr;
        if (actor.getConstraints(&constraint, 1, i) != 1)
            break;
        PxU32 type = 0;
        void *reference = constraint->getExternalReference(type);
        // The reference may be cast to PxJoint only because the type says so; constraints from
        // other sources are passed over.
        if (type == PxConstraintExtIDs::eJOINT && reference)
            scale_joint(*static_cast<PxJoint *>(reference), actor, scale);
    }
}

void convert_joint_units(PxBase &base, PxRigidActor &actor, void *)
{
    PxJoint *joint = base.is<PxJoint>();
    if (!joint)
        return;
    PxRigidActor *a0 = nullptr, *a1 = nullptr;
    joint->getActors(a0, a1);
    // A joint with two actors is converted only through its first, so visiting both applies the
    // factor once: a stiffness of 1000 becomes 1, not 0.001. A joint with one end fixed to the
    // world is converted through its single actor.
    if (a0 != &actor && a0 && a1)
        return;
    const f32 unit = 0.001f;
    switch (u32(joint->getConcreteType())) {
    case PxJointConcreteType::eSPHERICAL: {
        auto &j = static_cast<PxSphericalJoint &>(*joint);
        PxJointLimitCone cone = j.getLimitCone();
        // Only stiffnesses and force limits take the unit factor in this function; damping, angles
        // and distances keep their values.
        if (jd::rescale(cone.stiffness, unit))
            j.setLimitCone(cone);
        break;
    }
    case PxJointConcreteType::eREVOLUTE: {
        auto &j = static_cast<PxRevoluteJoint &>(*joint);
        f32 force = j.getDriveForceLimit();
        if (jd::rescale(force, unit))
            j.setDriveForceLimit(force);
        PxJointAngularLimitPair limit = j.getLimit();
        if (jd::rescale(limit.stiffness, unit))
            j.setLimit(limit);
        break;
    }
    case PxJointConcreteType::ePRISMATIC: {
        auto &j = static_cast<PxPrismaticJoint &>(*joint);
        PxJointLinearLimitPair limit = j.getLimit();
        if (jd::rescale(limit.stiffness, unit))
            j.setLimit(limit);
        break;
    }
    case PxJointConcreteType::eDISTANCE: {
        auto &j = static_cast<PxDistanceJoint &>(*joint);
        f32 stiffness = j.getStiffness();
        if (jd::rescale(stiffness, unit))
            j.setStiffness(stiffness);
        break;
    }
    case PxJointConcreteType::eD6: {
        auto &j = static_cast<PxD6Joint &>(*joint);
        PxJointLinearLimit linear = j.getLinearLimit();
        if (jd::rescale(linear.stiffness, unit))
            j.setLinearLimit(linear);
        PxJointAngularLimitPair twist = j.getTwistLimit();
        if (jd::rescale(twist.stiffness, unit))
            j.setTwistLimit(twist);
        PxJointLimitCone swing = j.getSwingLimit();
        if (jd::rescale(swing.stiffness, unit))
            j.setSwingLimit(swing);
        for (u32 i = 0; i < PxD6Drive::eCOUNT; ++i) {
            const auto index = static_cast<PxD6Drive::Enum>(i);
            PxD6JointDrive d = j.getDrive(index);
            // Acceleration drives act independently of mass, so their values, force limit
            // included, stay as they are.
            if (d.flags.isSet(PxD6JointDriveFlag::eACCELERATION))
                continue;
            // Evaluated ahead of the condition so that both values are converted before the drive
            // is written back once.
            const bool force = jd::rescale(d.forceLimit, unit);
            if (jd::rescale(d.stiffness, unit) || force)
                j.setDrive(index, d);
        }
        break;
    }
    default: break;
    }
}

void place_instance_joint(PxBase &base, const Matrix4x4 &frame)
{
    PxJoint *joint = base.is<PxJoint>();
    PxTransform pose;
    if (!joint || !jd::frame_pose(frame, pose))
        return;
    PxRigidActor *a0 = nullptr, *a1 = nullptr;
    joint->getActors(a0, a1);
    // With no first actor, the frame goes to the first side and is in world space. Otherwise it
    // goes to the second side, relative to the second actor, or to the world if there is none. A
    // frame that is not finite leaves the joint untouched.
    joint->setLocalPose(a0 ? PxJointActorIndex::eACTOR1 : PxJointActorIndex::eACTOR0, pose);
}

void break_joints_between(PxRigidActor &a, PxRigidActor &b)
{
    const PxU32 count = a.getNbConstraints();
    for (PxU32 i = 0; i < count; ++i) {
        PxConstraint *constraint = nullptr;
        if (a.getConstraints(&constraint, 1, i) != 1)
            break;
        PxRigidActor *x = nullptr, *y = nullptr;
        constraint->getActors(x, y);
        // The pair matches in either order. A zero break force lets the constraint give way once
        // the solver loads it, and since nothing is released here, the count and indices of the
        // loop stay valid.
        if ((x == &a && y == &b) || (x == &b && y == &a))
            constraint->setBreakForce(0.0f, 0.0f);
    }
}

} // namespace ironfern
